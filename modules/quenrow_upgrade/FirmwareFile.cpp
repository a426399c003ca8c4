/*
 * Fetches a firmware container and accepts it only after its digest, header, size, identity, pages
 * and checksum have passed. downloadAndVerify() fills record.imageData and hands over to verify(),
 * which FirmwareFolder also calls for an image read from disk. record.targetDevice must be set
 * beforehand, since it shapes the address and is compared with the header. Page bookkeeping is
 * written only on success, and any other outcome wipes the image, so a record never describes
 * pages of a refused file.
 */
#include "FirmwareFile.h"
#include <quenrow_core/CRC32.h>
#include <nettle/sha2.h>

namespace Quenrow
{

namespace
{
    constexpr int pageDataWords = 256;
    constexpr int headerWords = 8;

    // The assertion exists in debug builds only, so callers must have checked the size first.
    // Bytes 78 56 34 12 read as 0x12345678.
    juce::uint32 wordAt (const juce::MemoryBlock& data, size_t offset) noexcept
    {
        jassert (offset + 4 <= data.getSize());
        return juce::ByteOrder::littleEndianInt (static_cast<const char*> (data.getData()) + offset);
    }

    juce::uint16 shortAt (const juce::MemoryBlock& data, size_t offset) noexcept
    {
        jassert (offset + 2 <= data.getSize());
        return juce::ByteOrder::littleEndianShort (static_cast<const char*> (data.getData()) + offset);
    }

    // Leaves targetDevice and firmwareList alone, as a further attempt still needs them.
    void forgetImage (FirmwareDownloader& record)
    {
        record.imageData.reset();
        record.numPages = 0;
        record.usedPageNumbers.clearQuick();
    }

    FirmwareFile::Outcome checkImage (FirmwareDownloader& record, const FirmwareListEntry& entry)
    {
        using Outcome = FirmwareFile::Outcome;
        const auto& image = record.imageData;
        const auto size = image.getSize();

        // Kept apart from the short-file case below, so that receiving nothing is reported as a
        // failed download and not as a bad file.
        if (size == 0)
            return Outcome::downloadFailed;

        // From here on the fixed header offsets, up to byte 31, can be read.
        if (size < static_cast<size_t> (FirmwareFile::headerBytes))
            return Outcome::invalid;

        // Only the fuzz build leaves the digest out, so that mutated files reach the checks below.
       #if ! QUENROW_FUZZ_SKIP_DIGEST
        if (FirmwareFile::getDigest (image) != entry.sha256)
            return Outcome::invalid;
       #endif

        if (std::memcmp (image.getData(), "Qrw FW", 6) != 0)
            return Outcome::invalid;

        // Tested before size and pages, because a later format may lay those out differently and
        // should be reported as newer, not as invalid.
        if (shortAt (image, 6) != FirmwareFile::supportedFormatVersion)
            return Outcome::newerFormat;

        // The count is signed and comes from the file: 64-bit arithmetic keeps a hostile value from
        // wrapping round to the real size. A file without pages would have nothing to flash.
        const auto pageCount = static_cast<juce::int32> (wordAt (image, 8));
        const auto expectedSize = static_cast<juce::int64> (pageCount) * FirmwareFile::pageRecordBytes
                                    + FirmwareFile::headerBytes + FirmwareFile::fileCRCBytes;

        // One page needs 1032 + 32 + 4 = 1068 bytes. The exact match also keeps the record reads
        // in the loop below within the image.
        if (pageCount <= 0 || expectedSize != static_cast<juce::int64> (size))
            return Outcome::invalid;

        // Ties the file to the request: an intact container for another model or version is
        // refused.
        if (shortAt (image, 14) != entry.version.versionBlob
             || deviceIDFromCode (shortAt (image, 12)) != record.targetDevice)
            return Outcome::invalid;

        // Collects the input of the closing CRC in file order: the header words, then one CRC per
        // page.
        juce::Array<juce::uint32> crcSequence;
        crcSequence.ensureStorageAllocated (headerWords + pageCount);

        for (int i = 0; i < headerWords; ++i)
            crcSequence.add (wordAt (image, static_cast<size_t> (4 * i)));

        juce::Array<juce::uint32> pageNumbers;
        pageNumbers.ensureStorageAllocated (pageCount);

        for (int index = 0; index < pageCount; ++index)
        {
            // Records start at byte 32, then 1064, and so on.
            const auto recordStart = static_cast<size_t> (FirmwareFile::headerBytes)
                                       + static_cast<size_t> (index) * FirmwareFile::pageRecordBytes;
            // The top bit is not part of the number: 0x80000005 is page 5 for the range and
            // duplicate checks.
            const auto pageNumber = wordAt (image, recordStart) & 0x7FFFFFFFu;

            if (pageNumber < FirmwareFile::firstCodePage || pageNumber > FirmwareFile::lastPage)
                return Outcome::invalid;

            // A page may occur once only, which with the range 4 to 127 limits a file to 124
            // pages.
            if (pageNumbers.contains (pageNumber))
                return Outcome::invalid;

            const auto pageCRC = wordAt (image, recordStart + 4);
            // The data follows the page word and its CRC, 8 bytes in; 256 words then fill the
            // 1032-byte record.
            const auto* pageData = static_cast<const char*> (image.getData()) + recordStart + 8;

            if (CRC32::calculateLittleEndian (pageData, pageDataWords) != pageCRC)
                return Outcome::invalid;

            pageNumbers.add (pageNumber);
            crcSequence.add (pageCRC);
        }

        if (CRC32::calculate (crcSequence) != wordAt (image, size - FirmwareFile::fileCRCBytes))
            return Outcome::invalid;

        // Nothing can fail any more, so the record is filled here and not page by page.
        record.numPages = pageCount;
        record.usedPageNumbers.swapWith (pageNumbers);
        return Outcome::valid;
    }
}

juce::URL FirmwareFile::getLocation (const juce::String& serverURL, DeviceID model, const FirmwareVersion& version)
{
    // Beta wins if both flags are set. No separator is added, so serverURL must already end in a
    // slash.
    const juce::String folder = version.isBeta ? "beta/" : (version.isAlpha ? "alpha/" : "");
    return juce::URL (serverURL + folder + "firmware-" + getDeviceServerName (model)
                        + "-" + version.versionString + ".fw");
}

FirmwareFile::Outcome FirmwareFile::downloadAndVerify (HttpClient& client, const juce::String& serverURL,
                                                       const FirmwareListEntry& entry, FirmwareDownloader& record)
{
    // Clears the previous image first, so it cannot be mistaken for the new one if the download
    // fails.
    forgetImage (record);

    if (! client.get (getLocation (serverURL, record.targetDevice, entry.version), requestLimits, record.imageData))
    {
        forgetImage (record);
        return Outcome::downloadFailed;
    }

    return verify (record, entry);
}

FirmwareFile::Outcome FirmwareFile::verify (FirmwareDownloader& record, const FirmwareListEntry& entry)
{
    // imageData is the input here, so only the bookkeeping is reset, not the whole record as
    // forgetImage() would do.
    record.numPages = 0;
    record.usedPageNumbers.clearQuick();

    const auto outcome = checkImage (record, entry);

    if (outcome != Outcome::valid)
        forgetImage (record);

    return outcome;
}

juce::String FirmwareFile::getDigest (const juce::MemoryBlock& data)
{
    sha256_ctx context;
    sha256_init (&context);

    if (! data.isEmpty())
        sha256_update (&context, data.getSize(), static_cast<const uint8_t*> (data.getData()));

    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest (&context, sizeof (digest), digest);
    // Group size 0 means no spaces between bytes: 32 bytes give 64 digits, directly comparable
    // with the list's text.
    return juce::String::toHexString (digest, (int) sizeof (digest), 0);
}

} // namespace Quenrow
