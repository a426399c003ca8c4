// The command-line edition's Windows platform files: arguments and folder names as Windows hands
// them over (UTF-16, which may hold an unpaired surrogate), judged by Wine's WideCharToMultiByte.
#include <gtest/gtest.h>
#include <native/WideText_windows.h>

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

} // namespace
