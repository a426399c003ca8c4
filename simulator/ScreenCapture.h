#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    Pictures of what the user sees: every visible top-level window of this process, each
    drawn at its place on the screen in stacking order, cropped to the area they cover.
    Works on a bare X server without a window manager. Message thread only.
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
