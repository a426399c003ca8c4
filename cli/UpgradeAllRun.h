#pragma once

#include "CommandContext.h"
#include <quenrow_upgrade/ConnectedUnit.h>

/**
    upgrade --all: every unit connected, one after the other, each to the newest firmware
    published for its model. Message thread.

    1. Lists the units (FirmwareUpgrader::listConnectedUnits: only the model and version asked)
       and checks each at its place as the window's check does. A unit up to date is skipped;
       one the system gives no place to while others are connected cannot be told apart and is
       left alone (as "Multiple devices connected" would); one that did not answer, or whose
       bootloader is too old, is reported and left alone.
    2. One question for every unit to be changed, unless --yes; a unit without valid firmware is
       updated unasked, as alone.
    3. Each unit in turn, at its place (the worker's chosen place: no other unit gets the restart
       request or a bootloader command), checked again just before its job, then the job
       (JobRunner), continuing after a unit fails.
    4. A summary: one line per unit (place, model, before, after, outcome) and the report's
       "units" array, one object per unit.

    Stops: counted from the first job to the end of the run. A stop (the first Ctrl-C, SIGTERM,
    SIGHUP, the console closed) acts on the job running as it does on one job, and ends the run
    once that unit has reached its safe point: the units after it are not started. A second
    Ctrl-C quits at once, as for one job: the summary says what the unit being updated may hold
    and that the rest were not started.

    Exit status: 0 when every unit ended updated or up to date; 130 after a stop; 4 with no unit;
    otherwise the status the first unit (by place) that did not end so would have had alone.
*/
class UpgradeAllRun
{
public:
    UpgradeAllRun (CommandContext& context, CommandReport& report, bool yes, bool allowDowngrade);
    ~UpgradeAllRun();

    int run();

private:
    struct Unit;

    void plan (Unit&);
    bool confirmAll();
    void install (Unit&);
    void findAfterFailure (Unit&);
    void summarise();

    CommandContext& context;
    CommandReport& report;
    const bool yes, allowDowngrade;
    Quenrow::FirmwareUpgrader& worker;
    std::vector<std::unique_ptr<Unit>> units;
    bool stopped = false;

    JUCE_DECLARE_NON_COPYABLE (UpgradeAllRun)
};
