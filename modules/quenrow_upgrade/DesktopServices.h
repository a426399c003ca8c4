#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

namespace Quenrow
{

/**
    Message boxes and the web browser: the seam between the shell and the desktop.
    Button numbers follow the order the buttons were added to the options: 0, 1, 2.
*/
class DesktopServices
{
public:
    virtual ~DesktopServices() = default;

    /** Shows the box and returns at once. The handler, if any, is called on the message
        thread with the number of the pressed button. */
    virtual void showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> handler) = 0;

    virtual bool openWebPage (const juce::URL& url) = 0;
};

} // namespace Quenrow
