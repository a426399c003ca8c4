/*
 * Reads a whole disk file of at most maxBytes into memory through one handle, checking type and
 * size before reading. Failures after the open run on to the shared cleanup, which closes the
 * handle and empties data; why then holds the reason.
 */
#include "../RegularFile.h"
#include <windows.h>

namespace Quenrow
{

namespace
{
    juce::String describeLastError()
    {
        // Fetched first, since later calls may replace the thread's last error.
        const auto code = GetLastError();
        wchar_t* text = nullptr;
        FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                        nullptr, code, 0, reinterpret_cast<wchar_t*> (&text), 0, nullptr);
        const auto message = text != nullptr ? juce::String (text).trim() : "error " + juce::String ((int) code);
        // FormatMessageW allocated the text, so it is freed here; LocalFree accepts the null left
        // when no message was found.
        LocalFree (text);
        return message;
    }
}

bool RegularFile::read (const juce::File& file, size_t maxBytes, juce::MemoryBlock& data, juce::String& why)
{
    data.reset();

    const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (handle == INVALID_HANDLE_VALUE)
    {
        why = describeLastError();
        return false;
    }

    // A disk file only: not a pipe, a console or a device.
    BY_HANDLE_FILE_INFORMATION info {};
    bool ok = GetFileType (handle) == FILE_TYPE_DISK && GetFileInformationByHandle (handle, &info) != 0
                && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;

    if (! ok)
        why = "not a regular file";

    // The size comes in two 32-bit halves: high 1 and low 0 mean 4294967296 bytes.
    if (ok && ((((juce::uint64) info.nFileSizeHigh) << 32) | info.nFileSizeLow) > maxBytes)
    {
        why = "file longer than " + juce::String ((juce::int64) maxBytes) + " bytes";
        ok = false;
    }

    // One byte more than allowed tells a file that grew meanwhile.
    if (ok)
    {
        data.setSize (maxBytes + 1, false);
        size_t got = 0;

        while (got < data.getSize())
        {
            DWORD n = 0;
            // ReadFile takes a 32-bit count, so each call asks for at most 1 MiB and the loop goes
            // on from got.
            const auto chunk = (DWORD) juce::jmin ((size_t) 1 << 20, data.getSize() - got);

            if (! ReadFile (handle, static_cast<char*> (data.getData()) + got, chunk, &n, nullptr))
            {
                why = describeLastError();
                ok = false;
                break;
            }

            // Success with no bytes is the end of the file.
            if (n == 0)
                break;

            got += n;
        }

        if (ok && got > maxBytes)
        {
            why = "file longer than " + juce::String ((juce::int64) maxBytes) + " bytes";
            ok = false;
        }

        data.setSize (ok ? got : 0);
    }

    CloseHandle (handle);

    if (! ok)
        data.reset();

    return ok;
}

} // namespace Quenrow
