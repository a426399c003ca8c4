#include "NativeDesktopServices.h"

namespace Quenrow
{

void NativeDesktopServices::showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> handler)
{
    const int numButtons = options.getNumButtons();

    // Always with a callback: without one, JUCE on Windows shows a plain box whose buttons are
    // "OK", "Yes" and "No" instead of the texts given. Called on the message thread when the box is dismissed.
    juce::NativeMessageBox::showAsync (options, [numButtons, handler = std::move (handler)] (int result)
    {
        if (handler != nullptr)
            handler (buttonIndexFromResult (numButtons, result));
    });
}

bool NativeDesktopServices::openWebPage (const juce::URL& url)
{
    return url.launchInDefaultBrowser();
}

} // namespace Quenrow
