/*
 * Assembles a firmware container in memory from collected pages and optional overrides. The
 * with... and addPage calls only store values and return the builder for chaining; build() does
 * the writing and leaves the builder unchanged, so it can be called again. It writes the header,
 * then the page records, then the file CRC, and applies the size change last. readHeader goes the
 * other way for the fixed fields at the front.
 */
#include "ContainerBuilder.h"
#include "ReleaseNames.h"
#include "../SimCrc32.h"
#include <juce_cryptography/juce_cryptography.h>

namespace QuenrowSim
{

namespace
{
    constexpr int headerSize = 32;

    juce::uint16 blobFromText (const juce::String& text)
    {
        juce::uint16 blob = 0xFFFF;
        const bool readable = ReleaseNames::parseVersion (text, blob);
        jassertquiet (readable);
        return blob;
    }

    void appendWord (juce::MemoryOutputStream& out, juce::uint32 word)
    {
        out.writeInt (static_cast<int> (word));   // JUCE streams write little-endian
    }

    juce::uint32 wordAt (const juce::MemoryBlock& data, size_t offset)
    {
        return juce::ByteOrder::littleEndianInt (static_cast<const char*> (data.getData()) + offset);
    }
}

ContainerBuilder::ContainerBuilder (int model, juce::uint16 blob)
    : modelCode (model), versionBlob (blob)
{
}

ContainerBuilder::ContainerBuilder (int model, const juce::String& versionText)
    : ContainerBuilder (model, blobFromText (versionText))
{
}

ContainerBuilder& ContainerBuilder::withIV (const std::array<juce::uint32, 4>& newIV)
{
    iv = newIV;
    return *this;
}

ContainerBuilder& ContainerBuilder::addPage (juce::uint32 pageWord, const PageData& data)
{
    pages.push_back ({ pageWord, data });
    return *this;
}

ContainerBuilder& ContainerBuilder::withCodePages (int firstPage, int lastPage)
{
    // Both ends are included: 4 to 20 adds 17 records, and a first page above the last adds none.
    for (int page = firstPage; page <= lastPage; ++page)
        addPage (static_cast<juce::uint32> (page), patternFor (static_cast<juce::uint32> (page)));

    return *this;
}

ContainerBuilder::PageData ContainerBuilder::patternFor (juce::uint32 pageNumber) const
{
    PageData data;
    // Page, model and version occupy separate bits of the seed while page and model are below 256:
    // page 4 gives 0x04000000 and model 16 gives 0x00100000. Pages 256 apart get the same seed.
    auto state = (pageNumber << 24) ^ (static_cast<juce::uint32> (modelCode) << 16) ^ versionBlob ^ 0x9E3779B9u;

    for (auto& word : data)
    {
        // The arithmetic wraps at 32 bits, so the data is the same on every run. The multiplier is
        // odd, so different seeds give different first words.
        state = state * 1664525u + 1013904223u;
        word = state;
    }

    return data;
}

ContainerBuilder& ContainerBuilder::withMagic (const juce::String& sixCharacters)
{
    // build() copies exactly six bytes from this text, so its length has to match.
    jassert (sixCharacters.length() == 6);
    magicOverride = sixCharacters;
    return *this;
}

ContainerBuilder& ContainerBuilder::withFormatVersion (juce::uint16 newFormatVersion)
{
    formatVersion = newFormatVersion;
    return *this;
}

ContainerBuilder& ContainerBuilder::withPageCountField (juce::int32 pageCount)
{
    pageCountOverride = pageCount;
    return *this;
}

ContainerBuilder& ContainerBuilder::withModelCodeField (juce::uint16 code)
{
    modelCodeOverride = code;
    return *this;
}

ContainerBuilder& ContainerBuilder::withVersionBlobField (juce::uint16 blob)
{
    versionBlobOverride = blob;
    return *this;
}

ContainerBuilder& ContainerBuilder::withBrokenPageCRC (int recordIndex)
{
    brokenPageCRCs.push_back (recordIndex);
    return *this;
}

ContainerBuilder& ContainerBuilder::withFileCRC (juce::uint32 fileCRC)
{
    fileCRCOverride = fileCRC;
    return *this;
}

ContainerBuilder& ContainerBuilder::withBrokenFileCRC()
{
    breakFileCRC = true;
    return *this;
}

ContainerBuilder& ContainerBuilder::withSizeChange (int bytes)
{
    sizeChange = bytes;
    return *this;
}

juce::MemoryBlock ContainerBuilder::build() const
{
    juce::MemoryOutputStream out;

    // The fields up to the blob take 6 + 2 + 4 + 2 + 2 = 16 bytes; with the 16-byte IV that makes
    // headerSize, 32.
    const auto magic = magicOverride.value_or ("Qrw FW");
    out.write (magic.toRawUTF8(), 6);
    out.writeShort (static_cast<short> (formatVersion));
    out.writeInt (pageCountOverride.value_or (static_cast<juce::int32> (pages.size())));
    out.writeShort (static_cast<short> (modelCodeOverride.value_or (static_cast<juce::uint16> (modelCode))));
    out.writeShort (static_cast<short> (versionBlobOverride.value_or (versionBlob)));

    for (auto word : iv)
        appendWord (out, word);

    std::vector<juce::uint32> crcInput;

    {
        // The words are read back from the bytes just written, so overridden fields enter the file
        // CRC with their changed values.
        const auto header = out.getMemoryBlock();

        for (size_t offset = 0; offset < headerSize; offset += 4)
            crcInput.push_back (wordAt (header, offset));
    }

    for (size_t index = 0; index < pages.size(); ++index)
    {
        const auto& page = pages[index];
        auto pageCRC = SimCrc32::ofWords (page.data.data(), page.data.size());

        // An index without a record has no effect, and listing one twice still flips the bit once.
        // The altered CRC also goes into crcInput below, so the file CRC still matches and only
        // the page check fails.
        if (std::find (brokenPageCRCs.begin(), brokenPageCRCs.end(), static_cast<int> (index)) != brokenPageCRCs.end())
            pageCRC ^= 0x00010000u;

        appendWord (out, page.word);
        appendWord (out, pageCRC);

        for (auto word : page.data)
            appendWord (out, word);

        crcInput.push_back (pageCRC);
    }

    auto fileCRC = SimCrc32::ofWords (crcInput.data(), crcInput.size());

    if (breakFileCRC)
        fileCRC ^= 1u;

    // A file CRC given by the caller wins over the flipped bit.
    appendWord (out, fileCRCOverride.value_or (fileCRC));

    auto file = out.getMemoryBlock();

    // This comes after the CRCs, which therefore do not reflect it. With 17 pages the file has 32
    // + 17 * 1032 + 4 = 17580 bytes; a change of -20000 is limited to that size and leaves an
    // empty block.
    if (sizeChange > 0)
        file.append (juce::MemoryBlock (static_cast<size_t> (sizeChange), true).getData(), static_cast<size_t> (sizeChange));
    else if (sizeChange < 0)
        file.setSize (file.getSize() - juce::jmin (file.getSize(), static_cast<size_t> (-sizeChange)));

    return file;
}

juce::String ContainerBuilder::getVersionText() const
{
    return ReleaseNames::versionText (versionBlob);
}

juce::String ContainerBuilder::getFilePath() const
{
    return ReleaseNames::filePath (modelCode, versionBlob);
}

juce::String ContainerBuilder::digestOf (const juce::MemoryBlock& file)
{
    return juce::SHA256 (file).toHexString();
}

std::optional<ContainerBuilder::Header> ContainerBuilder::readHeader (const juce::MemoryBlock& file)
{
    if (file.getSize() < headerSize)
        return std::nullopt;

    const auto* bytes = static_cast<const char*> (file.getData());
    Header header;
    // A wrong magic is reported in the flag and the other fields are still read. No CRC is checked
    // here.
    header.magicIsQrwFW = std::memcmp (bytes, "Qrw FW", 6) == 0;
    header.formatVersion = juce::ByteOrder::littleEndianShort (bytes + 6);
    header.pageCount = static_cast<juce::int32> (juce::ByteOrder::littleEndianInt (bytes + 8));
    header.modelCode = juce::ByteOrder::littleEndianShort (bytes + 12);
    header.versionBlob = juce::ByteOrder::littleEndianShort (bytes + 14);
    return header;
}

} // namespace QuenrowSim
