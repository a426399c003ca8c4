#include "../NativeBoxes.h"
#include "../ScreenCapture.h"

// JUCE's native box on Linux is its own AlertWindow.
juce::String NativeBoxes::getShownTitle()
{
    if (auto* alert = ScreenCapture::findTopAlertWindow())
        return alert->getName();

    return {};
}

bool NativeBoxes::press (int, const juce::String& buttonText)
{
    auto* alert = ScreenCapture::findTopAlertWindow();

    if (alert == nullptr)
        return false;

    alert->triggerButtonClick (buttonText);
    return true;
}
