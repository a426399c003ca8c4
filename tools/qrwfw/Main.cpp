/*
 * Dispatches the first word of the command line to one of four command functions and returns that
 * function's result as the exit status. The words are checked and converted to JUCE strings first,
 * then requests for help are answered, and only then is the command looked up. One table ties each
 * name to its help text and function, and serves both the help and the dispatch. Help goes to
 * standard output with success, while the same overview goes to standard error when the arguments
 * are wrong.
 */
#include "CheckCommands.h"
#include "PublisherCommands.h"
#include "ToolOutput.h"
#include <quenrow_upgrade/FirmwareList.h>
#include <cstring>

namespace
{
    // Written by hand and not built from the command table, so a new command needs a line here as
    // well as a row there.
    const char* const overview =
        "qrwfw - publish and check Quenrow firmware containers (\"Qrw FW\") and firmware lists\n"
        "\n"
        "Usage: qrwfw COMMAND [ARGUMENTS]\n"
        "\n"
        "Commands:\n"
        "  pack        build a container from a raw image or from page data\n"
        "  list        write the FWLIST reply for a folder of containers\n"
        "  verify      check a container exactly as the updater does\n"
        "  check-list  check a FWLIST reply exactly as the updater does\n"
        "\n"
        "Run 'qrwfw COMMAND --help' for the arguments of a command.\n"
        "Exit status: 0 success, 1 failure or a file/list that is not valid, 2 bad arguments.\n";

    // Only printed, never read for its values, so the defaults quoted here have to be kept in step
    // with PublisherCommands::pack. As described, a 2500-byte image fills pages 4, 5 and 6, the
    // last with 452 image bytes and 572 bytes of 0xFF.
    const char* const packHelp =
        "Usage: qrwfw pack --model cadenzor|tikka2 --version V\n"
        "                  (--image FILE [--first-page N] | --page N=FILE [--page N=FILE ...])\n"
        "                  [--iv HEX32] [--output FILE | --root DIR]\n"
        "\n"
        "  --image FILE      raw flash image, cut into 1024-byte pages numbered from --first-page\n"
        "                    (default 4); a short last page is padded with 0xFF\n"
        "  --page N=FILE     one page of exactly 1024 bytes for page N (4 to 127); repeatable\n"
        "  --iv HEX32        the 16-byte AES initialisation vector as 32 hex digits\n"
        "                    (default 000102030405060708090a0b0c0d0e0f)\n"
        "  --output FILE     where to write (default: firmware-<model>-<version>.fw here)\n"
        "  --root DIR        write under a server root, in beta/ or alpha/ for pre-releases\n"
        "\n"
        "Prints the file written, its page count and its SHA-256.\n";

    const char* const listHelp =
        "Usage: qrwfw list DIR --model cadenzor|tikka2 [--output FILE]\n"
        "\n"
        "Reads every firmware-<model>-*.fw in DIR, DIR/beta and DIR/alpha, checks that each one is\n"
        "published under the name its header asks for, and prints (or writes) the reply for\n"
        "'?deviceid=' of that model, newest first, with the SHA-256 of every file.\n";

    const char* const verifyHelp =
        "Usage: qrwfw verify FILE --sha256 HEX --model cadenzor|tikka2 --version V\n"
        "\n"
        "Runs the updater's own checks as for a list entry with that version and digest, for a\n"
        "connected device of that model, and prints the outcome: valid, download failed,\n"
        "invalid or newer format. Exit status 0 only for valid.\n";

    const char* const checkListHelp =
        "Usage: qrwfw check-list FILE\n"
        "\n"
        "Parses FILE as the firmware server's reply, with the updater's own parser, and prints\n"
        "the entries newest first, or why the list is refused. Exit status 0 only for a valid list.\n";

    // One row of the table. `run` receives the arguments after the command name, and what it
    // returns becomes the exit status of the process.
    struct Command
    {
        const char* name;
        const char* help;
        int (*run) (CommandLine&);
    };

    // Names are compared whole and with case, so "Pack" or "ver" finds no row.
    const Command commands[] = {
        { "pack",       packHelp,      PublisherCommands::pack },
        { "list",       listHelp,      PublisherCommands::list },
        { "verify",     verifyHelp,    CheckCommands::verify },
        { "check-list", checkListHelp, CheckCommands::checkList },
    };
}

int main (int argc, char* argv[])
{
    juce::StringArray args;

    // JUCE reads past a malformed UTF-8 sequence: a word that is not text is refused unread.
    for (int i = 1; i < argc; ++i)
    {
        // The check works on the raw bytes, before any juce::String is made from them. The message
        // gives the argument's position instead of its text, so the malformed bytes are not
        // printed either.
        if (! Quenrow::FirmwareList::isWellFormedText (argv[i], std::strlen (argv[i])))
        {
            std::cerr << "qrwfw: argument " << i << " is not valid UTF-8 text\n";
            return ToolOutput::usageError;
        }

        args.add (juce::String::fromUTF8 (argv[i]));
    }

    // Also guards the args[0] lookups below, which need at least one word.
    if (args.isEmpty())
    {
        std::cerr << overview;
        return ToolOutput::usageError;
    }

    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help")
    {
        // "help pack" prints the help of pack; the comma expression prints first and then yields
        // the status to return. A second word that names no command falls through to the general
        // overview, still with success.
        if (args.size() > 1)
            for (const auto& command : commands)
                if (args[1] == command.name)
                    return (std::cout << command.help), ToolOutput::success;

        std::cout << overview;
        return ToolOutput::success;
    }

    for (const auto& command : commands)
    {
        if (args[0] != command.name)
            continue;

        // Drops the command name, so "verify FILE --model tikka2" reaches the function as "FILE
        // --model tikka2".
        args.remove (0);

        // A help word anywhere among the arguments wins over running the command, even where it
        // stands in the place of an option's value. Because this comes before the CommandLine is
        // built, help works with the required arguments absent.
        if (args.contains ("--help") || args.contains ("-h"))
        {
            std::cout << command.help;
            return ToolOutput::success;
        }

        CommandLine commandLine (args);
        return command.run (commandLine);
    }

    // Reached only when no table row matched, since a match returns from inside the loop.
    // Everything goes to standard error, leaving standard output empty for a caller that captures
    // it.
    std::cerr << "qrwfw: unknown command '" << args[0] << "'\n\n" << overview;
    return ToolOutput::usageError;
}
