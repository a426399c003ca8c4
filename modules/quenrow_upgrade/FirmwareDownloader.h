#pragma once

#include <quenrow_core/DeviceID.h>
#include <quenrow_core/FirmwareVersion.h>

namespace Quenrow
{

/** One published firmware version with the SHA-256 of its file (64 lower-case hex digits). */
struct FirmwareListEntry
{
    FirmwareVersion version;
    juce::String sha256;
};

/** The firmware list, the one verified firmware file, and the page bookkeeping of the passes that send it. */
class FirmwareDownloader
{
public:
    /** Code pages the image does not carry, ascending: 4..31, or 4..47 for images newer than 4.0. */
    juce::Array<juce::uint32> getEmptyCodePageNumbers() const;

    juce::Array<FirmwareListEntry> firmwareList;
    juce::MemoryBlock imageData;
    int currentPageIndex = 0;
    int numPages = 0;
    DeviceID targetDevice = DeviceID::INVALID;
    juce::Array<juce::uint32> usedPageNumbers;
};

} // namespace Quenrow
