/*
 * Hands the arguments on as UTF-8 strings and asks isatty about the standard streams; the console
 * is left as it is, so restore has nothing to undo.
 */
#include "../Console.h"
#include <unistd.h>

// A terminal takes UTF-8 as it comes.
Console::Console()                      {}
Console::~Console()                     {}
void Console::restore()                 {}

juce::StringArray Console::getArguments (int argc, char* argv[])
{
    juce::StringArray arguments;

    // Starts at 1 to leave out the program's own name.
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return arguments;
}

bool Console::isStandardInputATerminal()    { return isatty (STDIN_FILENO) == 1; }
bool Console::isStandardErrorATerminal()    { return isatty (STDERR_FILENO) == 1; }
