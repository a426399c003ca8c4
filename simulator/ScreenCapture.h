#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    Pictures of what the user sees: every visible top-level window of this process, at its
    place on the screen in stacking order, cropped to the area they cover. Each JUCE window is
    drawn from its snapshot (works on a bare X server without a window manager); native boxes
    that are not JUCE components (Windows draws its own) are read from the screen by the OS's
    file, native/ScreenCapture_<os>.cpp, and put on top. Message thread only.
*/
class ScreenCapture
{
public:
    /** An empty image when no window is visible. */
    static juce::Image captureWindows();

    /** Writes captureWindows() as a PNG, creating the folder if needed. */
    static bool saveWindowsAsPNG (const juce::File& file);

    /** The modal dialog on top, if it is an alert window (message boxes and the progress window). */
    static juce::AlertWindow* findTopAlertWindow();

private:
    struct NativeBox
    {
        juce::Rectangle<int> screenBounds;
        juce::Image picture;
    };

    /** The visible native boxes of this process that are not JUCE components, as the screen
        shows them; one file per OS. */
    static juce::Array<NativeBox> captureNativeBoxes();
};
