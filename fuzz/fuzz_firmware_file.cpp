// A downloaded firmware file through every container check. This build skips the SHA-256
// comparison, so the list entry is taken from the file's own header to get past the header checks.
#include "FuzzedUsbHost.h"
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_upgrade/FirmwarePageRecord.h>

using namespace Quenrow;
using QuenrowFuzz::FuzzedUsbHost;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FirmwareDownloader record;
    FirmwareListEntry entry;

    if (size >= 16)
    {
        entry.version.initFromBlob (juce::ByteOrder::littleEndianShort (data + 14));
        record.targetDevice = deviceIDFromCode (juce::ByteOrder::littleEndianShort (data + 12));
    }

    record.imageData = juce::MemoryBlock (data, size);
    const auto outcome = FirmwareFile::verify (record, entry);

    if (outcome != FirmwareFile::Outcome::valid)
    {
        // A file that failed is never held.
        FuzzedUsbHost::check (record.imageData.isEmpty() && record.numPages == 0 && record.usedPageNumbers.isEmpty());
        return 0;
    }

    FuzzedUsbHost::check (record.numPages >= 1);
    FuzzedUsbHost::check (size == (size_t) record.numPages * 1032 + 36 && record.imageData.getSize() == size);
    FuzzedUsbHost::check (record.usedPageNumbers.size() == record.numPages);

    for (int i = 0; i < record.numPages; ++i)
    {
        const auto page = record.usedPageNumbers[i];
        FuzzedUsbHost::check (page >= 4 && page <= 127 && record.usedPageNumbers.indexOf (page) == i);

        FirmwarePageRecord pageRecord;
        FuzzedUsbHost::check (pageRecord.readFrom (record.imageData, i));
        FuzzedUsbHost::check ((pageRecord.pageNumberWord & 0x7FFFFFFFu) == page);
    }

    FirmwarePageRecord beyond;
    FuzzedUsbHost::check (! beyond.readFrom (record.imageData, record.numPages));

    for (auto empty : record.getEmptyCodePageNumbers())
        FuzzedUsbHost::check (empty >= 4 && empty < 48 && ! record.usedPageNumbers.contains (empty));

    return 0;
}
