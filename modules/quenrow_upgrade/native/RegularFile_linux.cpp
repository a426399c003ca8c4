/*
 * Reads a whole regular file of at most maxBytes into memory through one descriptor: open, check
 * type and size, read, close. On failure data ends up empty and why holds the reason.
 */
#include "../RegularFile.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quenrow
{

bool RegularFile::read (const juce::File& file, size_t maxBytes, juce::MemoryBlock& data, juce::String& why)
{
    data.reset();

    // Non-blocking, so that opening a named pipe with no writer returns at once.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

    if (fd < 0)
    {
        why = std::strerror (errno);
        return false;
    }

    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the one read even if the name
    // is replaced meanwhile.
    bool ok = ::fstat (fd, &info) == 0;

    if (! ok)
        why = std::strerror (errno);
    else if (! S_ISREG (info.st_mode))
        why = "not a regular file";
    else if ((juce::uint64) info.st_size > maxBytes)
        why = "file longer than " + juce::String ((juce::int64) maxBytes) + " bytes";

    ok = ok && why.isEmpty();

    // One byte more than allowed tells a file that grew meanwhile.
    if (ok)
    {
        data.setSize (maxBytes + 1, false);
        size_t got = 0;

        while (got < data.getSize())
        {
            const auto n = ::read (fd, static_cast<char*> (data.getData()) + got, data.getSize() - got);

            // A signal interrupted the read before any byte arrived; got is unchanged, so the same
            // read is repeated.
            if (n < 0 && errno == EINTR)
                continue;

            if (n < 0)
            {
                why = std::strerror (errno);
                ok = false;
                break;
            }

            if (n == 0)
                break;

            got += (size_t) n;
        }

        // With maxBytes 100 the buffer holds 101: got 100 passes, got 101 is refused.
        if (ok && got > maxBytes)
        {
            why = "file longer than " + juce::String ((juce::int64) maxBytes) + " bytes";
            ok = false;
        }

        data.setSize (ok ? got : 0);
    }

    ::close (fd);

    if (! ok)
        data.reset();

    return ok;
}

} // namespace Quenrow
