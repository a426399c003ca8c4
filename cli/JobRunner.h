#pragma once

#include "CommandContext.h"

/**
    Installs a firmware on the unit the check found: the worker's job on its own thread, its
    progress on the console, and the outcome in the completion report's sentences (or, after a
    stop, where the unit is). For the commands that install (upgrade, and check for a unit
    without valid firmware). Message thread.

    The stop policy, for every way a terminal or a script ends (ConsoleInterrupts counts them):
    - the first Ctrl-C, SIGTERM or SIGHUP (any number; on Windows the console closed, logoff,
      shutdown) asks the job to stop. Before the flash write has begun it ends at its next step
      boundary, the unit back on its old firmware; once the version record is being erased the
      write pass finishes and the unit restarts into the new firmware (the job's own stop mode,
      FirmwareUpgrader::askJobToStopUnlessWriting). Never the window's quit, which stops between
      pages.
    - a second Ctrl-C, and nothing else, quits at once, at any moment, also while the report
      looks for the unit after a stop; the report (JSON included) says what the unit may hold.
    - output that cannot be written (a closed pipe, a closed terminal) changes nothing: the job
      carries on (ConsoleWriter drops what cannot be written).
*/
class JobRunner
{
public:
    explicit JobRunner (CommandContext& context);

    /** Returns the exit status; the report holds the outcome. */
    int install (const Quenrow::DeviceCheck::Result& check, const Quenrow::FirmwareVersion& version, CommandReport&);

    /** How long the report after a stop looks for the unit, all its presence checks together. */
    static constexpr int stopReportDeadlineMs = 10000;

private:
    enum class Stop
    {
        none,
        atStep,      // the job ended at its next step boundary
        deferred     // asked during the flash write: the pass went on to its end
    };

    struct Run
    {
        Stop stop = Stop::none;
        bool quitAtOnce = false;
        Quenrow::FirmwareUpgrader::JobStage stage = Quenrow::FirmwareUpgrader::JobStage::idle;   // how far the job got
    };

    Run runJob();
    void reportStop (const Run&, const Quenrow::DeviceCheck::Result& check, CommandReport&);
    bool hasSecondCtrlC() const;

    /** Runs the message loop this long; false, at once, on a second Ctrl-C. */
    bool pauseUnlessQuit (int milliseconds);

    CommandContext& context;
    Quenrow::FirmwareUpgrader& job;
    ConsoleProgress& progress;
    ConsoleInterrupts& interrupts;

    JUCE_DECLARE_NON_COPYABLE (JobRunner)
};
