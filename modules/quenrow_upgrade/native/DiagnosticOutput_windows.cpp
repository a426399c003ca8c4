#include "../HttpClient.h"
#include <windows.h>
#include <mutex>

namespace Quenrow
{

namespace
{
    bool writeLine (HANDLE handle, const juce::String& line)
    {
        const auto text = line + "\r\n";
        DWORD written = 0;

        // A console takes UTF-16 as it is; a pipe or file gets UTF-8.
        if (GetFileType (handle) == FILE_TYPE_CHAR
            && WriteConsoleW (handle, text.toWideCharPointer(), (DWORD) text.length(), &written, nullptr))
            return true;

        const auto bytes = text.toStdString();
        return WriteFile (handle, bytes.data(), (DWORD) bytes.size(), &written, nullptr) && written == bytes.size();
    }
}

// A GUI program has no standard error of its own, unless whoever started it handed one over
// (a pipe, a file). Started from a console window, it may write into that console only while
// attached to it, and a process attached to a console is sent its Ctrl+C and its closing, which
// end the process: so the console is borrowed for this one line and given back at once, and an
// update running later cannot be ended from there. The debugger output (DebugView, a debugger,
// Wine's +seh channel) always gets the line.
void HttpClient::writeToDiagnosticOutput (const juce::String& line)
{
    // Console attachment is the process's, whichever thread writes.
    static std::mutex consoleLock;
    const std::lock_guard<std::mutex> guard (consoleLock);

    OutputDebugStringW ((line + "\n").toWideCharPointer());

    const auto standardError = GetStdHandle (STD_ERROR_HANDLE);

    if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE && writeLine (standardError, line))
        return;

    if (! AttachConsole (ATTACH_PARENT_PROCESS))
        return;   // no console above (started from the Start menu), or the parent has ended

    const auto console = CreateFileW (L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);

    if (console != INVALID_HANDLE_VALUE)
    {
        writeLine (console, line);
        CloseHandle (console);
    }

    FreeConsole();
}

} // namespace Quenrow
