#pragma once

#include <juce_core/juce_core.h>
#include <memory>

/**
    The file a support trace goes to, named by the user and so hostile input: only a regular file
    is written (a named pipe with no reader, a device or a socket could block or never end). The
    kind is checked on the opened file itself, so a name swapped in between cannot change it.
    Created when missing, emptied when it exists. Per OS in native/TraceFile_<os>.cpp.

    Unbuffered: what was written is in the file even when the program ends at once after a second
    Ctrl-C. One writer at a time (TraceSink holds the lock).
*/
class TraceFile
{
public:
    /** Nothing, with why set, when the file cannot be opened or is not a regular file. */
    static std::unique_ptr<TraceFile> open (const juce::File& file, juce::String& why);

    ~TraceFile();

    /** False once a write has failed (a full disk): later writes are not tried. */
    bool write (const char* data, size_t numBytes);

private:
    explicit TraceFile (juce::pointer_sized_int systemHandle) : handle (systemHandle) {}

    juce::pointer_sized_int handle;
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE (TraceFile)
};
