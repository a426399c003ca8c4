#include "../Console.h"
#include <quenrow_upgrade/FirmwareList.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{
    // The kernel hands over bytes. JUCE reads them as UTF-8 without checking: a stray byte ends
    // its String there, and its length count then falls short of the bytes it copies. Only
    // well-formed UTF-8 becomes text: the check the firmware list's parser makes (RFC 3629, no NUL).
    bool isText (const char* bytes)
    {
        return Quenrow::FirmwareList::isWellFormedText (bytes, std::strlen (bytes));
    }
}

// A terminal takes UTF-8 as it comes. A write to a pipe whose reader went fails with EPIPE
// instead of ending the program (ConsoleWriter gives that stream up), for the whole run.
Console::Console()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    sigaction (SIGPIPE, &ignore, nullptr);
}

Console::~Console()                     {}
void Console::restore()                 {}

ProgramArguments Console::getArguments (int argc, char* argv[])
{
    ProgramArguments arguments;

    for (int i = 1; i < argc; ++i)
    {
        if (isText (argv[i]))
        {
            arguments.words.add (juce::String::fromUTF8 (argv[i], (int) std::strlen (argv[i])));
        }
        else
        {
            arguments.unreadable.add (arguments.words.size());
            arguments.words.add ({});
        }
    }

    return arguments;
}

bool Console::isWorkingFolderReadable()
{
    const std::unique_ptr<char, decltype (&std::free)> folder (get_current_dir_name(), &std::free);
    return folder != nullptr && isText (folder.get());
}

bool Console::isStandardInputATerminal()    { return isatty (STDIN_FILENO) == 1; }
bool Console::isStandardErrorATerminal()    { return isatty (STDERR_FILENO) == 1; }
