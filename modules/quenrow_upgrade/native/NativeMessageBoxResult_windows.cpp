#include "../NativeDesktopServices.h"

namespace Quenrow
{

// On Windows JUCE's native box is a task dialog whose buttons carry the IDs 0, 1, 2 in the
// order given, and it reports the ID of the button pressed. With three buttons the last one's
// ID is IDCANCEL (2), so Escape and the close box press it, as on Linux.
int NativeDesktopServices::buttonIndexFromResult (int numButtons, int result) noexcept
{
    return result >= 0 && result < numButtons ? result : juce::jmax (0, numButtons - 1);
}

} // namespace Quenrow
