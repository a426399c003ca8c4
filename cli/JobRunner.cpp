#include "JobRunner.h"
#include "CommandLineEdition.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_upgrade/CompletionReport.h>

using Quenrow::DeviceCheck;
using Quenrow::FirmwareUpgrader;
using Quenrow::FirmwareVersion;
using Stage = Quenrow::FirmwareUpgrader::JobStage;

JobRunner::JobRunner (CommandContext& c)
    : context (c), job (c.getWorker()), progress (c.getProgress())
{
}

int JobRunner::install (const DeviceCheck::Result& check, const FirmwareVersion& version, CommandReport& report)
{
    report.set ("to", version.versionString);
    job.selectVersion (version.versionString);

    const auto run = runJob();

    if (run.quitAtOnce || (run.stopRequested && ! job.jobSucceeded))
    {
        report.setOutcome ("stopped", ExitCode::stoppedByUser);
        reportStop (run, check, report);
        return report.getExitCode();
    }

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
    auto& interrupts = context.getInterrupts();
    Run run;

    job.setProgressSink (&progress);
    interrupts.startCounting();
    job.startThread (juce::Thread::Priority::normal);

    juce::uint32 stopAskedAt = 0;
    bool networkReadCancelled = false;

    while (job.isThreadRunning())
    {
        CommandContext::pumpMessages (50);
        progress.show();

        const auto presses = interrupts.getCount();

        if (presses >= 1 && ! run.stopRequested)
        {
            // The stop the window's quit uses: the job ends at its next step boundary.
            job.askJobToStop();
            run.stopRequested = true;
            stopAskedAt = juce::Time::getMillisecondCounter();
            progress.notice ("Stopping after the current step, so that the unit is not left with a half-written page..."
                             " (Ctrl-C again quits at once)");
        }

        if (presses >= 2 && job.isThreadRunning())
        {
            run.quitAtOnce = true;
            break;
        }

        // As a quit does: a network read that does not see the request within a second is cancelled.
        if (run.stopRequested && ! networkReadCancelled
             && juce::Time::getMillisecondCounter() - stopAskedAt >= (juce::uint32) FirmwareUpgrader::quitGraceMs)
        {
            job.httpClient.cancel();
            networkReadCancelled = true;
        }
    }

    progress.finish();
    interrupts.stopCounting();
    run.stage = job.getJobStage();

    if (run.quitAtOnce)
        context.setQuitAtOnce();
    else
        job.setProgressSink (nullptr);

    return run;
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
        // The job has stopped and sent a unit in its bootloader back to its firmware: see where it is.
        state = "not-found";

        for (int poll = 0; poll < 30; ++poll)
        {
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

            CommandContext::pumpMessages (200);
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
        else
            sentence = "Your " + name + " was not found after the stop: plug it in again and run '" + programName + " check'.";
    }

    report.set ("unit_state", state);
    report.set ("unit_firmware", firmware);
    ReportWords::sayTitled (report, "Stopped by the user", sentence);
}
