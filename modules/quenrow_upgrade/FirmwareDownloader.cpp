/*
 * Finds the code pages a firmware image does not carry, taking the page range from the version in
 * the image's own header.
 */
#include "FirmwareDownloader.h"

namespace Quenrow
{

juce::Array<juce::uint32> FirmwareDownloader::getEmptyCodePageNumbers() const
{
    constexpr size_t versionBlobOffset = 14;
    juce::uint16 blob = FirmwareVersion::invalidBlob;

    // An image shorter than 16 bytes keeps the invalid blob.
    if (imageData.getSize() >= versionBlobOffset + 2)
        blob = juce::ByteOrder::littleEndianShort (static_cast<const char*> (imageData.getData()) + versionBlobOffset);

    FirmwareVersion imageVersion;
    imageVersion.initFromBlob (blob);

    FirmwareVersion lastSmallLayout;
    lastSmallLayout.initFromStr ("4.0");

    // Images after 4.0 own a larger code area.
    const juce::uint32 end = imageVersion > lastSmallLayout ? 48 : 32;
    juce::Array<juce::uint32> emptyPages;

    // A 4.0 image using pages 4 to 30 yields just page 31.
    for (juce::uint32 page = 4; page < end; ++page)
        if (! usedPageNumbers.contains (page))
            emptyPages.add (page);

    return emptyPages;
}

} // namespace Quenrow
