#pragma once

#include <juce_core/juce_core.h>
#include <string>

/**
    The edition's JSON text: one line, laid out as JUCE lays it out ({"key": value, ...},
    [a, b]), with every string, name and number written by nlohmann/json.

    Not juce::JSON: JUCE 7.0.5's writer emits \a for BEL, which no JSON parser takes, and ends
    a string at its first byte that is not valid UTF-8. nlohmann/json writes control characters
    as \u00XX (\b \f \n \r \t as such) and here everything beyond ASCII as \u escapes (U+2028
    and U+2029 among them, which older JavaScript refused raw), and replaces each byte that is
    not valid UTF-8 by U+FFFD: the object is valid JSON for any text in it. The layout stays
    JUCE's, which scripts and the manual show.
*/
struct JsonText
{
    /** Strings, numbers, booleans, null (void), arrays and DynamicObjects; anything else is null. */
    static std::string write (const juce::var& value);
};
