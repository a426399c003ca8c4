#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    The CRC-32 the bootloader computes over flash pages: reflected IEEE polynomial,
    initial value 0xFFFFFFFF, one whole 32-bit word at a time (lowest byte first),
    no final XOR.
*/
class CRC32
{
public:
    static juce::uint32 calculate (const juce::Array<juce::uint32>& words) noexcept;
    static juce::uint32 calculate (const juce::uint32* words, int numWords) noexcept;

    /** The bit-by-bit form; the table-driven calculate() must agree with it. */
    static juce::uint32 calculateBitwise (const juce::uint32* words, int numWords) noexcept;
};

} // namespace Quenrow
