// Drives the installed product as a user would, from outside its process, and exits 0 only when:
// its main window "Quenrow Firmware Update" shows a 330x170 client area, "Check for updates..."
// with no device connected brings up the box "No device connected", closing that box and
// pressing "Close" ends the program, and the program's exit code is 0.
//
//   quenrow_product_probe.exe <program.exe> <folder for screenshots>
//
// Single steps for the setup program's tests, on any process's windows; each exits 0 when done:
//
//   quenrow_product_probe.exe wait-window <title> <ms>        a visible window with this title
//   quenrow_product_probe.exe close-window <title> <ms>       ... asked to close (WM_CLOSE); it is gone
//   quenrow_product_probe.exe wait-box <text> <ms>            a dialog showing this text: prints its texts
//   quenrow_product_probe.exe press-box <text> <button id>    presses a button of that dialog
//   quenrow_product_probe.exe press-window <title> <button id> <ms>   presses an enabled button of a dialog
//                                                             whose title begins so
//
// Windows are found by title and owning process; clicks are mouse messages posted to the window
// at a button's place, so that no window manager or input focus is involved.
#include <windows.h>
#include <commctrl.h>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace
{
    // The client area only, as run() reads it with GetClientRect; title bar and borders do not
    // count.
    constexpr int expectedWidth = 330, expectedHeight = 170;

    // MainComponent's layout: both buttons 180 x 40 at x 75; "Check for updates..." at y 35, "Close" at y 95.
    constexpr POINT checkButtonCentre { 75 + 90, 35 + 20 };
    // Client coordinates, as click() posts them: x is 75 + 180 / 2 = 165 and y is 95 + 40 / 2 =
    // 115. Both centres are tied to the layout by hand, so moving a button there means changing
    // them here, or the click lands elsewhere.
    constexpr POINT closeButtonCentre { 75 + 90, 95 + 20 };

    // What findWindow() looks for and where its callback leaves the answer. A pointer to it
    // travels through EnumWindows as the LPARAM, because a lambda used as a C callback cannot
    // capture anything.
    struct Search
    {
        DWORD processId;            // 0: any
        const wchar_t* title;
        const wchar_t* className;   // nullptr: any
        HWND found;
    };

    // Text beyond 511 characters is cut off, and a failed call leaves the zeroed buffer, so the
    // result is then empty. For another process's window Windows hands back the stored caption
    // without sending it a message, so a hung program cannot block the probe here.
    std::wstring textOf (HWND window)
    {
        wchar_t text[512] = {};
        GetWindowTextW (window, text, 512);
        return text;
    }

    std::wstring classOf (HWND window)
    {
        wchar_t name[128] = {};
        GetClassNameW (window, name, 128);
        return name;
    }

    // Looks once through the top-level windows and returns the first visible one whose title is
    // exactly this, or nullptr. Callers that have to wait go through waitForWindow().
    HWND findWindow (DWORD processId, const wchar_t* title, const wchar_t* className)
    {
        Search search { processId, title, className, nullptr };

        EnumWindows ([] (HWND window, LPARAM data) -> BOOL
        {
            auto& s = *reinterpret_cast<Search*> (data);
            DWORD owner = 0;
            GetWindowThreadProcessId (window, &owner);

            if ((s.processId == 0 || owner == s.processId) && IsWindowVisible (window) && textOf (window) == s.title
                && (s.className == nullptr || classOf (window) == s.className))
            {
                s.found = window;
                // FALSE ends the enumeration, so a later window with the same title cannot replace
                // this one.
                return FALSE;
            }

            return TRUE;
        }, reinterpret_cast<LPARAM> (&search));

        return search.found;
    }

    // Polls findWindow() about every 50 ms. The search comes before the time check, so even a
    // timeout of 0 looks once.
    HWND waitForWindow (DWORD processId, const wchar_t* title, const wchar_t* className, DWORD timeoutMs)
    {
        const auto start = GetTickCount();

        for (;;)
        {
            if (auto* window = findWindow (processId, title, className))
                return window;

            // Unsigned subtraction stays right when the tick count wraps to 0: from 0xFFFFFFF0 to
            // 0x00000010 gives 0x20, that is 32 ms.
            if (GetTickCount() - start > timeoutMs)
                return nullptr;

            Sleep (50);
        }
    }

    // Hidden counts as gone, just like destroyed: a window that is kept but no longer shown also
    // ends the wait.
    bool waitUntilGone (HWND window, DWORD timeoutMs)
    {
        const auto start = GetTickCount();

        while (IsWindow (window) && IsWindowVisible (window))
        {
            if (GetTickCount() - start > timeoutMs)
                return false;

            Sleep (50);
        }

        return true;
    }

    // Takes client coordinates. The messages are posted, not sent, so this returns without waiting
    // for the window to handle them; a press that opens a modal box would otherwise hold the probe
    // up. The move comes first so that the window can notice the pointer over the button before
    // the press.
    void click (HWND window, POINT at)
    {
        const auto position = MAKELPARAM (at.x, at.y);
        PostMessageW (window, WM_MOUSEMOVE, 0, position);
        Sleep (100);
        PostMessageW (window, WM_LBUTTONDOWN, MK_LBUTTON, position);
        Sleep (100);
        PostMessageW (window, WM_LBUTTONUP, 0, position);
    }

    // The window as it is on screen, as a 24-bit BMP.
    bool saveScreenshot (HWND window, const std::wstring& file)
    {
        RECT r {};

        if (! GetWindowRect (window, &r))
            return false;

        const int width = r.right - r.left, height = r.bottom - r.top;
        HDC screen = GetDC (nullptr);
        HDC memory = CreateCompatibleDC (screen);
        HBITMAP bitmap = CreateCompatibleBitmap (screen, width, height);
        auto* previous = SelectObject (memory, bitmap);
        // Copies from the screen and not from the window, so anything lying over that rectangle is
        // in the picture too.
        BitBlt (memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
        // GetDIBits below requires that the bitmap is not selected into a device context, so the
        // old one goes back first.
        SelectObject (memory, previous);

        BITMAPINFOHEADER header {};
        header.biSize = sizeof (header);
        header.biWidth = width;
        // A positive height means rows from bottom to top, the usual order in a BMP file;
        // GetDIBits fills the buffer that way.
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biCompression = BI_RGB;
        // BMP rows are padded to a multiple of 4 bytes. For a width of 330: 990 + 3 = 993, divided
        // by 4 is 248, times 4 is 992 bytes.
        const int rowBytes = ((width * 3 + 3) / 4) * 4;
        std::vector<unsigned char> pixels ((size_t) (rowBytes * height));
        GetDIBits (memory, bitmap, 0, (UINT) height, pixels.data(), reinterpret_cast<BITMAPINFO*> (&header), DIB_RGB_COLORS);

        DeleteObject (bitmap);
        DeleteDC (memory);
        ReleaseDC (nullptr, screen);

        BITMAPFILEHEADER fileHeader {};
        fileHeader.bfType = 0x4D42;   // "BM"
        // 24-bit pixels need no colour table, so they follow the two headers directly, at 14 + 40
        // = 54 bytes.
        fileHeader.bfOffBits = sizeof (fileHeader) + sizeof (header);
        fileHeader.bfSize = fileHeader.bfOffBits + (DWORD) pixels.size();

        // The GDI objects are already released here, so the early return below leaves none behind.
        auto* out = _wfopen (file.c_str(), L"wb");

        if (out == nullptr)
            return false;

        std::fwrite (&fileHeader, sizeof (fileHeader), 1, out);
        std::fwrite (&header, sizeof (header), 1, out);
        std::fwrite (pixels.data(), 1, pixels.size(), out);
        std::fclose (out);
        return true;
    }

    // EnumChildWindows also descends into children of children, so nested controls are listed as
    // well; those without text are left out.
    void printChildTexts (HWND window)
    {
        EnumChildWindows (window, [] (HWND child, LPARAM) -> BOOL
        {
            const auto text = textOf (child);

            if (! text.empty())
                std::wprintf (L"    %ls: \"%ls\"\n", classOf (child).c_str(), text.c_str());

            return TRUE;
        }, 0);
    }

    // Looks for the fragment anywhere within a single child's text; a phrase split over two
    // controls is not found.
    bool showsText (HWND window, const std::wstring& fragment)
    {
        std::pair<const std::wstring*, bool> search { &fragment, false };

        EnumChildWindows (window, [] (HWND child, LPARAM data) -> BOOL
        {
            auto& s = *reinterpret_cast<std::pair<const std::wstring*, bool>*> (data);
            // Overwritten for each child, which works only because the enumeration stops at the
            // first hit.
            s.second = textOf (child).find (*s.first) != std::wstring::npos;
            return ! s.second;
        }, reinterpret_cast<LPARAM> (&search));

        return search.second;
    }

    /** A visible dialog (#32770) of any process that shows this text in one of its children. */
    HWND waitForBox (const std::wstring& fragment, DWORD timeoutMs)
    {
        const auto start = GetTickCount();

        for (;;)
        {
            // Made anew on each pass, so the callback starts with no window found.
            std::pair<const std::wstring*, HWND> search { &fragment, nullptr };

            EnumWindows ([] (HWND window, LPARAM data) -> BOOL
            {
                auto& s = *reinterpret_cast<std::pair<const std::wstring*, HWND>*> (data);

                // The class is tested before showsText(), so that children are enumerated for
                // dialogs only.
                if (IsWindowVisible (window) && classOf (window) == L"#32770" && showsText (window, *s.first))
                    s.second = window;

                return s.second == nullptr;
            }, reinterpret_cast<LPARAM> (&search));

            // One exit for both cases: the dialog if there is one, otherwise nullptr once the time
            // is up.
            if (search.second != nullptr || GetTickCount() - start > timeoutMs)
                return search.second;

            Sleep (50);
        }
    }

    // For a step that failed: what is on screen.
    void printVisibleWindows()
    {
        std::wprintf (L"visible windows:\n");

        EnumWindows ([] (HWND window, LPARAM) -> BOOL
        {
            if (IsWindowVisible (window))
            {
                DWORD owner = 0;
                GetWindowThreadProcessId (window, &owner);
                std::wprintf (L"  \"%ls\" (%ls, process %lu)\n", textOf (window).c_str(), classOf (window).c_str(), owner);
                printChildTexts (window);
            }

            return TRUE;
        }, 0);
    }

    /** A visible dialog of any process whose title begins with this (NSIS's end with a space). */
    HWND findDialogTitled (const std::wstring& titleStart)
    {
        // Looks once without waiting; step() does the polling for press-window.
        std::pair<const std::wstring*, HWND> search { &titleStart, nullptr };

        EnumWindows ([] (HWND window, LPARAM data) -> BOOL
        {
            auto& s = *reinterpret_cast<std::pair<const std::wstring*, HWND>*> (data);

            // rfind with position 0 can match only at the very start, so this is a prefix test:
            // "Setup" matches "Setup " but not "My Setup".
            if (IsWindowVisible (window) && classOf (window) == L"#32770" && textOf (window).rfind (*s.first, 0) == 0)
                s.second = window;

            return s.second == nullptr;
        }, reinterpret_cast<LPARAM> (&search));

        return search.second;
    }

    // Posts the notification a button sends its parent when clicked: the id in the low word,
    // BN_CLICKED in the high word and the button's handle as LPARAM. The dialog acts on it later,
    // so callers must wait if they need the effect.
    void pressButton (HWND dialog, int id)
    {
        PostMessageW (dialog, WM_COMMAND, MAKEWPARAM (id, BN_CLICKED), reinterpret_cast<LPARAM> (GetDlgItem (dialog, id)));
    }

    // Carries out one verb and returns the exit code: 0 done, 1 failed, 2 unknown verb. The
    // meaning of number depends on the verb: a time for wait-window, close-window and wait-box, a
    // button id for press-box and press-window.
    int step (const std::wstring& verb, const std::wstring& what, const std::wstring& number, const std::wstring& timeout)
    {
        // The last argument given is read as the time: "wait-window T 5000" yields 5000, and
        // "press-window T 1 30000" yields 30000 with 1 as the button id.
        const auto ms = (DWORD) std::wcstoul ((timeout.empty() ? number : timeout).c_str(), nullptr, 10);

        if (verb == L"wait-window" || verb == L"close-window")
        {
            auto* window = waitForWindow (0, what.c_str(), nullptr, ms);

            if (window == nullptr)
            {
                std::wprintf (L"FAILED: no window \"%ls\"\n", what.c_str());
                printVisibleWindows();
                return 1;
            }

            if (verb == L"wait-window")
                return 0;

            PostMessageW (window, WM_CLOSE, 0, 0);
            // The time starts again here, so close-window can take up to about twice the given
            // value.
            return waitUntilGone (window, ms) ? 0 : (std::wprintf (L"FAILED: \"%ls\" stayed open\n", what.c_str()), 1);
        }

        if (verb == L"wait-box" || verb == L"press-box")
        {
            // press-box has no time argument: with button id 6, ms would be 6, hence the fixed
            // 5000.
            auto* box = waitForBox (what, verb == L"wait-box" ? ms : 5000);

            if (box == nullptr)
            {
                std::wprintf (L"FAILED: no dialog showing \"%ls\"\n", what.c_str());
                printVisibleWindows();
                return 1;
            }

            if (verb == L"wait-box")
            {
                std::wprintf (L"dialog \"%ls\"\n", textOf (box).c_str());
                printChildTexts (box);
                return 0;
            }

            pressButton (box, std::stoi (number));
            return waitUntilGone (box, 10000) ? 0 : (std::wprintf (L"FAILED: the dialog stayed open\n"), 1);
        }

        if (verb == L"press-window")
        {
            const auto id = std::stoi (number);
            const auto start = GetTickCount();

            for (;;)
            {
                // Window and button are looked up again on each pass, so a button that appears or
                // becomes enabled only later is still caught.
                auto* window = findDialogTitled (what);
                auto* button = window != nullptr ? GetDlgItem (window, id) : nullptr;

                if (button != nullptr && IsWindowEnabled (button) && IsWindowVisible (button))
                {
                    std::wprintf (L"pressing \"%ls\" of \"%ls\"\n", textOf (button).c_str(), what.c_str());
                    // Unlike press-box, this does not wait for the window to go, since a dialog
                    // may stay open after a press.
                    pressButton (window, id);
                    return 0;
                }

                if (GetTickCount() - start > ms)
                {
                    std::wprintf (L"FAILED: no enabled button %d in \"%ls\"\n", id, what.c_str());
                    printVisibleWindows();
                    return 1;
                }

                Sleep (50);
            }
        }

        std::wprintf (L"unknown step %ls\n", verb.c_str());
        return 2;
    }

    // Owns the started program for one run: run() starts it and walks through the steps, and the
    // destructor cleans up however run() ended.
    class Probe
    {
    public:
        Probe (std::wstring programPath, std::wstring screenshotFolder)
            : program (std::move (programPath)), folder (std::move (screenshotFolder))
        {
        }

        ~Probe()
        {
            if (process.hProcess != nullptr)
            {
                // A wait of 0 ms only asks whether the process still runs. It does after a step
                // that failed midway, and is then ended so that it does not outlive the probe.
                if (WaitForSingleObject (process.hProcess, 0) == WAIT_TIMEOUT)
                    TerminateProcess (process.hProcess, 99);

                CloseHandle (process.hThread);
                CloseHandle (process.hProcess);
            }
        }

        int run()
        {
            STARTUPINFOW startup {};
            startup.cb = sizeof (startup);
            // The quotes keep a path with spaces together as one argument. It is a string of its
            // own because CreateProcessW may write into the command line buffer.
            std::wstring commandLine = L"\"" + program + L"\"";

            if (! CreateProcessW (program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
                return fail (L"the program could not be started");

            std::wprintf (L"started %ls\n", program.c_str());

            // Searching by process id keeps a window of the same title in another process from
            // being taken for this one.
            auto* mainWindow = waitForWindow (process.dwProcessId, L"Quenrow Firmware Update", nullptr, 60000);

            if (mainWindow == nullptr)
                return fail (L"no window \"Quenrow Firmware Update\" within 60 s");

            RECT client {};
            GetClientRect (mainWindow, &client);
            std::wprintf (L"main window \"Quenrow Firmware Update\" (%ls), client area %ld x %ld\n",
                          classOf (mainWindow).c_str(), client.right - client.left, client.bottom - client.top);

            if (client.right - client.left != expectedWidth || client.bottom - client.top != expectedHeight)
                return fail (L"the main window's client area is not 330 x 170");

            Sleep (500);   // let it paint
            screenshot (mainWindow, L"01-main-window.bmp");

            std::wprintf (L"pressing \"Check for updates...\"\n");
            click (mainWindow, checkButtonCentre);

            auto* box = waitForWindow (process.dwProcessId, L"No device connected", L"#32770", 30000);

            if (box == nullptr)
                return fail (L"no box \"No device connected\" within 30 s");

            std::wprintf (L"box \"No device connected\"\n");
            printChildTexts (box);
            Sleep (300);
            screenshot (box, L"02-no-device-connected.bmp");

            // Its one button, number 0 for JUCE's task dialog.
            std::wprintf (L"pressing the box's button\n");
            PostMessageW (box, TDM_CLICK_BUTTON, 0, 0);

            // "Close" is pressed only after the box has gone, so that the program's end is tested
            // with no dialog open.
            if (! waitUntilGone (box, 10000))
                return fail (L"the box stayed open");

            Sleep (300);
            std::wprintf (L"pressing \"Close\"\n");
            click (mainWindow, closeButtonCentre);

            if (WaitForSingleObject (process.hProcess, 20000) != WAIT_OBJECT_0)
                return fail (L"the program did not end within 20 s of \"Close\"");

            // Starts at 1 so that a failed query counts as a failure. The wait above must come
            // first: for a process still running, the query yields STILL_ACTIVE (259).
            DWORD exitCode = 1;
            GetExitCodeProcess (process.hProcess, &exitCode);
            std::wprintf (L"the program ended with exit code %lu\n", exitCode);
            return exitCode == 0 ? 0 : fail (L"the exit code is not 0");
        }

    private:
        int fail (const wchar_t* why)
        {
            std::wprintf (L"FAILED: %ls\n", why);
            return 1;
        }

        // A picture that cannot be saved is reported but does not fail the run.
        void screenshot (HWND window, const wchar_t* name)
        {
            const auto file = folder + L"\\" + name;
            std::wprintf (L"    screenshot: %ls%ls\n", file.c_str(), saveScreenshot (window, file) ? L"" : L" (could not be saved)");
        }

        std::wstring program, folder;
        // Zeroed, so that the destructor can tell from a null hProcess that nothing was started.
        PROCESS_INFORMATION process {};
    };
}

// The argument count picks the mode: three or more arguments run a single step, exactly two run
// the whole product probe, and anything else prints the usage and returns 2.
int wmain (int argc, wchar_t** argv)
{
    if (argc >= 4)
    {
        const int status = step (argv[1], argv[2], argv[3], argc > 4 ? argv[4] : L"");
        std::fflush (stdout);
        return status;
    }

    if (argc != 3)
    {
        std::wprintf (L"usage: quenrow_product_probe <program.exe> <screenshot folder>\n");
        return 2;
    }

    // The temporary Probe is destroyed at the end of this statement, so a program left running is
    // ended before the status is returned.
    const int status = Probe (argv[1], argv[2]).run();
    std::fflush (stdout);
    return status;
}
