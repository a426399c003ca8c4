#include "SysExReplies.h"

namespace Quenrow
{

std::optional<SysExReplies::VersionReply> SysExReplies::decodeVersionReply (const juce::uint8* data, int size)
{
    if (data == nullptr || size < 10 || data[0] != 0xF0)
        return {};

    // One 4-bit group per byte, least significant first; joined without masking.
    VersionReply reply;
    reply.modelCode = data[1] | (data[2] << 4) | (data[3] << 8) | (data[4] << 12);
    reply.versionBlob = (juce::uint16) (data[5] | (data[6] << 4) | (data[7] << 8) | (data[8] << 12));
    return reply;
}

std::optional<juce::uint16> SysExReplies::decodeOldErrorDataReply (const juce::uint8* data, int size)
{
    if (data == nullptr || size < 1 || data[0] != 0xF0)
        return {};

    // F0, n payload bytes, F7: the length is the only plausibility test of this reply.
    const int n = size - 2;

    if (n != 164 && n < 224)
        return {};

    const int minor = (data[n - 3] | (data[n - 2] << 4)) & 0x7F;
    const int major = (data[n - 1] | (data[n] << 4)) & 0x7F;
    return (juce::uint16) ((major << 7) | minor);
}

} // namespace Quenrow
