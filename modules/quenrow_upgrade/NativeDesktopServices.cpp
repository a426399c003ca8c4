#include "NativeDesktopServices.h"

namespace Quenrow
{

void NativeDesktopServices::showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> handler)
{
    if (handler == nullptr)
    {
        juce::NativeMessageBox::showAsync (options, static_cast<juce::ModalComponentManager::Callback*> (nullptr));
        return;
    }

    const int numButtons = options.getNumButtons();

    // Called on the message thread when the box is dismissed.
    juce::NativeMessageBox::showAsync (options, [numButtons, handler = std::move (handler)] (int result)
    {
        handler (buttonIndexFromResult (numButtons, result));
    });
}

bool NativeDesktopServices::openWebPage (const juce::URL& url)
{
    return url.launchInDefaultBrowser();
}

int NativeDesktopServices::buttonIndexFromResult (int numButtons, int result) noexcept
{
    if (numButtons == 2)
        return result == 1 ? 0 : 1;

    if (numButtons == 3)
        return result == 0 ? 2 : result - 1;

    return 0;
}

} // namespace Quenrow
