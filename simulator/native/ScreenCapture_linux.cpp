#include "../ScreenCapture.h"

// On Linux every window this process shows, the native boxes included, is a JUCE component.
juce::Array<ScreenCapture::NativeBox> ScreenCapture::captureNativeBoxes()
{
    return {};
}
