#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace Quenrow
{

/**
    Decoders for the device's two SysEx replies, as whole messages (F0 ... F7). Pure
    functions over bytes from the device: they check the length before reading.
*/
struct SysExReplies
{
    struct VersionReply
    {
        int modelCode = 0;
        juce::uint16 versionBlob = 0xFFFF;
    };

    /** The version reply: at least 10 bytes starting with F0; model code from offsets 1-4 and
        version blob from offsets 5-8, one 4-bit group per byte, least significant first. */
    static std::optional<VersionReply> decodeVersionReply (const juce::uint8* data, int size);

    /** The old error-data reply: F0, a payload of 164 or at least 224 bytes, one final byte. The
        version (always a release) sits in the last four payload bytes: minor, then major, as 4-bit groups. */
    static std::optional<juce::uint16> decodeOldErrorDataReply (const juce::uint8* data, int size);
};

} // namespace Quenrow
