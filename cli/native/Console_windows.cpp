#include "../Console.h"
#include <windows.h>
#include <shellapi.h>

namespace
{
    // A console, not a file or a pipe: only a console has a console mode.
    bool isConsole (DWORD standardHandle)
    {
        DWORD mode = 0;
        return GetConsoleMode (GetStdHandle (standardHandle), &mode) != 0;
    }
}

// The code page belongs to the console window, which outlives the program: set for the run only.
Console::Console()
{
    previousOutputCodePage = GetConsoleOutputCP();

    if (previousOutputCodePage != 0)
        SetConsoleOutputCP (CP_UTF8);
}

Console::~Console()
{
    restore();
}

void Console::restore()
{
    if (previousOutputCodePage != 0)
        SetConsoleOutputCP (previousOutputCodePage);

    previousOutputCodePage = 0;
}

// argv holds the arguments in the ANSI code page, which cannot carry every folder name.
juce::StringArray Console::getArguments (int, char*[])
{
    juce::StringArray arguments;
    int count = 0;

    if (auto** wide = CommandLineToArgvW (GetCommandLineW(), &count))
    {
        for (int i = 1; i < count; ++i)
            arguments.add (juce::String (wide[i]));

        LocalFree (wide);
    }

    return arguments;
}

bool Console::isStandardInputATerminal()    { return isConsole (STD_INPUT_HANDLE); }
bool Console::isStandardErrorATerminal()    { return isConsole (STD_ERROR_HANDLE); }
