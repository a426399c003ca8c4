#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    Pictures of what the user sees: every visible top-level window of this process, at its
    place on the screen in stacking order, cropped to the area they cover. Each OS has its own
    capture (native/ScreenCapture_<os>.cpp): each JUCE window is drawn from its snapshot (works
    on a bare X server without a window manager); on Windows the native boxes, which are not
    JUCE components, are read from the screen. Message thread only.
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
};
