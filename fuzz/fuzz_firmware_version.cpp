// Version texts (from the list) and version blobs (from the device): only canonical texts are
// accepted, and text and blob always describe each other.
#include "FuzzedUsbHost.h"
#include <quenrow_upgrade/FirmwareList.h>

using namespace Quenrow;
using QuenrowFuzz::FuzzedUsbHost;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;

    const auto blob = juce::ByteOrder::littleEndianShort (data);

    // From a blob.
    FirmwareVersion fromBlob;
    fromBlob.initFromBlob (blob);
    const bool blobAcceptable = blob == 0xFFFF || (blob >> 14) != 3;
    FuzzedUsbHost::check ((fromBlob.versionBlob == blob) == blobAcceptable);
    FuzzedUsbHost::check (fromBlob.versionString == FirmwareVersion::versionBlobToString (fromBlob.versionBlob));

    if (fromBlob.versionBlob != 0xFFFF)
    {
        FirmwareVersion reparsed;
        FuzzedUsbHost::check (reparsed.initFromStr (fromBlob.versionString) && reparsed.versionBlob == fromBlob.versionBlob);
    }

    // From a text: the rest of the input, when it is text the list parser would let through.
    if (! FirmwareList::isWellFormedText (data + 2, size - 2))
        return 0;

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 2), (int) (size - 2));
    FirmwareVersion parsed (juce::String ("1.2-beta"));
    const auto before = parsed.versionBlob;
    const bool accepted = parsed.initFromStr (text);

    if (accepted)
    {
        FuzzedUsbHost::check (parsed.versionBlob != 0xFFFF && (parsed.versionBlob >> 14) != 3);
        FuzzedUsbHost::check (parsed.versionString == text.trim().toLowerCase());
        FuzzedUsbHost::check (parsed.versionString == FirmwareVersion::versionBlobToString (parsed.versionBlob));
        FuzzedUsbHost::check (parsed.isBeta == ((parsed.versionBlob >> 14) == 1) && parsed.isAlpha == ((parsed.versionBlob >> 14) == 2));
        FuzzedUsbHost::check (FirmwareVersion::versionStringToBlob (parsed.versionString) == parsed.versionBlob);
    }
    else
    {
        FuzzedUsbHost::check (parsed.versionBlob == before && parsed.versionString == "1.2-beta" && parsed.isBeta && ! parsed.isAlpha);
    }

    // Ordering is a strict order over the two.
    FuzzedUsbHost::check (! (parsed > parsed));
    FuzzedUsbHost::check (! (parsed > fromBlob && fromBlob > parsed));
    FuzzedUsbHost::check (parsed.versionBlob == fromBlob.versionBlob || (parsed > fromBlob) != (fromBlob > parsed));
    return 0;
}
