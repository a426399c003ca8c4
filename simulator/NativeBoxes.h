#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The native message box on screen, found and pressed as a user would. Each OS shows JUCE's
    native boxes its own way (native/NativeBoxes_<os>.cpp): Linux as a JUCE AlertWindow in this
    process, Windows as a task dialog with a modal loop of its own, during which JUCE's timers
    still run. Message thread only.
*/
class NativeBoxes
{
public:
    /** The title of the topmost box of this process, or empty when none is on screen. */
    static juce::String getShownTitle();

    /** Presses the shown box's button given at this position (0, 1, 2) with this text; the box
        closes and its callback runs later on the message thread. False when there is no such button. */
    static bool press (int buttonIndex, const juce::String& buttonText);
};
