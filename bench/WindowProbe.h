#pragma once

#include <juce_core/juce_core.h>

namespace QuenrowBench
{

/**
    Starts an application as a child process on the current X display and watches the root
    window for its top-level window being mapped: the start time is from the fork to that
    map, and the idle memory is the child's proportional set size (PSS: private pages plus its
    share of pages it shares with other processes, such as the libraries' code) a given time
    after it, with its resident set beside it.
*/
class WindowProbe
{
public:
    struct Launch
    {
        bool shown = false;
        double startSeconds = 0;
        double pssMiB = 0;
        double residentMiB = 0;
        juce::String problem;
    };

    WindowProbe();
    ~WindowProbe();

    bool isReady() const    { return display != nullptr; }

    /** Runs `executable` until its window titled `windowTitle` has shown for `idleSeconds`, then ends it. */
    Launch launch (const juce::String& executable, const juce::String& windowTitle, double idleSeconds);

private:
    void* display = nullptr;

    JUCE_DECLARE_NON_COPYABLE (WindowProbe)
};

} // namespace QuenrowBench
