// A GUI program, as the product is, that fetches the firmware list through the product's own
// network client with its default diagnostic output, and exits 0 once the download has failed:
// where its cause line shows depends on how it was started, which is what the test looks at.
//
//   quenrow_cause_probe.exe <server URL>              fetch from here
//   quenrow_cause_probe.exe --detached <server URL>   start the above with no console and no
//                                                     standard handles, as Windows starts a GUI
//                                                     program from a console window, and wait
#include <quenrow_upgrade/FirmwareDownloader.h>
#include <quenrow_upgrade/FirmwareList.h>
#include <windows.h>
#include <string>

namespace
{
    int fetchList (const wchar_t* serverURL)
    {
        Quenrow::HttpClient client;
        Quenrow::FirmwareDownloader record;
        const auto outcome = Quenrow::FirmwareList::download (client, juce::String (serverURL), Quenrow::DeviceID::TIKKA_II, record);
        return outcome == Quenrow::FirmwareList::Outcome::downloadFailed ? 0 : 1;
    }

    int startDetached (const wchar_t* serverURL)
    {
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW (nullptr, self, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring (self) + L"\" \"" + serverURL + L"\"";

        STARTUPINFOW startup {};
        startup.cb = sizeof (startup);
        startup.dwFlags = STARTF_USESTDHANDLES;   // all three null
        PROCESS_INFORMATION process {};

        if (! CreateProcessW (self, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup, &process))
            return 2;

        WaitForSingleObject (process.hProcess, 60000);
        DWORD exitCode = 3;
        GetExitCodeProcess (process.hProcess, &exitCode);
        CloseHandle (process.hThread);
        CloseHandle (process.hProcess);
        return (int) exitCode;
    }
}

int wmain (int argc, wchar_t** argv)
{
    if (argc == 3 && std::wstring (argv[1]) == L"--detached")
        return startDetached (argv[2]);

    return argc == 2 ? fetchList (argv[1]) : 2;
}
