/*
 * Captures the native dialog boxes of the calling thread as pictures with their screen positions.
 * captureNativeBoxes() has shownDialogs() repaint each box and return its rectangle, then copies
 * that part of the screen into an image. The pixels come from the screen and not from the window,
 * so whatever lies over a box is in its picture too. Only windows of the calling thread are found,
 * so the call belongs on the thread that shows the boxes.
 */
#include "../ScreenCapture.h"
#include <windows.h>
#include <vector>

namespace
{
    // The native boxes: this thread's visible dialog windows (class "#32770"), which are not
    // JUCE components. Each is painted now, so that a box that has just appeared is on screen whole.
    std::vector<RECT> shownDialogs()
    {
        // Collected first and painted afterwards, so that no window is repainted while the
        // enumeration is still running.
        std::vector<HWND> windows;

        EnumThreadWindows (GetCurrentThreadId(), [] (HWND window, LPARAM result) -> BOOL
        {
            wchar_t className[16] = {};
            GetClassNameW (window, className, 16);

            if (IsWindowVisible (window) && std::wcscmp (className, L"#32770") == 0)
                reinterpret_cast<std::vector<HWND>*> (result)->push_back (window);

            return TRUE;
        }, reinterpret_cast<LPARAM> (&windows));

        std::vector<RECT> dialogs;

        for (auto* window : windows)
        {
            RedrawWindow (window, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            RECT bounds {};

            // A window that is gone by now, or that has no area, is left out.
            if (GetWindowRect (window, &bounds) && ! IsRectEmpty (&bounds))
                dialogs.push_back (bounds);
        }

        GdiFlush();
        return dialogs;
    }

    juce::Rectangle<int> toJuce (const RECT& r)
    {
        // A RECT's right and bottom lie just outside it, so the differences are the full size: 10
        // to 110 gives 100.
        return { (int) r.left, (int) r.top, (int) (r.right - r.left), (int) (r.bottom - r.top) };
    }

    // What the screen shows in this rectangle, read through GDI.
    juce::Image readScreen (juce::Rectangle<int> area)
    {
        const int width = area.getWidth(), height = area.getHeight();
        HDC screen = GetDC (nullptr);
        HDC memory = CreateCompatibleDC (screen);
        BITMAPINFO info {};
        info.bmiHeader.biSize = sizeof (info.bmiHeader);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;   // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* pixels = nullptr;
        HBITMAP bitmap = CreateDIBSection (screen, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
        juce::Image picture;

        if (bitmap != nullptr && pixels != nullptr)
        {
            auto* previous = SelectObject (memory, bitmap);

            if (BitBlt (memory, 0, 0, width, height, screen, area.getX(), area.getY(), SRCCOPY | CAPTUREBLT))
            {
                // GDI may still hold the copy in its batch; the pixels are read directly below, so
                // it has to be finished first.
                GdiFlush();
                picture = juce::Image (juce::Image::RGB, width, height, false);
                const juce::Image::BitmapData out (picture, juce::Image::BitmapData::writeOnly);
                const auto* bgrx = static_cast<const juce::uint8*> (pixels);

                // At 32 bits per pixel a row has no padding, so one pointer runs on through all
                // the rows.
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x, bgrx += 4)
                        out.setPixelColour (x, y, juce::Colour (bgrx[2], bgrx[1], bgrx[0]));
            }

            // A bitmap cannot be deleted while it is selected into a device context.
            SelectObject (memory, previous);
            DeleteObject (bitmap);
        }

        DeleteDC (memory);
        ReleaseDC (nullptr, screen);
        return picture;
    }
}

// The native boxes, which Windows draws, read from the screen once painted.
juce::Array<ScreenCapture::NativeBox> ScreenCapture::captureNativeBoxes()
{
    juce::Array<NativeBox> boxes;

    for (const auto& dialog : shownDialogs())
    {
        const auto bounds = toJuce (dialog);
        boxes.add ({ bounds, readScreen (bounds) });
    }

    return boxes;
}
