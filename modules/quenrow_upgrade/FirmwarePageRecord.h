#pragma once

#include "FirmwareDownloader.h"
#include <quenrow_bootloader/BootloaderCommands.h>

namespace Quenrow
{

/** One page record of a loaded image: its page-number word, its CRC and a private copy of its
    data, which every attempt to send the page uses. */
struct FirmwarePageRecord
{
    juce::uint32 pageNumberWord = 0;
    juce::uint32 crc = 0;
    juce::uint32 words[PAGE_SIZE_WORDS] {};

    static constexpr size_t ivOffset = 16;
    static constexpr size_t firstRecordOffset = 32;
    static constexpr size_t recordBytes = 8 + PAGE_SIZE_WORDS * 4;

    /** Copies record index out of the image; false, touching nothing, when the image does not
        hold that whole record (the file checks refuse such images, but never read past the end). */
    bool readFrom (const juce::MemoryBlock& image, int index) noexcept
    {
        if (index < 0)
            return false;

        const auto start = firstRecordOffset + recordBytes * static_cast<size_t> (index);

        if (start + recordBytes > image.getSize())
            return false;

        const auto* bytes = static_cast<const char*> (image.getData()) + start;
        pageNumberWord = juce::ByteOrder::littleEndianInt (bytes);
        crc = juce::ByteOrder::littleEndianInt (bytes + 4);

        for (int i = 0; i < PAGE_SIZE_WORDS; ++i)
            words[i] = juce::ByteOrder::littleEndianInt (bytes + 8 + 4 * i);

        return true;
    }
};

} // namespace Quenrow
