#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The application's icon (the 64 px rendering of the packaged vector icon), for the window
    manager's task bar and window switcher. */
juce::Image loadAppIcon();
