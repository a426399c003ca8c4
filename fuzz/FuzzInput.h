#pragma once

#include <cstddef>
#include <cstdint>

namespace QuenrowFuzz
{

/** Reads the fuzzer's bytes front to back; once they run out every read gives zeros. */
class FuzzInput
{
public:
    FuzzInput (const uint8_t* bytes, size_t numBytes) : data (bytes), size (numBytes) {}

    bool isExhausted() const noexcept   { return position >= size; }

    uint8_t byte() noexcept             { return position < size ? data[position++] : 0; }

    uint32_t word() noexcept
    {
        uint32_t w = 0;

        for (int i = 0; i < 4; ++i)
            w |= (uint32_t) byte() << (8 * i);

        return w;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

} // namespace QuenrowFuzz
