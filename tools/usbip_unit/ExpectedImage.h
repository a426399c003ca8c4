#pragma once

#include <quenrow_sim/SimUnit.h>
#include <juce_core/juce_core.h>
#include <map>
#include <optional>

namespace QuenrowSim
{

/**
    A "Qrw FW" container read by the simulated world itself, to tell whether a unit's
    flash now holds it: every page the container carries equal to the flash, and the other
    code pages (4..31 for images up to 4.0, 4..47 above) erased.
*/
class ExpectedImage
{
public:
    /** Reads and checks a container file; nothing and a message when it is not a sound one. */
    static std::optional<ExpectedImage> load (const juce::File& file, juce::String& error);

    /** The same from bytes in memory. */
    static std::optional<ExpectedImage> parse (const juce::MemoryBlock& bytes, juce::String& error);

    uint16_t getVersionBlob() const noexcept    { return versionBlob; }
    uint16_t getModelCode() const noexcept      { return modelCode; }
    int getNumPages() const noexcept            { return (int) pages.size(); }

    bool flashMatches (const SimUnit& unit) const;
    bool unusedCodePagesErased (const SimUnit& unit) const;

    /** The last code page for this image's version. */
    int getLastCodePage() const;

private:
    uint16_t modelCode = 0, versionBlob = 0xFFFF;
    std::map<int, std::vector<uint32_t>> pages;   // page number (bit 31 cleared) -> 256 words
};

} // namespace QuenrowSim
