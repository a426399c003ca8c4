#pragma once

#include "CommandContext.h"

/**
    Installs a firmware on the unit the check found: the worker's job on its own thread, its
    progress on the console, Ctrl-C as the edition's stop, and the outcome in the completion
    report's sentences (or, after a stop, where the unit is). For the commands that install
    (upgrade, and check for a unit without valid firmware). Message thread.
*/
class JobRunner
{
public:
    explicit JobRunner (CommandContext& context);

    /** Returns the exit status; the report holds the outcome. */
    int install (const Quenrow::DeviceCheck::Result& check, const Quenrow::FirmwareVersion& version, CommandReport&);

private:
    struct Run
    {
        bool stopRequested = false;
        bool quitAtOnce = false;
        Quenrow::FirmwareUpgrader::JobStage stage = Quenrow::FirmwareUpgrader::JobStage::idle;   // how far the job got
    };

    Run runJob();
    void reportStop (const Run&, const Quenrow::DeviceCheck::Result& check, CommandReport&);

    CommandContext& context;
    Quenrow::FirmwareUpgrader& job;
    ConsoleProgress& progress;

    JUCE_DECLARE_NON_COPYABLE (JobRunner)
};
