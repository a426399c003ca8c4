#include "CRC32.h"
#include <zlib.h>

namespace Quenrow
{

namespace
{
    constexpr juce::uint32 reflectedPolynomial = 0xEDB88320;
    constexpr juce::uint32 initialValue = 0xFFFFFFFF;

    // zlib's running value is the register complemented, so starting from 0 means 0xFFFFFFFF
    // in the register and the bare register is the complement of what zlib returns.
    juce::uint32 complementOfStandardCRC (const unsigned char* bytes, size_t numBytes) noexcept
    {
        return ~static_cast<juce::uint32> (crc32_z (0, bytes, numBytes));
    }
}

juce::uint32 CRC32::calculate (const juce::Array<juce::uint32>& words) noexcept
{
    return calculate (words.begin(), words.size());
}

juce::uint32 CRC32::calculate (const juce::uint32* words, int numWords) noexcept
{
    if (numWords <= 0)
        return initialValue;

   #if JUCE_LITTLE_ENDIAN
    return complementOfStandardCRC (reinterpret_cast<const unsigned char*> (words), static_cast<size_t> (numWords) * 4);
   #else
    // Big-endian host: lay the words out little-endian a block at a time and carry zlib's value on.
    constexpr int blockWords = 256;
    unsigned char block[blockWords * 4];
    uLong running = 0;

    for (int start = 0; start < numWords; start += blockWords)
    {
        const auto count = juce::jmin (blockWords, numWords - start);

        for (int i = 0; i < count; ++i)
            for (int b = 0; b < 4; ++b)
                block[4 * i + b] = static_cast<unsigned char> (words[start + i] >> (8 * b));

        running = crc32_z (running, block, static_cast<size_t> (count) * 4);
    }

    return ~static_cast<juce::uint32> (running);
   #endif
}

juce::uint32 CRC32::calculateLittleEndian (const void* wordBytes, size_t numWords) noexcept
{
    if (numWords == 0)
        return initialValue;

    return complementOfStandardCRC (static_cast<const unsigned char*> (wordBytes), numWords * 4);
}

juce::uint32 CRC32::calculateBitwise (const juce::uint32* words, int numWords) noexcept
{
    auto crc = initialValue;

    for (int i = 0; i < numWords; ++i)
    {
        crc ^= words[i];

        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ reflectedPolynomial : crc >> 1;
    }

    // No final XOR: the bootloader compares the bare register.
    return crc;
}

} // namespace Quenrow
