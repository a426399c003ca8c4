#pragma once

#include <juce_core/juce_core.h>

/** UTF-16 as Windows hands it over (arguments, folder names), to text. */
struct WideText
{
    /** False for an unpaired surrogate, which no UTF-8 text (and so no String of this program)
        carries: JUCE would keep it as bytes that are not UTF-8. */
    static bool toText (const wchar_t* wide, juce::String& text);
};
