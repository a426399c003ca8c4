#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    The CRC-32 the bootloader computes over flash pages: reflected IEEE polynomial,
    initial value 0xFFFFFFFF, one whole 32-bit word at a time (lowest byte first),
    no final XOR. That is the complement of the standard CRC-32 over the words laid out
    little-endian, which zlib computes at memory speed.
*/
class CRC32
{
public:
    static juce::uint32 calculate (const juce::Array<juce::uint32>& words) noexcept;
    static juce::uint32 calculate (const juce::uint32* words, int numWords) noexcept;

    /** The same CRC over words already stored little-endian, as they lie in a firmware file or on the wire. */
    static juce::uint32 calculateLittleEndian (const void* wordBytes, size_t numWords) noexcept;

    /** The bit-by-bit form; the fast forms must agree with it. */
    static juce::uint32 calculateBitwise (const juce::uint32* words, int numWords) noexcept;
};

} // namespace Quenrow
