/*
 * Takes the program's words to one command and returns its exit status. run answers unreadable
 * words, help and version by itself; otherwise it takes the global options, opens the trace if one
 * is asked for, builds a CommandContext and hands over to the command. The command's result
 * travels through the CommandReport, whose finish supplies the status. Context and trace stay
 * alive after run, so the caller can still ask mustQuitAtOnce, and the context must always be
 * released before the trace.
 */
#include "CommandLineEdition.h"
#include "EditionCommands.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_commandline/CommandLine.h>
#include <ostream>

namespace
{
    // In the order the overview lists them.
    const EditionCommand* const commands[] = {
        &EditionCommands::check,
        &EditionCommands::list,
        &EditionCommands::upgrade,
        &EditionCommands::fetch,
        &EditionCommands::devices,
    };

    // Matches the whole name, case included; nullptr means there is no such command.
    const EditionCommand* findCommand (const juce::String& name)
    {
        for (auto* command : commands)
            if (name == command->name)
                return command;

        return nullptr;
    }

    /** The options every command takes, before the command's own. */
    struct GlobalOptions
    {
        bool json = false;
        bool hasTrace = false, traceGivenTwice = false;
        juce::String trace;

        static GlobalOptions take (CommandLine& commandLine)
        {
            GlobalOptions options;
            options.json = commandLine.takeFlag ("json");

            // Taken apart from the command's options: the file is opened before the command runs.
            // A --trace without a value is left to the command's usage complaint.
            const auto traces = commandLine.takeRepeatedOption ("trace");
            // True only for exactly one --trace. A repeated one sets the other flag instead, and
            // run complains once a report exists to carry the message.
            options.hasTrace = traces.size() == 1;
            options.traceGivenTwice = traces.size() > 1;
            // JUCE returns an empty string for an index out of range, so this holds without a
            // --trace too.
            options.trace = traces[0];
            return options;
        }
    };
}

CommandLineEdition::CommandLineEdition (Platform p, Streams s, ConsoleInterrupts& i)
    : platform (p), streams (s), interrupts (i)
{
}

CommandLineEdition::~CommandLineEdition()
{
    // With a trace, the worker inside the context talks through the ports and USB access the trace
    // lends out, and it may still be running a job, so the trace has to outlive it.
    context = nullptr;
    trace = nullptr;
}

bool CommandLineEdition::mustQuitAtOnce() const noexcept
{
    // False before the first command and after a run that ended before making a context.
    return context != nullptr && context->mustQuitAtOnce();
}

// Expects at least one unreadable position, counted from 0 at the command word, and reports only
// the first. For "check --from X" with X unreadable the position is 2, which gives "argument 3 is
// not valid Unicode text (the value of --from)".
int CommandLineEdition::refuseUnreadable (const ProgramArguments& arguments)
{
    const auto& words = arguments.words;
    const auto position = arguments.unreadable.getFirst();
    auto message = "argument " + juce::String (position + 1) + " is not valid Unicode text";

    // The position test guards the index below it, and the word before is quoted only if it could
    // itself be read.
    if (position > 0 && ! arguments.unreadable.contains (position - 1) && words[position - 1].startsWith ("--"))
        message << " (the value of " << words[position - 1] << ")";

    // Under its command, with its JSON object, when the command word itself could be read.
    const auto* command = arguments.unreadable.contains (0) ? nullptr : findCommand (words[0]);

    // Without a command there is no report to fill, so the complaint is plain text even if --json
    // was given.
    if (command == nullptr)
    {
        streams.err << programName << ": " << message << "\nTry '" << programName << " --help'.\n" << std::flush;
        return ExitCode::usageError;
    }

    // Nothing has parsed the options yet, so --json is looked for among the raw words.
    CommandReport report (command->name, streams.out, streams.err, words.contains ("--json"));
    CommandContext::usage (report, command->name, message);
    return report.finish();
}

juce::String CommandLineEdition::getOverview() const
{
    juce::String text;
    text << programName << " - keep the firmware of a Quenrow Cadenzor or Tikka II current\n"
         << "\n"
         << "Usage: " << programName << " COMMAND [OPTIONS] [--json] [--trace FILE]\n"
         << "\n"
         << "Commands:\n";

    // Padding to 10 columns lines the summaries up: "check" gets five spaces. A name of 10
    // characters or more would run into its summary.
    for (auto* command : commands)
        text << "  " << juce::String (command->name).paddedRight (' ', 10) << command->summary << "\n";

    text << "\n"
         << "--json prints one JSON object on standard output; messages go to standard error.\n"
         << "--trace FILE writes a record of every exchange with the units and the server, for support.\n"
         << "Run '" << programName << " COMMAND --help' for the options of a command.\n"
         << "\n"
         << "With several units connected, choose one with --unit PLACE (see 'devices'), or update\n"
         << "them all with 'upgrade --all'.\n"
         << "\n"
         << "Exit status: 0 success (check: newer or different firmware published), 1 nothing\n"
         << "installed (declined, or a downgrade without --allow-downgrade), 2 usage error, 3 up to\n"
         << "date, 4 no device, 5 several devices, 6 network or file failure, 7 device failure,\n"
         << "8 bootloader upgrade needed first, 130 stopped (Ctrl-C, SIGTERM, a closed terminal).\n"
         << "upgrade --all: 0 only when every unit ended updated or up to date.\n";
    return text;
}

int CommandLineEdition::run (const ProgramArguments& programArguments)
{
    // Comes first so that no word is compared or passed on while one of them is unreadable.
    if (! programArguments.unreadable.isEmpty())
        return refuseUnreadable (programArguments);

    const auto& arguments = programArguments.words;

    if (arguments.isEmpty())
    {
        streams.err << getOverview() << std::flush;
        return ExitCode::usageError;
    }

    const auto first = arguments[0];

    if (first == "--help" || first == "-h" || first == "help")
    {
        // When help stands alone, arguments[1] is an empty string, no command matches and the
        // overview is printed.
        if (auto* command = findCommand (arguments[1]))
            streams.out << command->help << std::flush;
        else
            streams.out << getOverview() << std::flush;

        return ExitCode::success;
    }

    if (first == "--version")
    {
        streams.out << programName << " " << QUENROW_VERSION << std::endl;
        return ExitCode::success;
    }

    auto* command = findCommand (first);

    if (command == nullptr)
    {
        streams.err << programName << ": unknown command '" << first << "'\n\n" << getOverview() << std::flush;
        return ExitCode::usageError;
    }

    auto rest = arguments;
    rest.remove (0);

    // Wins wherever it stands after the command, even in place of a value: "check --from -h"
    // prints the help. Nothing has been opened or asked by then.
    if (rest.contains ("--help") || rest.contains ("-h"))
    {
        streams.out << command->help << std::flush;
        return ExitCode::success;
    }

    // A run after another starts afresh; the worker goes before the seams it uses.
    context = nullptr;
    trace = nullptr;

    CommandLine commandLine (rest);
    // Global options leave the command line here, before the command's hasLeftovers check could
    // take them for strays.
    const auto options = GlobalOptions::take (commandLine);
    CommandReport report (command->name, streams.out, streams.err, options.json);

    // From here on complaints go through the report, so they honour --json.
    if (options.traceGivenTwice)
    {
        CommandContext::usage (report, command->name, "--trace is given more than once");
        return report.finish();
    }

    if (options.hasTrace && ! openTrace (command->name, options.trace, report))
        return report.finish();

    if (trace != nullptr)
        trace->begin (arguments, platform.settings.firmwareServerURL);

    // With a trace, the command gets the trace's ports and USB access in place of the platform's,
    // so its exchanges with units pass through the record.
    const Platform runPlatform { trace != nullptr ? trace->getMidiPorts() : platform.midiPorts,
                                 trace != nullptr ? trace->getUsb() : platform.usb,
                                 platform.settings, platform.workingFolderReadable };
    context = std::make_unique<CommandContext> (runPlatform, streams, interrupts, trace.get());
    // The status a command returns is not used here; the one that counts is in the report.
    command->run (*context, commandLine, report);

    // The record is closed with the command's outcome before finish.
    if (trace != nullptr)
        trace->end (report);

    return report.finish();
}

bool CommandLineEdition::openTrace (const juce::String& command, const juce::String& path, CommandReport& report)
{
    // A path of blanks alone is refused as well.
    if (path.trim().isEmpty())
        return CommandContext::usage (report, command, "--trace needs a file to write"), false;

    // The rules of every path given: JUCE would read a relative name against some other folder.
    if (! juce::File::isAbsolutePath (path) && ! platform.workingFolderReadable)
        return CommandContext::usage (report, command, "--trace: the current folder's name is not valid Unicode text; give the file as a full path"), false;

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    juce::String why;
    auto opened = TraceFile::open (file, why);

    // Failing here ends the run before a context or worker exists, which is why the message can
    // say that nothing was sent.
    if (opened == nullptr)
    {
        report.setOutcome ("write-failure", ExitCode::networkOrFile);
        ReportWords::sayTitled (report, "Failed to write the trace", "Cannot write the trace file " + file.getFullPathName() + ": " + why
                                                                       + "; nothing was sent to a unit");
        return false;
    }

    // The trace takes over the open file and wraps the platform's own ports and USB access.
    trace = std::make_unique<EditionTrace> (std::move (opened), file, platform.midiPorts, platform.usb);
    return true;
}
