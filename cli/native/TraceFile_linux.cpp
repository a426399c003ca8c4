/*
 * Opens a regular file for writing, emptied, and hands its descriptor to a TraceFile, which writes
 * until the first failure and closes it when destroyed.
 */
#include "../TraceFile.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<TraceFile> TraceFile::open (const juce::File& file, juce::String& why)
{
    // Non-blocking, so that a named pipe with no reader fails at once (ENXIO) rather than waits.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);

    if (fd < 0)
    {
        why = errno == ENXIO ? juce::String ("not a regular file") : juce::String (std::strerror (errno));
        return nullptr;
    }

    struct stat info {};

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        why = "not a regular file";
        ::close (fd);
        return nullptr;
    }

    const int flags = ::fcntl (fd, F_GETFL);

    // Emptied only now, not by O_TRUNC at the open, so that the regular-file check comes first;
    // writes may block from here on.
    if (flags < 0 || ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate (fd, 0) != 0)
    {
        // Taken before close, which may change errno.
        why = std::strerror (errno);
        ::close (fd);
        return nullptr;
    }

    return std::unique_ptr<TraceFile> (new TraceFile ((juce::pointer_sized_int) fd));
}

TraceFile::~TraceFile()
{
    ::close ((int) handle);
}

bool TraceFile::write (const char* data, size_t numBytes)
{
    while (! failed && numBytes > 0)
    {
        const auto n = ::write ((int) handle, data, numBytes);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
        {
            // Later calls then return false without writing, so no data follows a gap.
            failed = true;
            break;
        }

        // A write may take less than asked: 60 of 100 bytes leaves 40 for the next turn.
        data += n;
        numBytes -= (size_t) n;
    }

    return ! failed;
}
