#include "CRC32.h"

namespace Quenrow
{

namespace
{
    constexpr juce::uint32 reflectedPolynomial = 0xEDB88320;
    constexpr juce::uint32 initialValue = 0xFFFFFFFF;

    struct ByteTable
    {
        constexpr ByteTable() : entries()
        {
            for (juce::uint32 i = 0; i < 256; ++i)
            {
                auto crc = i;

                for (int bit = 0; bit < 8; ++bit)
                    crc = (crc & 1) != 0 ? (crc >> 1) ^ reflectedPolynomial : crc >> 1;

                entries[i] = crc;
            }
        }

        juce::uint32 entries[256];
    };
}

juce::uint32 CRC32::calculate (const juce::Array<juce::uint32>& words) noexcept
{
    return calculate (words.begin(), words.size());
}

juce::uint32 CRC32::calculate (const juce::uint32* words, int numWords) noexcept
{
    static constexpr ByteTable table;
    auto crc = initialValue;

    // The whole word goes into the register at once, then four byte steps, lowest byte first.
    for (int i = 0; i < numWords; ++i)
    {
        crc ^= words[i];

        for (int b = 0; b < 4; ++b)
            crc = table.entries[crc & 0xFF] ^ (crc >> 8);
    }

    return crc;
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
