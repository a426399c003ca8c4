#pragma once

#include <juce_core/juce_core.h>

namespace QuenrowBench
{

/**
    Starts an application as a child process on the current X display and watches the root
    window for its top-level window being mapped: the start time is from the fork to that
    map, and the idle peak memory is the child's VmHWM a given time after it.
*/
class WindowProbe
{
public:
    struct Launch
    {
        bool shown = false;
        double startSeconds = 0;
        double peakMiB = 0;
        bool libcurlMapped = false;     // libcurl was in the process's address space at that time
        juce::String problem;
    };

    WindowProbe();
    ~WindowProbe();

    bool isReady() const    { return display != nullptr; }

    /** Runs `executable` (with `preload` in LD_PRELOAD when not empty) until its window
        titled `windowTitle` has shown for `idleSeconds`, then ends it. */
    Launch launch (const juce::String& executable, const juce::String& windowTitle,
                   double idleSeconds, const juce::String& preload = {});

private:
    void* display = nullptr;

    JUCE_DECLARE_NON_COPYABLE (WindowProbe)
};

} // namespace QuenrowBench
