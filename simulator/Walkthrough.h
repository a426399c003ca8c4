#pragma once

#include "ObservedDesktopServices.h"
#include <MainComponent.h>

/**
    Drives the real main window through a whole upgrade the way a user would: "Check for
    updates...", the offer, its first button, the progress window, the report, and a second
    check. Prints every dialog's title and message and saves a picture of each step.
    Runs on the message thread from a timer; the caller keeps the message loop running.
*/
class Walkthrough : private juce::Timer
{
public:
    struct Plan
    {
        juce::String offerTitle { "New firmware available" };
        juce::String offerButton { "Upgrade" };
        juce::String reportTitle { "Firmware update successful" };
        juce::String finalCheckTitle { "Up to date" };
        int stageTimeoutMs = 90000;
    };

    struct Step
    {
        juce::String title;       // dialog title, or a description of the window
        juce::String message;     // dialog message or progress status
        juce::File screenshot;    // empty when saving failed
    };

    struct Outcome
    {
        bool completed = false;             // every dialog came as planned
        juce::String failure;               // why not
        juce::Array<Step> steps;
        juce::Array<double> progressSeen;   // the progress bar's values, as sampled
    };

    /** `log` receives one line at a time; `onFinished` is called once, on the message thread. */
    Walkthrough (MainComponent& mainComponent, ObservedDesktopServices& desktop, const juce::File& screenshotFolder,
                 Plan plan, std::function<void (const juce::String&)> log, std::function<void (const Outcome&)> onFinished);
    ~Walkthrough() override;

    void start();
    bool isFinished() const noexcept     { return finished; }
    const Outcome& getOutcome() const noexcept   { return outcome; }

private:
    enum class Stage { start, waitForOffer, waitForProgress, inProgress, waitForReport, waitForReportClosed, waitForFinalCheck };

    /** Message thread, every 50 ms. */
    void timerCallback() override;

    void enterStage (Stage next);
    const ObservedDesktopServices::ShownBox* takeNewBox();
    void recordStep (const juce::String& title, const juce::String& message, const juce::String& fileStem);
    bool handleDialog (const juce::String& expectedTitle, const juce::String& buttonToPress, const juce::String& fileStem);
    void finish (const juce::String& failure);

    MainComponent& main;
    ObservedDesktopServices& desktop;
    juce::File folder;
    Plan plan;
    std::function<void (const juce::String&)> log;
    std::function<void (const Outcome&)> onFinished;

    Outcome outcome;
    Stage stage = Stage::start;
    juce::uint32 stageStartMs = 0;
    int boxesSeen = 0;
    int pictureNumber = 0;
    juce::String lastStatus;
    juce::uint32 statusSinceMs = 0;
    bool statusPictured = true;
    bool finished = false;
};
