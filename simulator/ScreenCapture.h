#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    Pictures of what the user sees: every visible top-level window of this process, at its
    place on the screen in stacking order, cropped to the area they cover. Each OS has its own
    capture (native/ScreenCapture_<os>.cpp): on Linux each window is drawn from its JUCE
    snapshot (works on a bare X server without a window manager); on Windows the screen is
    read, as the native boxes there are not JUCE components. Message thread only.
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
