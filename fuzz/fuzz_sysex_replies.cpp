// SysEx replies from the device: the version reply and the old error-data reply, whole messages.
#include "FuzzedUsbHost.h"
#include <quenrow_core/SysExReplies.h>

using namespace Quenrow;
using QuenrowFuzz::FuzzedUsbHost;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    // An exact-size copy, so a read past the reply is caught.
    std::vector<juce::uint8> message (data, data + size);
    const auto* bytes = message.empty() ? nullptr : message.data();
    const int length = (int) size;
    const bool framed = length >= 1 && data[0] == 0xF0;

    const auto versionReply = SysExReplies::decodeVersionReply (bytes, length);
    FuzzedUsbHost::check (versionReply.has_value() == (framed && length >= 10));

    const auto oldReply = SysExReplies::decodeOldErrorDataReply (bytes, length);
    FuzzedUsbHost::check (oldReply.has_value() == (framed && (length - 2 == 164 || length - 2 >= 224)));

    if (oldReply)
        FuzzedUsbHost::check (*oldReply < 0x4000);   // always a release

    return 0;
}
