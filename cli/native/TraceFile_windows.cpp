#include "../TraceFile.h"
#include <windows.h>

std::unique_ptr<TraceFile> TraceFile::open (const juce::File& file, juce::String& why)
{
    // CreateFileW does not wait on a pipe (a busy one fails with ERROR_PIPE_BUSY); what it opens
    // is kept only when it is a file on a disk, not a console (CON), NUL, a pipe or a port.
    const auto h = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (h == INVALID_HANDLE_VALUE)
    {
        why = "cannot open it (Windows error " + juce::String ((int) GetLastError()) + ")";
        return nullptr;
    }

    if (GetFileType (h) != FILE_TYPE_DISK)
    {
        why = "not a regular file";
        CloseHandle (h);
        return nullptr;
    }

    if (SetFilePointer (h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || ! SetEndOfFile (h))
    {
        why = "cannot empty it (Windows error " + juce::String ((int) GetLastError()) + ")";
        CloseHandle (h);
        return nullptr;
    }

    return std::unique_ptr<TraceFile> (new TraceFile ((juce::pointer_sized_int) h));
}

TraceFile::~TraceFile()
{
    CloseHandle ((HANDLE) handle);
}

bool TraceFile::write (const char* data, size_t numBytes)
{
    while (! failed && numBytes > 0)
    {
        DWORD written = 0;
        const auto chunk = (DWORD) juce::jmin (numBytes, (size_t) 1 << 20);

        if (! WriteFile ((HANDLE) handle, data, chunk, &written, nullptr) || written == 0)
        {
            failed = true;
            break;
        }

        data += written;
        numBytes -= written;
    }

    return ! failed;
}
