#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    A firmware version held both as the packed 16-bit blob the device speaks
    (bits 0-6 minor, 7-13 major, 14-15 tag: 0 release, 1 beta, 2 alpha) and as
    its canonical text. 0xFFFF is the invalid version, "Invalid firmware".
*/
class FirmwareVersion
{
public:
    static constexpr juce::uint16 invalidBlob = 0xFFFF;

    FirmwareVersion() = default;

    /** Starts invalid, then takes the text if it is canonical. */
    explicit FirmwareVersion (const juce::String& text);

    /** Replaces the value if the blob round-trips through its text; otherwise nothing changes. */
    void initFromBlob (juce::uint16 blob);

    /** Accepts only canonical texts (after trimming and lower-casing); otherwise nothing changes. */
    bool initFromStr (const juce::String& text);

    /** Strictly newer: major, then minor, then release above beta above alpha. */
    bool operator> (const FirmwareVersion& other) const noexcept;

    /** Lenient conversion; 0xFFFF for anything without a "." or out of range. */
    static juce::uint16 versionStringToBlob (const juce::String& text);

    /** Canonical text; "Invalid firmware" for 0xFFFF. */
    static juce::String versionBlobToString (juce::uint16 blob);

    juce::uint16 versionBlob = invalidBlob;
    juce::String versionString { "Invalid firmware" };
    bool isBeta = false;
    bool isAlpha = false;
};

} // namespace Quenrow
