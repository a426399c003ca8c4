/*
 * Converts UTF-16 to a String by way of UTF-8, in one pass to measure and one to convert, and
 * leaves the text empty on failure.
 */
#include "WideText_windows.h"
#include <windows.h>
#include <cwchar>
#include <string>

bool WideText::toText (const wchar_t* wide, juce::String& text)
{
    text = {};
    const auto length = (int) std::wcslen (wide);

    // WideCharToMultiByte fails on a length of 0, so empty input succeeds here.
    if (length == 0)
        return true;

    // WC_ERR_INVALID_CHARS: an unpaired surrogate fails the conversion instead of becoming U+FFFD.
    const int bytes = WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, nullptr, 0, nullptr, nullptr);

    if (bytes <= 0)
        return false;

    std::string utf8 ((size_t) bytes, '\0');

    if (WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, utf8.data(), bytes, nullptr, nullptr) != bytes)
        return false;

    text = juce::String::fromUTF8 (utf8.data(), bytes);
    return true;
}
