/*
 * Runs the upgrade as a state machine polled by a timer. Each tick checks the stage's time limit,
 * then looks for what that stage waits for: a recorded dialog now on screen, the progress window,
 * or no dialog at all. Dialogs go through handleDialog(), which pictures them, checks them against
 * the plan and presses a button; its success moves the machine on. Every ending passes through
 * finish(), which stops the timer and hands over the collected outcome.
 */
#include "Walkthrough.h"
#include "NativeBoxes.h"
#include "ScreenCapture.h"

namespace
{
    constexpr const char* progressWindowTitle = "Firmware update in progress";

    juce::String slugFor (const juce::String& text)
    {
        juce::String slug;

        // Each run of other characters becomes one dash, and none is put at the front: "Check for
        // updates..." gives "check-for-updates".
        for (auto c : text.toLowerCase())
        {
            if (juce::CharacterFunctions::isLetterOrDigit (c))
                slug << juce::String::charToString (c);
            else if (slug.isNotEmpty() && ! slug.endsWithChar ('-'))
                slug << "-";
        }

        return slug.trimCharactersAtEnd ("-").substring (0, 48);
    }

    juce::String indented (const juce::String& text)
    {
        return "    " + text.replace ("\n", "\n    ");
    }
}

Walkthrough::Walkthrough (MainComponent& mainComponent, ObservedDesktopServices& desktopToWatch, const juce::File& screenshotFolder,
                          Plan planToFollow, std::function<void (const juce::String&)> logLine,
                          std::function<void (const Outcome&)> finishedCallback)
    : main (mainComponent),
      desktop (desktopToWatch),
      folder (screenshotFolder),
      plan (std::move (planToFollow)),
      log (std::move (logLine)),
      onFinished (std::move (finishedCallback))
{
}

Walkthrough::~Walkthrough()
{
    stopTimer();
}

void Walkthrough::start()
{
    // Boxes recorded before the start are skipped, so that they are not taken for the offer.
    boxesSeen = desktop.getShownBoxes().size();
    enterStage (Stage::start);
    startTimer (50);
}

void Walkthrough::enterStage (Stage next)
{
    stage = next;
    // Restarting the clock here gives each stage the full time limit of its own.
    stageStartMs = juce::Time::getMillisecondCounter();
}

void Walkthrough::recordStep (const juce::String& title, const juce::String& message, const juce::String& fileStem)
{
    // The number rises even when saving fails, so file names and log lines stay in step: the first
    // picture is "01-main-window.png".
    const auto file = folder.getChildFile (juce::String (++pictureNumber).paddedLeft ('0', 2) + "-" + slugFor (fileStem) + ".png");
    const bool saved = ScreenCapture::saveWindowsAsPNG (file);

    outcome.steps.add ({ title, message, saved ? file : juce::File() });

    log ("[" + juce::String (pictureNumber) + "] " + title);

    if (message.isNotEmpty())
        log (indented (message));

    log (saved ? "    screenshot: " + file.getFullPathName() : juce::String ("    screenshot: could not be saved"));
}

const ObservedDesktopServices::ShownBox* Walkthrough::takeNewBox()
{
    const auto& boxes = desktop.getShownBoxes();

    // boxesSeen is both the count of boxes taken and the index of the next one. It advances only
    // when a box is handed out, so a box not yet on screen is tried again at the next tick and
    // none is taken twice.
    if (boxesSeen >= boxes.size())
        return nullptr;

    // Only once the box is really on screen, so that its picture shows it.
    if (NativeBoxes::getShownTitle() != boxes.getReference (boxesSeen).title)
        return nullptr;

    return &boxes.getReference (boxesSeen++);
}

// False has two meanings: the box is not there yet, or the walkthrough has just been finished with
// a failure. The caller may treat them alike and stay in its stage, because finish() stops further
// ticks.
bool Walkthrough::handleDialog (const juce::String& expectedTitle, const juce::String& buttonToPress, const juce::String& fileStem)
{
    const auto* box = takeNewBox();

    if (box == nullptr)
        return false;

    // Pictured before any button is pressed, as pressing closes the box.
    recordStep ("Dialog \"" + box->title + "\"", box->message, fileStem);

    if (box->title != expectedTitle)
    {
        // Dismiss it as a user would, then give up.
        if (! box->buttons.isEmpty())
            NativeBoxes::press (box->buttons.size() - 1, box->buttons[box->buttons.size() - 1]);

        finish ("expected the dialog \"" + expectedTitle + "\" but got \"" + box->title + "\"");
        return false;
    }

    if (! box->buttons.contains (buttonToPress))
    {
        finish ("the dialog \"" + box->title + "\" has no button \"" + buttonToPress + "\"");
        return false;
    }

    log ("    pressing \"" + buttonToPress + "\"");

    // The position comes from the recorded button list, in the order the options gave them; an
    // implementation may find the button by position or by text.
    if (! NativeBoxes::press (box->buttons.indexOf (buttonToPress), buttonToPress))
    {
        finish ("could not press \"" + buttonToPress + "\" in the dialog \"" + box->title + "\"");
        return false;
    }

    return true;
}

void Walkthrough::timerCallback()
{
    if (finished)
        return;

    // Unsigned subtraction stays right when the millisecond counter wraps round. The limit covers
    // the whole stage: a changing status during the upgrade does not extend it.
    if (juce::Time::getMillisecondCounter() - stageStartMs > (juce::uint32) plan.stageTimeoutMs)
    {
        recordStep ("Timed out", {}, "timed-out");
        finish ("nothing happened for " + juce::String (plan.stageTimeoutMs / 1000) + " s");
        return;
    }

    auto& worker = main.upgrader.getWorker();

    switch (stage)
    {
        case Stage::start:
            recordStep ("Main window", {}, "main-window");
            log ("    pressing \"" + main.checkButton.getButtonText() + "\"");
            // triggerClick() only posts the click, so the stage below is entered before the
            // button's handler runs and a box it opens cannot hold up this callback.
            main.checkButton.triggerClick();
            enterStage (Stage::waitForOffer);
            break;

        case Stage::waitForOffer:
            // Sampled until the offer is accepted, so that a status left from before the upgrade
            // counts as already pictured and only a change to a new one is captured.
            lastStatus = worker.getJobStatus();
            statusPictured = true;

            if (handleDialog (plan.offerTitle, plan.offerButton, plan.offerTitle))
                enterStage (Stage::waitForProgress);
            break;

        case Stage::waitForProgress:
            // The title has to be checked, because on Linux the offer is itself an AlertWindow and
            // may still be the top one.
            if (auto* alert = ScreenCapture::findTopAlertWindow())
                if (alert->getName() == progressWindowTitle)
                    enterStage (Stage::inProgress);
            break;

        case Stage::inProgress:
        case Stage::waitForReport:
        {
            const auto progress = worker.getJobProgress();

            // Drops only repeats in a row: samples 0.1, 0.1, 0.2 are kept as 0.1, 0.2, while a
            // value that returns later is added again.
            if (outcome.progressSeen.isEmpty() || outcome.progressSeen.getLast() != progress)
                outcome.progressSeen.add (progress);

            const auto status = worker.getJobStatus();
            const auto now = juce::Time::getMillisecondCounter();

            if (status != lastStatus)
            {
                lastStatus = status;
                statusSinceMs = now;
                // An empty status has nothing to show, so it is marked as done; any other new
                // status is due one picture.
                statusPictured = status.isEmpty();
            }

            // Picture each stage once the window shows it with the bar part-way, or after a while.
            auto* alert = ScreenCapture::findTopAlertWindow();
            const auto inStageMs = now - statusSinceMs;
            const bool barPartWay = progress >= 0.3 && progress < 0.95;

            // A status seen for 200 ms with the bar at 40 % is pictured at once; with the bar at
            // 10 % it waits until the bar reaches 30 % or more than 4000 ms have passed. The first
            // 150 ms are skipped to let the window catch up with the worker.
            if (! statusPictured && inStageMs > 150 && (barPartWay || inStageMs > 4000)
                  && alert != nullptr && alert->getName() == progressWindowTitle)
            {
                statusPictured = true;
                recordStep (juce::String ("Progress window \"") + progressWindowTitle + "\" at "
                              + juce::String (juce::roundToInt (progress * 100.0)) + " %",
                            status, "progress " + status);
            }

            // Looked for at every tick, since the report can come before each status has had its
            // picture.
            if (handleDialog (plan.reportTitle, "Close", plan.reportTitle))
                enterStage (Stage::waitForReportClosed);
            break;
        }

        case Stage::waitForReportClosed:
            // A pressed box closes later on the message thread, so the second check waits until
            // neither a native box nor an alert window is left.
            if (NativeBoxes::getShownTitle().isEmpty() && ScreenCapture::findTopAlertWindow() == nullptr)
            {
                log ("    pressing \"" + main.checkButton.getButtonText() + "\" again");
                main.checkButton.triggerClick();
                enterStage (Stage::waitForFinalCheck);
            }
            break;

        case Stage::waitForFinalCheck:
            if (handleDialog (plan.finalCheckTitle, "Close", "second check " + plan.finalCheckTitle))
            {
                // Set before finish(), which passes the outcome on; an empty failure text leaves
                // it true.
                outcome.completed = true;
                finish ({});
            }
            break;
    }
}

void Walkthrough::finish (const juce::String& failure)
{
    if (finished)
        return;

    // Set before the callback, so that a repeated call returns early and onFinished runs once.
    finished = true;
    stopTimer();
    outcome.failure = failure;

    if (failure.isNotEmpty())
    {
        outcome.completed = false;
        log ("Walkthrough failed: " + failure);
    }

    if (onFinished != nullptr)
        onFinished (outcome);
}
