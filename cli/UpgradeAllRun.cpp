/*
 * Updates several units in one go, keeping one record per unit that each stage fills in for the
 * next. run() wraps every listed unit in a Unit; plan() either gives it an outcome or marks it for
 * installation; confirmAll() may withdraw that mark; install() works through the marked ones in
 * list order; summarise() turns the records into the table, the "units" array and the outcome of
 * the whole run. The stages share one worker, so its chosen place has to be set before a unit is
 * checked. Once stopped is set, the remaining units are not started.
 */
#include "UpgradeAllRun.h"
#include "CommandLineEdition.h"
#include "ExitCode.h"
#include "JobRunner.h"
#include "ReportWords.h"

using Quenrow::DeviceCheck;
using Quenrow::DeviceID;
using Quenrow::FirmwareVersion;
using Verdict = Quenrow::DeviceCheck::Verdict;

namespace
{
    // The 32-bit count wraps after about 49 days, so times are compared by unsigned subtraction,
    // which stays right across the wrap.
    juce::uint32 now()      { return juce::Time::getMillisecondCounter(); }

    /** How long the run looks for a unit whose job failed, to say what it holds now. */
    constexpr juce::uint32 lookAfterFailureMs = 5000;
    constexpr int lookPollMs = 200;

    // Outcomes are compared as words: a new successful outcome has to be added here, or the
    // summary counts its unit as not updated and the exit status follows.
    bool endedWell (const juce::String& outcome)
    {
        return outcome == "upgraded" || outcome == "up-to-date";
    }

    // Both forms are meant for the 19-character table columns; "no valid firmware" takes 17.
    juce::String shortVersion (const FirmwareVersion& version)
    {
        return version.versionBlob == FirmwareVersion::invalidBlob ? juce::String ("no valid firmware") : version.versionString;
    }
}

// All the run knows of one unit. The order of the members matters: place is initialised before
// report, whose line prefix is built from it.
struct UpgradeAllRun::Unit
{
    // before and after start out equal, so a unit that is never installed shows the same version
    // in both columns. One that did not answer the listing has afterKnown false, and its after is
    // shown as unknown unless plan() learns more.
    Unit (const Quenrow::ConnectedUnit& connected, const CommandReport& parent)
        : found (connected), place (Quenrow::describePlace (connected.place)), report (parent, "[" + place + "] ")
    {
        model = connected.model;
        before = connected.firmware;
        after = connected.firmware;
        afterKnown = connected.answered;
    }

    Quenrow::ConnectedUnit found;
    const juce::String place;
    CommandReport report;
    std::optional<juce::String> leftAlone;   // why it cannot be chosen at all

    DeviceID model;
    // before and target are what the user is asked about; install() compares both with a fresh
    // check before it writes.
    FirmwareVersion before, target, after;
    bool afterKnown = false;
    bool toInstall = false, downgrade = false;
};

UpgradeAllRun::UpgradeAllRun (CommandContext& c, CommandReport& r, bool answerYes, bool mayDowngrade)
    : context (c), report (r), yes (answerYes), allowDowngrade (mayDowngrade), worker (c.getWorker())
{
}

// Defined here and not in the header, because destroying the unique_ptrs needs the complete Unit.
UpgradeAllRun::~UpgradeAllRun() = default;

int UpgradeAllRun::run()
{
    const auto connected = worker.listConnectedUnits();
    context.note ("decision", "upgrade --all: " + juce::String ((int) connected.size()) + " units listed");

    if (connected.empty())
    {
        report.set ("units", juce::Array<juce::var>());
        report.setOutcome ("no-device", ExitCode::noDevice);
        ReportWords::sayTitled (report, "No device connected",
                                "No Quenrow device detected over USB. Please make sure your device is connected.\n\n"
                                "See the Tikka manual for more troubleshooting information.");
        return report.getExitCode();
    }

    for (const auto& unit : connected)
    {
        units.push_back (std::make_unique<Unit> (unit, report));
        auto& u = *units.back();

        // A unit is chosen by its place; one alone on the desk needs none.
        const auto sharing = std::count_if (connected.begin(), connected.end(), [&] (const auto& other) { return other.place == unit.place; });

        // sharing counts the unit itself, so 1 means that its place is unique. With places A, A
        // and B the counts are 2, 2 and 1: the first two are left alone and the third goes on. A
        // unit without a place goes on only when it is the sole one listed.
        if (! unit.place && connected.size() > 1)
            u.leftAlone = "This system does not tell which USB port this unit is plugged into, so it cannot be told apart from the"
                          " other units: it was left alone. Connect it alone to update it.";
        else if (unit.place && sharing > 1)
            u.leftAlone = "Another device reports the same USB port, so this unit cannot be told apart from it: it was left alone.";
    }

    // Every unit is planned before the first job, so that a single question can name all the
    // changes.
    for (auto& unit : units)
        plan (*unit);

    // False means that the answer left nothing to install. The summary still follows, since each
    // unit has its outcome by now.
    if (! confirmAll())
    {
        summarise();
        return report.getExitCode();
    }

    // From the first job to the end of the run, a stop ends the run at a safe point instead of the program.
    auto& interrupts = context.getInterrupts();
    interrupts.startCounting();

    for (auto& unit : units)
    {
        // Such a unit already got its outcome from plan() or confirmAll(), so a stop must not
        // overwrite it with "not-started".
        if (! unit->toInstall)
            continue;

        // stopped covers a stop seen by a job; the request count also catches one that came
        // between jobs or during a check that led to no job. With three units to install and
        // Ctrl-C during the first job, the second and third both end as "not-started".
        if (stopped || interrupts.getRequests().any())
        {
            stopped = true;
            unit->report.setOutcome ("not-started", ExitCode::stoppedByUser);
            ReportWords::sayTitled (unit->report, "Not started", "The run was stopped before this unit's turn: it keeps "
                                                                   + ReportWords::describeFirmware (unit->before) + ".");
            context.note ("decision", unit->place + ": not started, the run was stopped");
            continue;
        }

        install (*unit);
    }

    // When the run must quit at once, the counting is left on while the summary is written.
    if (! context.mustQuitAtOnce())
        interrupts.stopCounting();

    summarise();
    return report.getExitCode();
}

// Leaves the unit either with an outcome or with toInstall and a target, never with both. Nothing
// is installed here.
void UpgradeAllRun::plan (Unit& unit)
{
    auto& r = unit.report;

    // Returns before the worker is pointed at a place, so a unit that cannot be told apart is not
    // checked at all.
    if (unit.leftAlone)
    {
        r.setOutcome (unit.found.place ? "several-devices" : "no-place", ExitCode::severalDevices);
        ReportWords::sayTitled (r, "Multiple devices connected", *unit.leftAlone);
        context.note ("decision", unit.place + ": left alone: " + *unit.leftAlone);
        return;
    }

    // The worker still holds the place of the unit planned before this one, so the new place must
    // be set before the check runs.
    worker.setChosenPlace (unit.found.place);
    auto check = DeviceCheck::run (worker);
    context.noteCheck (check);
    context.explainEmptyPlace (check);

    // A check that identified the unit is newer than the listing and replaces its values.
    // Otherwise the listed model and version stay, so the summary can still name the unit.
    if (check.presence.model != DeviceID::INVALID)
    {
        unit.model = check.presence.model;
        unit.before = check.presence.version;
        unit.after = check.presence.version;
        unit.afterKnown = true;
    }

    const auto name = Quenrow::getDeviceName (unit.model);
    const auto decide = [&] (const juce::String& what) { context.note ("decision", unit.place + ": " + what); };

    // Leaving the switch by break means "install". There is no default, so a verdict added later
    // without a case here would go straight on to installation.
    switch (check.verdict)
    {
        case Verdict::newerAvailable:
        case Verdict::invalidFirmware:
            break;

        case Verdict::differentAvailable:
            if (allowDowngrade)
                break;

            r.setOutcome ("downgrade-not-allowed", ExitCode::notInstalled);
            ReportWords::sayTitled (r, "Different firmware available",
                                    "FW " + check.latestFW.versionString + " is older than the FW " + check.currentFW.versionString + " of this "
                                      + name + ". Give --allow-downgrade to install it.");
            decide ("kept: newer than the newest published");
            return;

        case Verdict::upToDate:
            r.setOutcome ("up-to-date", ExitCode::upToDate);
            r.say (name + ", firmware " + check.currentFW.versionString + ": up to date");
            decide ("up to date: skipped");
            return;

        case Verdict::communicationError:
        case Verdict::noDevice:
        case Verdict::severalDevices:
        case Verdict::oldBootloader:
        case Verdict::listFailure:
            r.setOutcome (ReportWords::outcomeOf (check.verdict), ReportWords::exitCodeOf (check.verdict));
            ReportWords::sayTitled (r, check.title, check.message);
            decide ("left alone: " + check.title);
            return;
    }

    unit.toInstall = true;
    unit.target = check.latestFW;
    // A unit without valid firmware has nothing to be downgraded from, so the blob is tested
    // before the versions are compared. FW 3.1 with 3.0 as the newest published gives true; 2.7
    // with 3.0 gives false.
    unit.downgrade = check.currentFW.versionBlob != FirmwareVersion::invalidBlob && check.currentFW > check.latestFW;
    r.say (name + ", " + ReportWords::describeFirmware (check.currentFW) + (check.presence.inBootloaderMode ? " in its bootloader" : "")
             + ": FW " + unit.target.versionString + " is to be installed" + (unit.downgrade ? " (a downgrade)" : ""));
    decide ("to install FW " + unit.target.versionString + " over " + ReportWords::describeFirmware (check.currentFW));
}

// Returns whether the run should go on to the jobs, which is not the same as whether the user
// agreed. Two units with firmware and one without, answered no: the two are declined, the third
// keeps toInstall, and the result is true.
bool UpgradeAllRun::confirmAll()
{
    juce::StringArray asked;

    for (const auto& unit : units)
        if (unit->toInstall && unit->before.versionBlob != FirmwareVersion::invalidBlob)
            asked.add (unit->place + " " + Quenrow::getDeviceName (unit->model) + " FW " + unit->before.versionString
                         + (unit->downgrade ? " DOWNGRADE to FW " : " to FW ") + unit->target.versionString);

    // As for one unit: a unit left without firmware is updated unasked.
    if (asked.isEmpty() || yes)
        return true;

    const auto question = "Update " + juce::String (asked.size()) + (asked.size() == 1 ? " unit (" : " units (") + asked.joinIntoString ("; ") + ")?";
    const bool agreed = context.confirm (question);
    context.note ("decision", juce::String ("the question was answered ") + (agreed ? "yes" : "no"));

    if (agreed)
        return true;

    bool anyLeft = false;

    for (auto& unit : units)
    {
        if (! unit->toInstall)
            continue;

        // This unit was not part of the question, so a no does not apply to it.
        if (unit->before.versionBlob == FirmwareVersion::invalidBlob)
        {
            anyLeft = true;
            continue;
        }

        unit->toInstall = false;
        unit->report.setOutcome ("declined", ExitCode::notInstalled);
        ReportWords::sayTitled (unit->report, "Nothing installed", "This " + Quenrow::getDeviceName (unit->model) + " keeps FW "
                                                                     + unit->before.versionString + " (give --yes to install without a question).");
    }

    return anyLeft;
}

// Ends with an outcome in the unit's own report, which is what the summary and the exit status are
// made from; a failure here does not end the run.
void UpgradeAllRun::install (Unit& unit)
{
    auto& r = unit.report;
    worker.setChosenPlace (unit.found.place);
    context.note ("decision", unit.place + ": its turn");

    // Checked again at its turn: the job starts from what this check found.
    auto check = DeviceCheck::run (worker);
    context.noteCheck (check);
    context.explainEmptyPlace (check);
    // The same rule as in plan(). It has to be kept in step with the switch there, or a unit could
    // be planned and then refused at its turn.
    const bool installable = check.verdict == Verdict::newerAvailable || check.verdict == Verdict::invalidFirmware
                               || (check.verdict == Verdict::differentAvailable && allowDowngrade);

    if (! installable)
    {
        r.setOutcome (ReportWords::outcomeOf (check.verdict), ReportWords::exitCodeOf (check.verdict));
        ReportWords::sayTitled (r, check.title, check.message);
        context.note ("decision", unit.place + ": not installed at its turn: " + check.title);
        return;
    }

    // The answer was given for one model, one installed version and one target, so a difference in
    // any of them cancels the job. If 2.7 to 3.0 was agreed and the unit now holds 2.8, it ends as
    // "changed".
    if (check.presence.model != unit.model || check.currentFW.versionBlob != unit.before.versionBlob
          || check.latestFW.versionBlob != unit.target.versionBlob)
    {
        r.setOutcome ("changed", ExitCode::deviceFailure);
        ReportWords::sayTitled (r, "Firmware update failed", "The device firmware version has changed - please start over");
        context.note ("decision", unit.place + ": not installed: it changed since it was asked for");
        return;
    }

    r.say ("Installing FW " + unit.target.versionString + " on the " + check.deviceName + "...");
    // run() already counts the stop requests for the whole run, so the runner is told to leave
    // that to its caller.
    JobRunner runner (context, JobRunner::Counting::byCaller);
    // The result is read back from r below, not from a return value.
    runner.install (check, unit.target, r);

    // Set even if this unit went on to finish its update: the stop still applies to the units
    // after it.
    if (runner.wasStopAsked() || context.mustQuitAtOnce())
        stopped = true;

    if (r.getOutcome() == "upgraded")
    {
        unit.after = unit.target;
        unit.afterKnown = true;
    }
    else if (r.getOutcome() == "stopped")
    {
        // For a stopped job the version is the one the job itself reported. It counts as known
        // only when the state is "firmware" or "bootloader"; with another state the table shows
        // unknown.
        unit.after = FirmwareVersion (r.get ("unit_firmware").toString());
        unit.afterKnown = r.get ("unit_state").toString() == "firmware" || r.get ("unit_state").toString() == "bootloader";
    }
    else if (! context.mustQuitAtOnce())
    {
        // The search can take several seconds, so it is skipped when the run must quit at once.
        findAfterFailure (unit);
    }
}

void UpgradeAllRun::findAfterFailure (Unit& unit)
{
    auto& r = unit.report;
    // What was known before the job no longer holds after a failure, so it is dropped first and
    // stays unknown unless the unit is seen again.
    unit.afterKnown = false;
    unit.after = {};

    // The worker looks at the chosen place, so polling there is pointless for a unit that came
    // back at another one.
    if (worker.unitCameBackElsewhere)
    {
        r.set ("unit_state", "moved");
        r.set ("unit_firmware", juce::var());
        return;
    }

    // The job's own recovery may still be bringing it back; a unit without firmware stays in its bootloader.
    juce::String state = "not-found";
    const auto started = now();

    for (;;)
    {
        if (worker.checkIfDeviceConnected())
        {
            unit.after.initFromBlob (worker.firmwareVersionBlob);
            unit.afterKnown = true;
            state = worker.inBootloaderMode ? "bootloader" : "firmware";

            // Running firmware, or a bootloader without valid firmware, is a final state. A
            // bootloader that holds valid firmware may still restart, so the loop keeps looking;
            // if the unit is not seen again, the last sighting stands.
            if (! worker.inBootloaderMode || unit.after.versionBlob == FirmwareVersion::invalidBlob)
                break;
        }

        // The coming wait is included, so no wait starts that would end past the limit: at 4800
        // ms, 4800 + 200 is not above 5000 and it waits once more; at 4801 ms it stops. A second
        // Ctrl-C also ends the search.
        if (now() - started + (juce::uint32) lookPollMs > lookAfterFailureMs || context.getInterrupts().getRequests().ctrlC >= 2)
            break;

        // Waits by running the message loop, because this is the message thread.
        CommandContext::pumpMessages (lookPollMs);
    }

    r.set ("unit_state", state);
    r.set ("unit_firmware", unit.afterKnown ? ReportWords::versionOrNull (unit.after) : juce::var());
    context.note ("decision", unit.place + ": after its failed job: " + state
                                + (unit.afterKnown ? ", " + ReportWords::describeFirmware (unit.after) : juce::String()));
}

// Walks the units once for the table, the array and the counts, then picks the run's outcome in a
// fixed order: stopped, all well, only declined, not all updated.
void UpgradeAllRun::summarise()
{
    juce::Array<juce::var> objects;
    int upgraded = 0, upToDate = 0;
    const Unit* firstShort = nullptr;
    juce::StringArray notStarted, failed;
    bool onlyDeclined = true;

    report.say ({});
    report.say (juce::String ("PLACE").paddedRight (' ', 10) + juce::String ("MODEL").paddedRight (' ', 11)
                  + juce::String ("BEFORE").paddedRight (' ', 19) + juce::String ("AFTER").paddedRight (' ', 19) + "OUTCOME");

    for (const auto& unit : units)
    {
        const auto& r = unit->report;
        const auto& outcome = r.getOutcome();
        // A version can be known from the check even if the listing got no answer. An invalid blob
        // is shown as "no valid firmware" only if the unit answered the listing; otherwise it is
        // unknown.
        const bool beforeKnown = unit->found.answered || unit->before.versionBlob != FirmwareVersion::invalidBlob;

        juce::NamedValueSet leading;
        // Unknown values are set as empty vars rather than left out, so the five leading keys are
        // the same for each unit.
        leading.set ("place", unit->found.place ? juce::var (unit->found.place->toString()) : juce::var());
        leading.set ("model", unit->model == DeviceID::INVALID ? juce::var() : juce::var (ReportWords::modelWord (unit->model)));
        leading.set ("name", unit->model == DeviceID::INVALID ? juce::var() : juce::var (Quenrow::getDeviceName (unit->model)));
        leading.set ("before", ReportWords::versionOrNull (unit->before));
        leading.set ("after", unit->afterKnown ? ReportWords::versionOrNull (unit->after) : juce::var());
        objects.add (r.toObject (leading));

        // A failed job's own error says more than the completion report's sentence around it.
        auto outcomeText = outcome;
        const auto why = r.get ("error").toString().isNotEmpty() ? r.get ("error").toString() : r.get ("message").toString();

        // Only the first line of the reason is used, which keeps each unit on one row: "No
        // reply\nTry again" adds ": No reply".
        if (! endedWell (outcome) && why.isNotEmpty())
            outcomeText << ": " << why.upToFirstOccurrenceOf ("\n", false, false);

        report.say (unit->place.paddedRight (' ', 10)
                      + (unit->model == DeviceID::INVALID ? juce::String ("?") : Quenrow::getDeviceName (unit->model)).paddedRight (' ', 11)
                      + (beforeKnown ? shortVersion (unit->before) : juce::String ("unknown")).paddedRight (' ', 19)
                      + (unit->afterKnown ? shortVersion (unit->after) : juce::String ("unknown")).paddedRight (' ', 19)
                      + outcomeText);

        upgraded += outcome == "upgraded" ? 1 : 0;
        upToDate += outcome == "up-to-date" ? 1 : 0;

        if (outcome == "not-started")
            notStarted.add (unit->place);
        else if (! endedWell (outcome))
            failed.add (unit->place);

        // Stays true only while each unit that fell short was declined. It is also true when none
        // fell short, which is why firstShort is tested before it below.
        if (! endedWell (outcome) && outcome != "declined")
            onlyDeclined = false;

        // Units are visited in list order and the first that fell short is kept: its exit code
        // becomes that of the run.
        if (firstShort == nullptr && ! endedWell (outcome))
            firstShort = unit.get();
    }

    report.set ("units", objects);
    const juce::String programName (CommandLineEdition::programName);
    const auto count = [] (int n, const char* one, const char* many) { return juce::String (n) + " " + (n == 1 ? one : many); };
    const auto summary = count ((int) units.size(), "unit", "units") + ": " + juce::String (upgraded) + " updated, "
                           + juce::String (upToDate) + " already up to date";

    // Tested first, so a stop during the last job gives "stopped" even if that unit was updated
    // and none was left waiting.
    if (stopped || context.mustQuitAtOnce())
    {
        report.setOutcome ("stopped", ExitCode::stoppedByUser);
        ReportWords::sayTitled (report, "Stopped by the user",
                                summary + (notStarted.isEmpty() ? juce::String (".") : "; not started: " + notStarted.joinIntoString (", ") + ".")
                                  + " Run '" + programName + " upgrade --all' again to update the rest.");
    }
    else if (firstShort == nullptr)
    {
        report.setOutcome (upgraded > 0 ? "upgraded" : "up-to-date", ExitCode::success);
        ReportWords::sayTitled (report, upgraded > 0 ? "Firmware update successful" : "Up to date", summary + ".");
    }
    else if (onlyDeclined)
    {
        report.setOutcome ("declined", ExitCode::notInstalled);
        ReportWords::sayTitled (report, "Nothing installed", summary + " (give --yes to install without a question).");
    }
    else
    {
        // With a declined unit listed ahead of a failed one, the outcome is "not-all-updated" but
        // the status is that of the declined one.
        report.setOutcome ("not-all-updated", firstShort->report.getExitCode());
        ReportWords::sayTitled (report, "Not every unit was updated",
                                summary + "; not updated: " + failed.joinIntoString (", ")
                                  + ". Run '" + programName + " upgrade --all' again once the cause is mended; a unit left"
                                    " without valid firmware is finished then.");
    }
}
