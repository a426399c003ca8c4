#include "../ScreenCapture.h"
#include <windows.h>

namespace
{
    // The area on screen that this thread's visible top-level windows cover: the JUCE windows
    // and the native boxes, which the message thread owns too.
    RECT areaOfThreadWindows()
    {
        RECT area {};

        EnumThreadWindows (GetCurrentThreadId(), [] (HWND window, LPARAM result) -> BOOL
        {
            RECT bounds {};

            if (IsWindowVisible (window) && GetWindowRect (window, &bounds) && ! IsRectEmpty (&bounds))
            {
                auto* total = reinterpret_cast<RECT*> (result);

                if (IsRectEmpty (total))
                    *total = bounds;
                else
                    UnionRect (total, total, &bounds);
            }

            return TRUE;
        }, reinterpret_cast<LPARAM> (&area));

        return area;
    }
}

juce::Image ScreenCapture::captureWindows()
{
    auto area = areaOfThreadWindows();

    if (IsRectEmpty (&area))
        return {};

    InflateRect (&area, 16, 16);
    const int width = area.right - area.left, height = area.bottom - area.top;

    // Reads the screen, windows of other programs in front of ours included, as the user sees it.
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
        const bool copied = BitBlt (memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY | CAPTUREBLT) != 0;
        GdiFlush();

        if (copied)
        {
            picture = juce::Image (juce::Image::RGB, width, height, false);
            const juce::Image::BitmapData out (picture, juce::Image::BitmapData::writeOnly);
            const auto* rows = static_cast<const juce::uint8*> (pixels);

            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                {
                    const auto* bgrx = rows + (size_t) (y * width + x) * 4;
                    out.setPixelColour (x, y, juce::Colour (bgrx[2], bgrx[1], bgrx[0]));
                }
        }

        SelectObject (memory, previous);
    }

    if (bitmap != nullptr)
        DeleteObject (bitmap);

    DeleteDC (memory);
    ReleaseDC (nullptr, screen);
    return picture;
}
