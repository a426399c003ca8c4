#include "../NativeBoxes.h"
#include <windows.h>
#include <commctrl.h>

namespace
{
    // The visible dialog window (class "#32770") of the message thread, which shows the boxes.
    HWND findShownDialog()
    {
        HWND found = nullptr;

        EnumThreadWindows (GetCurrentThreadId(), [] (HWND window, LPARAM result) -> BOOL
        {
            wchar_t className[16] = {};
            GetClassNameW (window, className, 16);

            if (IsWindowVisible (window) && std::wcscmp (className, L"#32770") == 0)
            {
                *reinterpret_cast<HWND*> (result) = window;
                return FALSE;
            }

            return TRUE;
        }, reinterpret_cast<LPARAM> (&found));

        return found;
    }
}

juce::String NativeBoxes::getShownTitle()
{
    auto* dialog = findShownDialog();

    if (dialog == nullptr)
        return {};

    wchar_t title[256] = {};
    GetWindowTextW (dialog, title, 256);
    return juce::String (title);
}

// JUCE numbers the task dialog's buttons 0, 1, 2 in the order given; TDM_CLICK_BUTTON presses
// one by that number, as a click would. Posted, so that the dialog's own loop handles it.
bool NativeBoxes::press (int buttonIndex, const juce::String&)
{
    auto* dialog = findShownDialog();

    if (dialog == nullptr || buttonIndex < 0)
        return false;

    return PostMessageW (dialog, TDM_CLICK_BUTTON, static_cast<WPARAM> (buttonIndex), 0) != 0;
}
