#include "../Console.h"
#include "WideText_windows.h"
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
ProgramArguments Console::getArguments (int, char*[])
{
    ProgramArguments arguments;
    int count = 0;

    if (auto** wide = CommandLineToArgvW (GetCommandLineW(), &count))
    {
        for (int i = 1; i < count; ++i)
        {
            juce::String text;

            if (! WideText::toText (wide[i], text))
                arguments.unreadable.add (arguments.words.size());

            arguments.words.add (text);
        }

        LocalFree (wide);
    }

    return arguments;
}

bool Console::isWorkingFolderReadable()
{
    const auto length = GetCurrentDirectoryW (0, nullptr);

    if (length == 0)
        return false;

    juce::HeapBlock<wchar_t> folder (length + 1, true);
    juce::String text;
    return GetCurrentDirectoryW (length + 1, folder.get()) != 0 && WideText::toText (folder.get(), text);
}

bool Console::isStandardInputATerminal()    { return isConsole (STD_INPUT_HANDLE); }
bool Console::isStandardErrorATerminal()    { return isConsole (STD_ERROR_HANDLE); }
