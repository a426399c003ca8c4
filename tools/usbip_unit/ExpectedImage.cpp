/*
 * Parses a firmware container into a map of pages and compares that map with a simulated unit's
 * flash. A file goes through load to parse, which checks sizes, then each page record, then the
 * closing CRC, and returns an image only if all of them hold. The two comparisons complement each
 * other: flashMatches looks at the pages the image carries, unusedCodePagesErased at the code
 * pages it leaves out.
 */
#include "ExpectedImage.h"
#include <quenrow_sim/SimCrc32.h>
#include <quenrow_sim/SimWire.h>

namespace QuenrowSim
{

namespace
{
    // A record is a page number word, a CRC word and 1024 data bytes. The file ends in a 4-byte
    // CRC, so one with 2 records has 32 + 2 * 1032 + 4 = 2100 bytes.
    constexpr size_t headerBytes = 32, recordBytes = 1032, maxFileBytes = 128 * recordBytes + 36;

    uint32_t wordAt (const uint8_t* p)
    {
        return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
    }

    bool isAbove (uint16_t blob, int major, int minor)
    {
        const int ma = (blob >> 7) & 0x7F, mi = blob & 0x7F;

        if (ma != major) return ma > major;
        if (mi != minor) return mi > minor;
        return false;   // same numbers: a release ranks highest, so no tag lifts it above the release
    }
}

std::optional<ExpectedImage> ExpectedImage::load (const juce::File& file, juce::String& error)
{
    // The size is checked before loading so that a huge file is not read into memory.
    if (! file.existsAsFile() || file.getSize() > (juce::int64) maxFileBytes)
    {
        error = "no container of a sane size at " + file.getFullPathName();
        return std::nullopt;
    }

    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return parse (bytes, error);
}

std::optional<ExpectedImage> ExpectedImage::parse (const juce::MemoryBlock& block, juce::String& error)
{
    const auto* p = static_cast<const uint8_t*> (block.getData());
    const auto size = block.getSize();

    // The length test must come first: it guarantees that the header bytes read after it exist,
    // also for an empty block.
    if (size < headerBytes + 4 || size > maxFileBytes || std::memcmp (p, "Qrw FW", 6) != 0 || (p[6] | (p[7] << 8)) != 256)
    {
        error = "not a format-256 \"Qrw FW\" container";
        return std::nullopt;
    }

    // The cast makes a count with its top bit set negative, so the range test refuses it before it
    // is multiplied.
    const auto count = (int32_t) wordAt (p + 8);

    if (count < 0 || count > 124 || size != (size_t) count * recordBytes + headerBytes + 4)
    {
        error = "page count and size disagree";
        return std::nullopt;
    }

    ExpectedImage image;
    image.modelCode = (uint16_t) (p[12] | (p[13] << 8));
    image.versionBlob = (uint16_t) (p[14] | (p[15] << 8));

    // The closing CRC runs over the eight header words followed by each record's CRC word in file
    // order. Page data enters it only through those CRCs, which are checked against the data
    // below.
    std::vector<uint32_t> crcSequence;

    for (size_t i = 0; i < 8; ++i)
        crcSequence.push_back (wordAt (p + 4 * i));

    for (int r = 0; r < count; ++r)
    {
        const auto* record = p + headerBytes + (size_t) r * recordBytes;
        // Bit 31 is not part of the number: 0x80000005 is page 5, and counts as a duplicate if a
        // record for page 5 came before.
        const auto pageNumber = (int) (wordAt (record) & 0x7FFFFFFFu);
        std::vector<uint32_t> data (Wire::pageWords);

        for (size_t i = 0; i < data.size(); ++i)
            data[i] = wordAt (record + 8 + 4 * i);

        if (pageNumber < Wire::firstWritablePage || pageNumber >= Wire::numPages || image.pages.count (pageNumber) > 0
            || SimCrc32::ofWords (data.data(), data.size()) != wordAt (record + 4))
        {
            error = "bad page record " + juce::String (r);
            return std::nullopt;
        }

        crcSequence.push_back (wordAt (record + 4));
        image.pages[pageNumber] = std::move (data);
    }

    if (SimCrc32::ofWords (crcSequence.data(), crcSequence.size()) != wordAt (p + size - 4))
    {
        error = "file CRC wrong";
        return std::nullopt;
    }

    return image;
}

int ExpectedImage::getLastCodePage() const
{
    // Version 4.1 gives 47, while 4.0 and 4.0-beta give 31, because the tag bits are ignored.
    return isAbove (versionBlob, 4, 0) ? 47 : 31;
}

bool ExpectedImage::flashMatches (const SimUnit& unit) const
{
    // An image without pages matches any flash.
    for (auto& [number, data] : pages)
        if (unit.getPage (number) != data)
            return false;

    return true;
}

bool ExpectedImage::unusedCodePagesErased (const SimUnit& unit) const
{
    for (int page = Wire::firstWritablePage; page <= getLastCodePage(); ++page)
        if (pages.count (page) == 0 && ! unit.isPageErased (page))
            return false;

    return true;
}

} // namespace QuenrowSim
