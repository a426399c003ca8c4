#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    Reads a whole file that a user pointed at, as hostile input: only a regular file (a named
    pipe, a device or a socket could block or never end), at most maxBytes of it. The kind is
    checked on the opened file itself, so a name swapped in between cannot change it. Per OS in
    native/RegularFile_<os>.cpp.
*/
class RegularFile
{
public:
    /** True with the whole file in data; false with data empty and why set. */
    static bool read (const juce::File& file, size_t maxBytes, juce::MemoryBlock& data, juce::String& why);
};

} // namespace Quenrow
