#pragma once

#include "FirmwareUpgrader.h"
#include "UpgradeProgressSink.h"
#include <juce_gui_basics/juce_gui_basics.h>

namespace Quenrow
{

/**
    The application's face of a running job: a modal window titled "Firmware update in
    progress" with a progress bar and a status line, no buttons (Escape does not close it),
    polled every 100 ms; once the worker's thread has ended it closes and hands the outcome to
    the worker's completion callback on the message thread. It behaves as a
    juce::ThreadWithProgressWindow would around the worker, which runs on a thread of its own
    so that a job can also run with no window at all.
*/
class UpgradeProgressWindow : public UpgradeProgressSink,
                              private juce::Timer
{
public:
    /** Message thread: builds the window (hidden) and becomes the worker's progress sink. */
    explicit UpgradeProgressWindow (FirmwareUpgrader& worker);

    /** Message thread. The worker's thread must have been stopped, or be stopped by the worker. */
    ~UpgradeProgressWindow() override;

    /** Message thread: starts the worker's thread and the 100 ms poll, shows the window modally; returns at once. */
    void launchThread (juce::Thread::Priority priority = juce::Thread::Priority::normal);

    /** Message thread, once the worker's thread has ended and the window is hidden: hands the
        outcome to the worker's completion callback and restores the title. */
    void threadComplete (bool userPressedCancel);

    // Worker thread.
    void setProgress (double newProgress) override;
    void setStatusMessage (const juce::String& newStatusMessage) override;

    juce::AlertWindow* getAlertWindow() const noexcept   { return alertWindow.get(); }

    static constexpr const char* title = "Firmware update in progress";

private:
    /** Message thread, every 100 ms while a job runs. */
    void timerCallback() override;

    FirmwareUpgrader& worker;
    std::unique_ptr<juce::AlertWindow> alertWindow;
    double barProgress = 0.0;                  // read by the bar; written on the message thread only
    std::atomic<double> latestProgress { 0.0 };
    juce::CriticalSection messageLock;
    juce::String message;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpgradeProgressWindow)
};

} // namespace Quenrow
