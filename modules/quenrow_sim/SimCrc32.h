#pragma once

#include <cstddef>
#include <cstdint>

namespace QuenrowSim
{

/**
    The bootloader's CRC over 32-bit words: reflected IEEE polynomial, register starts at
    all ones, each word's low byte first, no final inversion.
*/
class SimCrc32
{
public:
    static uint32_t ofWords (const uint32_t* words, size_t numWords);
};

} // namespace QuenrowSim
