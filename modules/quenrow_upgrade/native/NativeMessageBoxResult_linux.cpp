#include "../NativeDesktopServices.h"

namespace Quenrow
{

// On Linux JUCE's native box is its own AlertWindow, whose buttons return 1, 0 for two buttons
// and 1, 2, 0 for three (the last one is the "cancel" one, 0).
int NativeDesktopServices::buttonIndexFromResult (int numButtons, int result) noexcept
{
    if (numButtons == 2)
        return result == 1 ? 0 : 1;

    if (numButtons == 3)
        return result == 0 ? 2 : result - 1;

    return 0;
}

} // namespace Quenrow
