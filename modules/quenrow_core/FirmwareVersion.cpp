/*
 * Converts firmware versions between text and the packed 16-bit blob, and orders them. The two
 * static conversions do the work; initFromBlob() and initFromStr() convert there and back and take
 * a value only if it returns unchanged. That round trip is what makes the lenient parser strict
 * for stored values, and it keeps the blob, text and flags of an object in step.
 */
#include "FirmwareVersion.h"

namespace Quenrow
{

namespace
{
    // Reads like strtol: white space, one optional sign, decimal digits; no digits reads as 0.
    // The magnitude saturates instead of wrapping, so a huge number can never turn into a small one.
    juce::int64 readLeadingDecimal (const juce::String& part)
    {
        auto p = part.getCharPointer();

        while (p.isWhitespace())
            ++p;

        bool negative = false;

        if (*p == '+' || *p == '-')
        {
            negative = (*p == '-');
            ++p;
        }

        constexpr juce::int64 saturation = 1000000;
        juce::int64 value = 0;

        while (p.isDigit())
        {
            // Clamping at every digit keeps the intermediate result at or below 10000009, however
            // many digits follow.
            value = juce::jmin (saturation, value * 10 + (*p - '0'));
            ++p;
        }

        return negative ? -value : value;
    }

    constexpr int tagRelease = 0;
    constexpr int tagBeta = 1;
    constexpr int tagAlpha = 2;
}

FirmwareVersion::FirmwareVersion (const juce::String& text)
{
    initFromStr (text);
}

juce::uint16 FirmwareVersion::versionStringToBlob (const juce::String& text)
{
    if (! text.containsChar ('.'))
        return invalidBlob;

    const auto major = readLeadingDecimal (text.upToFirstOccurrenceOf (".", false, false));
    auto rest = text.fromFirstOccurrenceOf (".", false, false);

    int tag = tagRelease;

    if (rest.containsChar ('-'))
    {
        if (rest.contains ("beta"))
            tag = tagBeta;
        else if (rest.contains ("alpha"))
            tag = tagAlpha;

        rest = rest.upToFirstOccurrenceOf ("-", false, false);
    }

    // Reading stops at the first non-digit, so "3.1.2" gives minor 1 here; initFromStr() rejects
    // it later because the text comes back as "3.1".
    const auto minor = readLeadingDecimal (rest);

    if (major < 0 || major > 127 || minor < 0 || minor > 127)
        return invalidBlob;

    // "3.1-beta" packs as 0x4000 | 0x0180 | 0x01 = 0x4181. The highest tag here is 2, so no valid
    // version can collide with 0xFFFF.
    return static_cast<juce::uint16> ((tag << 14) | (static_cast<int> (major) << 7) | static_cast<int> (minor));
}

juce::String FirmwareVersion::versionBlobToString (juce::uint16 blob)
{
    if (blob == invalidBlob)
        return "Invalid firmware";

    const int major = (blob >> 7) & 0x7F;
    const int minor = blob & 0x7F;
    const int tag = blob >> 14;

    juce::String text;
    text << major << "." << minor;

    if (tag == tagAlpha)
        text << "-alpha";
    else if (tag == tagBeta)
        text << "-beta";

    return text;
}

void FirmwareVersion::initFromBlob (juce::uint16 blob)
{
    const auto text = versionBlobToString (blob);

    // Tag 3 has no text of its own: 0xC181 reads as "3.1", which packs to 0x0181, so the blob is
    // refused. 0xFFFF does round-trip and resets the object to invalid.
    if (versionStringToBlob (text) != blob)
        return;

    versionBlob = blob;
    versionString = text;
    isBeta = text.contains ("-beta");
    isAlpha = text.contains ("-alpha");
}

bool FirmwareVersion::initFromStr (const juce::String& text)
{
    const auto t = text.trim().toLowerCase();

    if (! t.containsChar ('.'))
        return false;

    const auto blob = versionStringToBlob (t);

    // Rejects spellings such as "03.1" and out-of-range numbers, whose text comes back as "Invalid
    // firmware".
    if (versionBlobToString (blob) != t)
        return false;

    versionBlob = blob;
    versionString = t;
    isBeta = t.contains ("-beta");
    isAlpha = t.contains ("-alpha");
    return true;
}

bool FirmwareVersion::operator> (const FirmwareVersion& other) const noexcept
{
    const int a = versionBlob;
    const int b = other.versionBlob;

    if (a == b)
        return false;

    if ((a & 0x3F80) != (b & 0x3F80))
        return (a & 0x3F80) > (b & 0x3F80);

    if ((a & 0x7F) != (b & 0x7F))
        return (a & 0x7F) > (b & 0x7F);

    // Smaller tags are newer, hence the reversed comparison: 3.1 (0x0181) is above 3.1-beta
    // (0x4181).
    return (a & 0xC000) < (b & 0xC000);
}

} // namespace Quenrow
