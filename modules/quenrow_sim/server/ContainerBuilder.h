#pragma once

#include <juce_core/juce_core.h>
#include <array>
#include <optional>
#include <vector>

namespace QuenrowSim
{

/**
    Writes "Qrw FW" firmware containers as the publisher does, and on request with one
    deliberate defect, for the application's file checks to find.

    Layout written (little-endian): "Qrw FW", format version, page count, model code,
    version blob, 16-byte IV, one 1032-byte record per page (page word, CRC of the data,
    256 data words), then the CRC over the eight header words and every page CRC.

    @code
    auto file = ContainerBuilder (16, "3.0-beta").withCodePages (4, 20).build();
    auto broken = ContainerBuilder (16, "3.0").withCodePages (4, 20).withBrokenPageCRC (2).build();
    @endcode
*/
class ContainerBuilder
{
public:
    using PageData = std::array<juce::uint32, 256>;

    /** A container for a model code (1 or 16; any other value is written as given) and a blob. */
    ContainerBuilder (int modelCode, juce::uint16 versionBlob);

    /** The same with a version text such as "3.0-beta"; an unreadable text asserts and writes 0xFFFF. */
    ContainerBuilder (int modelCode, const juce::String& versionText);

    ContainerBuilder& withIV (const std::array<juce::uint32, 4>& iv);

    /** Appends a record; pageWord is written whole (bit 31 included). */
    ContainerBuilder& addPage (juce::uint32 pageWord, const PageData& data);

    /** Appends records for pages first..last with data derived from page number, model and version. */
    ContainerBuilder& withCodePages (int firstPage, int lastPage);

    /** The data withCodePages writes for a page: distinct per page, model and version. */
    PageData patternFor (juce::uint32 pageNumber) const;

    //==============================================================================
    // Deliberate defects. Each changes only what it names; all CRCs are computed over what is written.
    ContainerBuilder& withMagic (const juce::String& sixCharacters);
    ContainerBuilder& withFormatVersion (juce::uint16 formatVersion);
    ContainerBuilder& withPageCountField (juce::int32 pageCount);
    ContainerBuilder& withModelCodeField (juce::uint16 modelCode);
    ContainerBuilder& withVersionBlobField (juce::uint16 versionBlob);

    /** The page CRC of this record no longer matches its data. */
    ContainerBuilder& withBrokenPageCRC (int recordIndex);

    /** The file CRC is written as given instead of computed. */
    ContainerBuilder& withFileCRC (juce::uint32 fileCRC);

    /** The computed file CRC with its lowest bit flipped. */
    ContainerBuilder& withBrokenFileCRC();

    /** Bytes appended (positive, 0x00) or cut from the end (negative) after everything is written. */
    ContainerBuilder& withSizeChange (int bytes);

    //==============================================================================
    juce::MemoryBlock build() const;

    int getModelCode() const noexcept               { return modelCode; }
    juce::uint16 getVersionBlob() const noexcept    { return versionBlob; }
    juce::String getVersionText() const;

    /** The path the server publishes this file under. */
    juce::String getFilePath() const;

    /** Lower-case hex SHA-256, as the firmware list carries it. */
    static juce::String digestOf (const juce::MemoryBlock& file);

    /** What a container's header says, read back from a file; nothing for a file shorter than the header. */
    struct Header
    {
        bool magicIsQrwFW = false;
        juce::uint16 formatVersion = 0;
        juce::int32 pageCount = 0;
        juce::uint16 modelCode = 0;
        juce::uint16 versionBlob = 0;
    };

    static std::optional<Header> readHeader (const juce::MemoryBlock& file);

private:
    struct Page
    {
        juce::uint32 word;
        PageData data;
    };

    int modelCode;
    juce::uint16 versionBlob;
    std::array<juce::uint32, 4> iv { 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C };
    std::vector<Page> pages;

    std::optional<juce::String> magicOverride;
    juce::uint16 formatVersion = 256;
    std::optional<juce::int32> pageCountOverride;
    std::optional<juce::uint16> modelCodeOverride;
    std::optional<juce::uint16> versionBlobOverride;
    std::vector<int> brokenPageCRCs;
    std::optional<juce::uint32> fileCRCOverride;
    bool breakFileCRC = false;
    int sizeChange = 0;
};

} // namespace QuenrowSim
