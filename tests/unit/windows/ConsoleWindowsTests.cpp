// The command-line edition's Windows platform files: arguments and folder names as Windows hands
// them over (UTF-16, which may hold an unpaired surrogate), judged by Wine's WideCharToMultiByte.
#include <gtest/gtest.h>
#include <SystemInterrupts.h>
#include <native/WideText_windows.h>
#include <windows.h>
#include <iostream>

namespace
{

TEST (ConsoleWindows, OnlyWellFormedUTF16BecomesText)
{
    struct Case { const char* what; std::wstring wide; bool text; const char* utf8; };

    const Case cases[] = {
        { "plain", L"pkg", true, "pkg" },
        { "empty", L"", true, "" },
        { "accents and a pair", std::wstring (L"T\u00efkka ") + wchar_t (0xd83c) + wchar_t (0xdfb9), true, "T\xc3\xafkka \xf0\x9f\x8e\xb9" },
        { "control characters", L"\a\x1b[31m", true, "\a\x1b[31m" },
        { "a lone high surrogate", std::wstring (L"pkg") + wchar_t (0xd800), false, "" },
        { "a lone low surrogate", std::wstring (L"pkg") + wchar_t (0xdc00) + L"x", false, "" },
        { "a pair the wrong way round", std::wstring (L"x") + wchar_t (0xdc00) + wchar_t (0xd800), false, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::String text ("left over");

        EXPECT_EQ (WideText::toText (c.wide.c_str(), text), c.text);
        EXPECT_EQ (text.toStdString(), std::string (c.utf8));
    }
}

/** Ctrl-C and Ctrl-Break as Windows delivers them, on a thread it makes for each, to a console
    of the test's own: counted as Ctrl-C, never as an end request, and the test goes on. The
    console's close, logoff and shutdown cannot be made here (GenerateConsoleCtrlEvent makes only
    these two): see docs/command-line.md. */
TEST (SystemInterruptsWindows, CountsCtrlCAndCtrlBreakAsCtrlC)
{
    // A console of its own, whatever the test was started from; the handler list starts afresh.
    FreeConsole();

    if (! AllocConsole())
        GTEST_SKIP() << "no console can be made here (error " << GetLastError() << ")";

    SystemInterrupts interrupts;
    interrupts.startCounting();

    auto waitForCtrlC = [&interrupts] (int count)
    {
        for (int waited = 0; waited < 10000 && interrupts.getRequests().ctrlC < count; waited += 10)
            Sleep (10);

        return interrupts.getRequests().ctrlC == count;
    };

    ASSERT_TRUE (GenerateConsoleCtrlEvent (CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_TRUE (waitForCtrlC (1));

    // Wine 8 refuses Ctrl-Break for the caller's own console (ERROR_INVALID_HANDLE); Windows makes it.
    if (GenerateConsoleCtrlEvent (CTRL_BREAK_EVENT, 0))
    {
        EXPECT_TRUE (waitForCtrlC (2));
    }
    else
    {
        std::cout << "Ctrl-Break could not be made here (error " << GetLastError() << ")" << std::endl;
    }

    EXPECT_EQ (interrupts.getRequests().endRequests, 0);

    interrupts.stopCounting();
    FreeConsole();
}

} // namespace
