#include "JobRunner.h"
#include "CommandLineEdition.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_upgrade/CompletionReport.h>

using Quenrow::DeviceCheck;
using Quenrow::FirmwareUpgrader;
using Quenrow::FirmwareVersion;
using Stage = Quenrow::FirmwareUpgrader::JobStage;

namespace
{
    juce::uint32 now()      { return juce::Time::getMillisecondCounter(); }

    constexpr int pollMs = 50;
}

JobRunner::JobRunner (CommandContext& c)
    : context (c), job (c.getWorker()), progress (c.getProgress()), interrupts (c.getInterrupts())
{
}

int JobRunner::install (const DeviceCheck::Result& check, const FirmwareVersion& version, CommandReport& report)
{
    report.set ("to", version.versionString);
    job.selectVersion (version.versionString);

    auto run = runJob();

    // Asked as the job ended: too late to have stopped anything.
    if (run.stop == Stop::atStep && job.jobSucceeded)
        run.stop = Stop::deferred;

    if (run.quitAtOnce)
        report.set ("stop", "at-once");
    else if (run.stop != Stop::none)
        report.set ("stop", run.stop == Stop::deferred ? "after-write" : "at-step");

    if (run.quitAtOnce || (run.stop == Stop::atStep && ! job.jobSucceeded))
    {
        report.setOutcome ("stopped", ExitCode::stoppedByUser);
        reportStop (run, check, report);

        // After a quit the program's end still counts Ctrl-C (it waits for its output until a third).
        if (! run.quitAtOnce)
            interrupts.stopCounting();

        return report.getExitCode();
    }

    interrupts.stopCounting();
    const auto completion = Quenrow::CompletionReport::describe (job.jobSucceeded, check.deviceName, version, job.errorMessage);

    if (job.jobSucceeded)
    {
        report.setOutcome ("upgraded", ExitCode::success);
    }
    else
    {
        // Up to the file check the unit was never touched: the network or the file failed.
        report.setOutcome ("failed", run.stage == Stage::fetchingFirmware ? ExitCode::networkOrFile : ExitCode::deviceFailure);
        report.set ("error", job.errorMessage);
    }

    ReportWords::sayTitled (report, completion.title, completion.message);
    return report.getExitCode();
}

JobRunner::Run JobRunner::runJob()
{
    Run run;

    job.setProgressSink (&progress);
    interrupts.startCounting();
    job.startThread (juce::Thread::Priority::normal);

    juce::uint32 stopAskedAt = 0;
    bool networkReadCancelled = false;

    while (job.isThreadRunning())
    {
        CommandContext::pumpMessages (pollMs);
        progress.show();

        const auto requests = interrupts.getRequests();

        if (requests.any() && run.stop == Stop::none)
        {
            if (job.askJobToStopUnlessWriting())
            {
                run.stop = Stop::atStep;
                stopAskedAt = now();
                progress.notice ("Stopping after the current step, so that the unit is not left with a half-written page..."
                                 " (Ctrl-C again quits at once)");
            }
            else if (job.isThreadRunning())
            {
                run.stop = Stop::deferred;
                progress.notice ("Too late to stop safely: the new firmware is being written. The update finishes first, and the"
                                 " unit restarts with it... (Ctrl-C again quits at once, and may leave the unit without firmware"
                                 " until it is updated)");
            }
        }

        if (requests.ctrlC >= 2 && job.isThreadRunning())
        {
            run.quitAtOnce = true;
            break;
        }

        // As a quit does: a network read that does not see the request within a second is cancelled.
        if (run.stop == Stop::atStep && ! networkReadCancelled && now() - stopAskedAt >= (juce::uint32) FirmwareUpgrader::quitGraceMs)
        {
            job.httpClient.cancel();
            networkReadCancelled = true;
        }
    }

    progress.finish();
    run.stage = job.getJobStage();

    if (run.quitAtOnce)
    {
        context.setQuitAtOnce();
    }
    else
    {
        interrupts.jobEnded();
        job.setProgressSink (nullptr);
    }

    return run;
}

bool JobRunner::hasSecondCtrlC() const
{
    return interrupts.getRequests().ctrlC >= 2;
}

bool JobRunner::pauseUnlessQuit (int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += pollMs)
    {
        if (hasSecondCtrlC())
            return false;

        CommandContext::pumpMessages (pollMs);
    }

    return ! hasSecondCtrlC();
}

void JobRunner::reportStop (const Run& run, const DeviceCheck::Result& check, CommandReport& report)
{
    const juce::String programName (CommandLineEdition::programName);
    const auto& name = check.deviceName;
    const auto before = ReportWords::describeFirmware (check.currentFW);
    const auto again = "run '" + programName + " upgrade'";
    juce::String state, sentence;
    juce::var firmware;

    if (run.stage == Stage::idle || run.stage == Stage::checkingDevice || run.stage == Stage::fetchingFirmware)
    {
        state = "untouched";
        firmware = ReportWords::versionOrNull (check.currentFW);
        sentence = "Nothing was sent to your " + name + ": it keeps " + before + ".";
    }
    else if (run.quitAtOnce)
    {
        // The job still runs: say what the unit holds at this step, without asking it.
        state = "unknown";

        if (run.stage == Stage::writingFlash)
            sentence = "Quit while the flash was being written: your " + name + " is left in its bootloader with its"
                       " firmware partly written (the page being written may be half written), and does not start"
                       " until it is updated: " + again + ".";
        else if (run.stage == Stage::restarting)
            sentence = "Quit while your " + name + " restarted with its new firmware: run '" + programName
                       + " check' to confirm its version.";
        else
            sentence = "Quit before anything was erased: your " + name + " may be left in its bootloader with "
                       + before + " still in its flash; " + again + " to update it from there.";
    }
    else
    {
        // The job stopped before its write and sent a unit in its bootloader back to its
        // firmware: see where it is, within the deadline, or until a second Ctrl-C. Another
        // presence check starts only when one as long as the longest so far still ends in time.
        state = "not-found";
        const auto searchStarted = now();
        juce::uint32 longestCheck = 0;
        bool quit = false;

        for (;;)
        {
            if (hasSecondCtrlC())
            {
                quit = true;
                break;
            }

            const auto checkStarted = now();

            if (job.checkIfDeviceConnected())
            {
                FirmwareVersion found;
                found.initFromBlob (job.firmwareVersionBlob);
                firmware = ReportWords::versionOrNull (found);
                state = job.inBootloaderMode ? "bootloader" : "firmware";

                // A bootloader without firmware stays; one with firmware may be on its way out.
                if (! job.inBootloaderMode || found.versionBlob == FirmwareVersion::invalidBlob)
                    break;
            }

            longestCheck = juce::jmax (longestCheck, now() - checkStarted);

            if (now() - searchStarted + (juce::uint32) (4 * pollMs) + longestCheck > (juce::uint32) stopReportDeadlineMs)
                break;

            if (! pauseUnlessQuit (4 * pollMs))
            {
                quit = true;
                break;
            }
        }

        FirmwareVersion found;
        found.initFromStr (firmware.toString());

        if (state == "firmware")
            sentence = "Your " + name + " runs " + ReportWords::describeFirmware (found) + ".";
        else if (state == "bootloader" && firmware.isVoid())
            sentence = "Your " + name + " waits in its bootloader with its firmware partly written, and does not start"
                       " until it is updated: " + again + ".";
        else if (state == "bootloader")
            sentence = "Your " + name + " waits in its bootloader with " + ReportWords::describeFirmware (found) + " in its flash; "
                       + again + " to update it from there.";
        else if (quit)
            sentence = "Quit while looking for your " + name + " after the stop: nothing had been erased, so it keeps "
                       + before + "; it restarts into it or waits in its bootloader (" + again + " to update it from there).";
        else
            sentence = "Your " + name + " was not found after the stop: plug it in again and run '" + programName + " check'.";

        if (quit && state == "not-found")
            state = "unknown";
    }

    report.set ("unit_state", state);
    report.set ("unit_firmware", firmware);
    ReportWords::sayTitled (report, "Stopped by the user", sentence);
}
