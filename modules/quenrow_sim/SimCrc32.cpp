#include "SimCrc32.h"

namespace QuenrowSim
{

uint32_t SimCrc32::ofWords (const uint32_t* words, size_t numWords)
{
    // Bytewise over the little-endian layout, as the device's firmware does it.
    uint32_t crc = 0xFFFFFFFFu;

    for (size_t i = 0; i < numWords; ++i)
    {
        for (int byteIndex = 0; byteIndex < 4; ++byteIndex)
        {
            crc ^= (words[i] >> (8 * byteIndex)) & 0xFFu;

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }

    return crc;
}

} // namespace QuenrowSim
