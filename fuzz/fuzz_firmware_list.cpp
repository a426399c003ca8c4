// The firmware list body as the server sends it: parse, then check what a valid list promises.
#include "FuzzedUsbHost.h"
#include <quenrow_upgrade/FirmwareList.h>

using namespace Quenrow;
using QuenrowFuzz::FuzzedUsbHost;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock body (data, size);
    juce::Array<FirmwareListEntry> list;
    // Starts with a stale entry, so that a parse which fails without emptying the list is caught
    // by the check on isEmpty below.
    list.add ({ FirmwareVersion ("9.9"), juce::String::repeatedString ("0", 64) });

    const auto outcome = FirmwareList::parse (body, list);

    // An empty body is the one case that counts as a failed download; other bad bodies must give a
    // different outcome.
    FuzzedUsbHost::check ((outcome == FirmwareList::Outcome::downloadFailed) == (size == 0));
    FuzzedUsbHost::check ((outcome == FirmwareList::Outcome::valid) == ! list.isEmpty());

    if (outcome != FirmwareList::Outcome::valid)
        return 0;

    FuzzedUsbHost::check (size >= 7 && std::memcmp (data, "FWLIST:", 7) == 0);

    for (int i = 0; i < list.size(); ++i)
    {
        const auto& entry = list.getReference (i);
        FuzzedUsbHost::check (entry.sha256.length() == 64 && entry.sha256.containsOnly ("0123456789abcdef"));
        FuzzedUsbHost::check (entry.version.versionBlob != 0xFFFF);
        // The text must be exactly what the blob turns back into, so the two cannot disagree.
        FuzzedUsbHost::check (FirmwareVersion::versionBlobToString (entry.version.versionBlob) == entry.version.versionString);

        // Newest first, with equal versions allowed: 3.0, 3.0, 2.7 passes, while 2.7 before 3.0
        // aborts.
        if (i > 0)
            FuzzedUsbHost::check (! (entry.version > list.getReference (i - 1).version));
    }

    return 0;
}
