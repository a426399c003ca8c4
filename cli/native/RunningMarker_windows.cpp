#include "../RunningMarker.h"
#include <windows.h>

// Not owned (FALSE): a second copy opens the same mutex rather than waiting for it. "Global\" so
// that a setup run by another user sees it; "Local\" where creating a global object is refused,
// the same fallback as JUCE's own lock, which the setup program tries in the same order.
RunningMarker::RunningMarker()
{
    const juce::String markerName (name);
    handle = CreateMutexW (nullptr, FALSE, ("Global\\" + markerName).toWideCharPointer());

    if (handle == nullptr)
        handle = CreateMutexW (nullptr, FALSE, ("Local\\" + markerName).toWideCharPointer());
}

RunningMarker::~RunningMarker()
{
    if (handle != nullptr)
        CloseHandle (handle);
}
