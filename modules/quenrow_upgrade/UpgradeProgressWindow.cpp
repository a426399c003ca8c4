#include "UpgradeProgressWindow.h"

namespace Quenrow
{

UpgradeProgressWindow::UpgradeProgressWindow (FirmwareUpgrader& workerToShow)
    : worker (workerToShow)
{
    // As juce::ThreadWithProgressWindow builds it: the look-and-feel's alert window, no buttons,
    // centred on the screen, with a progress bar.
    alertWindow.reset (juce::LookAndFeel::getDefaultLookAndFeel()
                           .createAlertWindow (title, {}, "Cancel", {}, {}, juce::MessageBoxIconType::NoIcon, 0, nullptr));
    alertWindow->setEscapeKeyCancels (false);
    alertWindow->addProgressBarComponent (barProgress);

    alertWindow->setColour (juce::AlertWindow::backgroundColourId, juce::Colours::darkgrey);
    alertWindow->setColour (juce::AlertWindow::textColourId, juce::Colours::white);

    // A bar looks its colours up on itself, not on its window.
    for (auto* child : alertWindow->getChildren())
    {
        if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
        {
            bar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xFF90A0B0));
            bar->setColour (juce::ProgressBar::foregroundColourId, juce::Colours::white);
        }
    }

    worker.setProgressSink (this);
}

UpgradeProgressWindow::~UpgradeProgressWindow()
{
    stopTimer();

    // The job reports to this window: it must have ended before the window goes.
    worker.stopJob (FirmwareUpgrader::quitGraceMs);
    worker.setProgressSink (nullptr);
}

void UpgradeProgressWindow::launchThread (juce::Thread::Priority priority)
{
    JUCE_ASSERT_MESSAGE_THREAD

    worker.startThread (priority);
    startTimer (100);

    barProgress = latestProgress.load();

    {
        const juce::ScopedLock sl (messageLock);
        alertWindow->setMessage (message);
    }

    alertWindow->enterModalState();
}

void UpgradeProgressWindow::setProgress (double newProgress)
{
    latestProgress.store (newProgress);
}

void UpgradeProgressWindow::setStatusMessage (const juce::String& newStatusMessage)
{
    const juce::ScopedLock sl (messageLock);
    message = newStatusMessage;
}

void UpgradeProgressWindow::timerCallback()
{
    const bool threadStillRunning = worker.isThreadRunning();

    if (! (threadStillRunning && alertWindow->isCurrentlyModal (false)))
    {
        stopTimer();

        // Only when something else ended the modal state while the job runs: the job is
        // asked to stop, never killed.
        worker.stopJob (10000);

        alertWindow->exitModalState (1);
        alertWindow->setVisible (false);

        threadComplete (threadStillRunning);
        return;   // (this may be deleted now)
    }

    barProgress = latestProgress.load();

    const juce::ScopedLock sl (messageLock);
    alertWindow->setMessage (message);
}

void UpgradeProgressWindow::threadComplete (bool)
{
    const auto outcomeMessage = worker.jobSucceeded ? juce::String() : worker.errorMessage;

    if (worker.onFirmwareUpgradeFinished != nullptr)
        worker.onFirmwareUpgradeFinished (worker.jobSucceeded, outcomeMessage);

    alertWindow->setName (title);
}

} // namespace Quenrow
