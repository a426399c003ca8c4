// One table of speed and memory ratios, each numerator and denominator measured in this one
// run: the whole job and the flash pass against the modelled wire time, the command-line
// edition's whole upgrade against the window's, the check's host time,
// container verification, CRC and SHA-256 against the libraries under them, and start time and
// idle memory against a minimal JUCE window built beside the application.
// Run under an X server (bench/run.sh starts Xvfb when there is none).

#include "BenchDesk.h"
#include "WindowProbe.h"
#include <CommandLineEdition.h>
#include <MainComponent.h>
#include <quenrow_core/CRC32.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include <quenrow_upgrade/Upgrader.h>
#include <nettle/sha2.h>
#include <zlib.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace
{

namespace Wire = QuenrowSim::Wire;
using QuenrowSim::ContainerBuilder;
using QuenrowSim::TranscriptEntry;

constexpr int restartPollMs = 200;        // the product's poll interval while a unit restarts
// Used twice: as the latency set on the simulated USB and as the factor in the modelled wire time.
// One constant keeps the two in step.
constexpr int transferLatencyMs = 1;
// Applies to restarts in both directions. At 500 ms a unit needs at least ceil(500 / 200) = 3 poll
// waits to come back.
constexpr int restartDelayMs = 500;

double secondsNow()
{
    // The steady clock cannot jump when the system time is set. Its starting point is arbitrary,
    // so only differences between two calls mean anything.
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes its argument by value because it sorts it. An even count gives the mean of the middle
// pair, so 1, 2, 3, 10 gives 2.5; an empty list gives 0, which callers have to tell apart from a
// real result.
double median (std::vector<double> values)
{
    if (values.empty())
        return 0;

    std::sort (values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Returns 0 for an empty list, like median(), since there is no element to dereference.
double minimum (const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::min_element (values.begin(), values.end());
}

//==============================================================================
struct Row
{
    // Rows are filled by position in main(), so the order of these fields is also the order of the
    // columns.
    juce::String measure, value, yardstick, ratio, target, verdict;
};

// Collects the rows while the measurements run and prints them together at the end, because a
// column's width is known only once every row is there.
class Table
{
public:
    void add (Row row)      { rows.push_back (std::move (row)); }

    void print() const
    {
        const Row header { "measure", "value", "yardstick (same run)", "ratio", "target", "met" };
        std::vector<int> widths (6, 0);

        // Makes a row's fields reachable by column number. The order has to match the header's,
        // and the count the 6 used in the loops below.
        auto cells = [] (const Row& r) { return std::vector<juce::String> { r.measure, r.value, r.yardstick, r.ratio, r.target, r.verdict }; };

        // The header takes part in the widths too, so a column is never narrower than its title.
        for (const auto* r : all (header))
            for (size_t c = 0; c < 6; ++c)
                widths[c] = juce::jmax (widths[c], cells (*r)[c].length());

        auto line = [&] (const Row& r)
        {
            juce::String text ("|");

            for (size_t c = 0; c < 6; ++c)
                text << " " << cells (r)[c].paddedRight (' ', widths[c]) << " |";

            std::printf ("%s\n", text.toRawUTF8());
        };

        line (header);
        Row rule;
        juce::String separator ("|");

        // Two dashes more than the width cover the spaces that line() puts on either side of a
        // cell.
        for (size_t c = 0; c < 6; ++c)
            separator << juce::String::repeatedString ("-", widths[c] + 2) << "|";

        std::printf ("%s\n", separator.toRawUTF8());

        for (const auto& r : rows)
            line (r);
    }

private:
    std::vector<const Row*> all (const Row& header) const
    {
        // These pointers refer to the caller's header and to elements of rows, so the list must
        // not be kept across an add(), which may move the elements.
        std::vector<const Row*> list { &header };

        for (const auto& r : rows)
            list.push_back (&r);

        return list;
    }

    std::vector<Row> rows;
};

juce::String fixed (double value, int decimals)     { return juce::String (value, decimals); }
juce::String verdict (bool met)                     { return met ? "yes" : "NO"; }

//==============================================================================
using QuenrowBench::Desk;

//==============================================================================
/** Polls the job made while the unit restarted, read from the transcript. Into the bootloader:
    one device-list call per poll, up to the first after the unit got there. Back to the firmware
    the polls cross no wire until one finds the ports, so they are counted from time: the unit came
    up after at least ceil(up / 200) polls' waits, and the job went on after at most floor(end / 200)
    (each poll waits 200 ms or longer); the lower count is taken when the two differ. */
int countRestartPolls (const std::vector<TranscriptEntry>& entries, juce::String& problem, juce::String& note)
{
    using Kind = TranscriptEntry::Kind;
    // The whole message with its F0 and F7 framing, because the search below compares complete
    // transcript entries.
    const std::vector<uint8_t> restartRequest = [] {
        std::vector<uint8_t> m { 0xF0 };
        m.insert (m.end(), std::begin (Wire::sysExRestartToBootloader), std::end (Wire::sysExRestartToBootloader));
        m.push_back (0xF7);
        return m;
    }();

    int polls = 0;
    size_t i = 0;

    // If the request is missing, i ends at the size, the counting loop does not run, and arrived
    // stays false, which is reported as a problem further down.
    while (i < entries.size() && ! (entries[i].kind == Kind::sysExToDevice && entries[i].bytes == restartRequest))
        ++i;

    bool arrived = false;

    for (++i; i < entries.size(); ++i)
    {
        const auto& e = entries[i];

        // Arrival alone does not end the count: the poll that finds the bootloader comes after it
        // and belongs to the wait. With listings at 200, 400 and 600 ms and an arrival at 500, the
        // count is 3.
        if (e.kind == Kind::stateChange && e.to == QuenrowSim::UnitState::bootloader)
            arrived = true;

        if (e.kind == Kind::usbCall && e.text.startsWith ("get device list"))
        {
            ++polls;

            if (arrived)
                break;
        }
    }

    // The last restart command that reached the unit, and its reply: the firmware wait starts there.
    size_t reply = entries.size();

    // Runs through the whole transcript and overwrites earlier hits, so the last matching command
    // wins.
    for (size_t k = 0; k < entries.size(); ++k)
        if (entries[k].kind == Kind::usbOut && entries[k].commandCode == 0x01 && entries[k].reachedUnit)
            reply = k;

    // Moves from the command to the reply that follows it. When no command was found, reply is
    // already at the end, and the search below finds nothing either.
    while (reply < entries.size() && entries[reply].kind != Kind::usbIn)
        ++reply;

    // -1 stands for not found, since 0 ms would be a possible measurement.
    double upMs = -1, endMs = -1;

    // First finds the change to firmware, then the first entry after it that is not a state
    // change: that entry shows the job at work again. Both times count from the reply.
    for (auto k = reply + 1; k < entries.size() && endMs < 0; ++k)
    {
        if (entries[k].kind == Kind::stateChange && entries[k].to == QuenrowSim::UnitState::firmware)
            upMs = entries[k].timeMs - entries[reply].timeMs;
        else if (entries[k].kind != Kind::stateChange && upMs >= 0)
            endMs = entries[k].timeMs - entries[reply].timeMs;
    }

    if (! arrived || upMs < 0 || endMs < 0)
    {
        problem = "restart polls not found in the transcript";
        return polls;
    }

    // With the unit up after 501 ms and the job on after 603 ms, both come to 3. Had the job gone
    // on only after 810 ms, the upper count would be 4 and a note would be written.
    const auto atLeast = (int) std::ceil (upMs / restartPollMs);
    const auto atMost = (int) std::floor (endMs / restartPollMs);

    if (atLeast != atMost)
        note = "firmware polls between " + juce::String (atLeast) + " and " + juce::String (atMost)
                    + " (the unit up after " + juce::String (upMs, 1) + " ms, the job on after " + juce::String (endMs, 1)
                    + " ms): the polls overslept, the machine is busy";

    // Using the lower count keeps overslept polls out of the modelled time, so they show up as a
    // higher ratio instead of being hidden.
    return polls + atLeast;
}

struct JobRun
{
    double wallMs = 0;
    int transfers = 0;
    int polls = 0;
    juce::String problem, note;
    double busMs = 0;           // the modelled bus: transfers x latency, plus every time-out a read waited out
};

/** One whole job on the worker thread from 2.7 to 3.0 (or back), list download to confirmed version. */
std::vector<JobRun> measureJobs (int count)
{
    Desk desk (transferLatencyMs, restartDelayMs);
    Quenrow::FirmwareUpgrader worker { nullptr, desk.services };
    juce::String next ("3.0");
    std::vector<JobRun> runs;

    for (int i = 0; i < count; ++i)
    {
        JobRun run;

        if (! (worker.checkIfDeviceConnected() && worker.updateFWList()))
        {
            run.problem = worker.errorMessage;
            runs.push_back (run);
            break;
        }

        worker.selectedVersionText = next;
        desk.world.transcript().clear();
        const auto transfersBefore = desk.world.usb().getTransferCount();
        const auto busBefore = desk.world.usb().getBusTimeMs();
        const auto start = secondsNow();

        worker.startThread();
        desk.world.runUntil ([&worker] { return ! worker.isThreadRunning(); }, 120000);

        run.wallMs = (secondsNow() - start) * 1000.0;
        run.transfers = desk.world.usb().getTransferCount() - transfersBefore;
        run.busMs = desk.world.usb().getBusTimeMs() - busBefore;
        run.polls = countRestartPolls (desk.world.transcript().getEntries(), run.problem, run.note);

        if (! worker.jobSucceeded)
            run.problem = worker.errorMessage;

        runs.push_back (run);
        next = next == "3.0" ? "2.7" : "3.0";
    }

    return runs;
}

/** upgradeToFirmware alone on a unit already in its bootloader, after the presence check that
    always comes first (its open waits out what the unit may hold): wall time and transfers. */
std::vector<JobRun> measureFlashPasses (int count)
{
    Desk desk (transferLatencyMs, 0, QuenrowSim::UnitState::bootloader);
    Quenrow::FirmwareUpgrader worker { nullptr, desk.services };
    std::vector<JobRun> runs;

    const auto file = ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 24).build();
    const Quenrow::FirmwareListEntry entry { Quenrow::FirmwareVersion ("3.0"), ContainerBuilder::digestOf (file) };
    worker.firmwareDownloader.targetDevice = Quenrow::DeviceID::TIKKA_II;
    worker.firmwareDownloader.imageData = file;

    if (Quenrow::FirmwareFile::verify (worker.firmwareDownloader, entry) != Quenrow::FirmwareFile::Outcome::valid
         || ! worker.checkIfDeviceConnected() || ! worker.inBootloaderMode)
    {
        runs.push_back ({ 0, 0, 0, "could not prepare the unit", {} });
        return runs;
    }

    for (int i = 0; i < count; ++i)
    {
        JobRun run;
        const auto transfersBefore = desk.world.usb().getTransferCount();
        const auto busBefore = desk.world.usb().getBusTimeMs();
        const auto start = secondsNow();

        if (! worker.upgradeToFirmware ("3.0"))
            run.problem = worker.errorMessage;

        run.wallMs = (secondsNow() - start) * 1000.0;
        run.transfers = desk.world.usb().getTransferCount() - transfersBefore;
        run.busMs = desk.world.usb().getBusTimeMs() - busBefore;
        runs.push_back (run);
    }

    return runs;
}

/** No Ctrl-C while measuring. */
class NoInterrupts : public ConsoleInterrupts
{
public:
    void startCounting() override       {}
    void stopCounting() override        {}
    Requests getRequests() const override   { return {}; }
    void jobEnded() override            {}
};

/** A whole upgrade as each front end runs it, from its check (presence and list) to its outcome,
    alternating 2.7 -> 3.0 and back: the window's launcher behind its progress window (polled every
    100 ms), and "upgrade --yes" of the command-line edition (polled every 50 ms). Same desk, same
    wire model; the runs alternate, so that both see the same machine. */
struct FrontEndRuns
{
    std::vector<double> windowMs, cliMs;
    juce::String problem;
};

FrontEndRuns measureFrontEnds (int pairs)
{
    Desk desk (transferLatencyMs, restartDelayMs);
    FrontEndRuns runs;
    juce::String next ("3.0");

    for (int i = 0; i < pairs && runs.problem.isEmpty(); ++i)
    {
        {
            // Declared before the upgrader because its callback writes to them by reference. The
            // enclosing block also ends the upgrader before the command-line edition uses the same
            // desk.
            bool finished = false, succeeded = false;
            juce::String message;
            // Called on the message thread once the job has ended.
            Quenrow::Upgrader upgrader ([&] (bool success, juce::String text) { finished = true; succeeded = success; message = text; },
                                        desk.services);
            auto& worker = upgrader.getWorker();
            // Here the clock starts before the check, unlike in measureJobs(), because the
            // command-line run below includes its own check as well.
            const auto start = secondsNow();

            if (! (worker.checkIfDeviceConnected() && worker.updateFWList()))
            {
                runs.problem = "window: " + worker.errorMessage;
                break;
            }

            upgrader.launchUpgrade (next);
            desk.world.runUntil ([&finished] { return finished; }, 120000);
            runs.windowMs.push_back ((secondsNow() - start) * 1000.0);

            // finished tells the two failures apart: a job that ended badly left a message, one
            // that hit the time limit did not.
            if (! succeeded)
                runs.problem = "window: " + (finished ? message : juce::String ("the job did not end"));
        }

        next = next == "3.0" ? "2.7" : "3.0";

        {
            std::ostringstream out, err;
            std::istringstream in;
            NoInterrupts interrupts;
            const auto start = secondsNow();
            // Uses the same simulated ports, USB and server settings as the window's run. Its
            // output goes into strings, which keeps it out of the table and supplies the text for
            // a failure.
            CommandLineEdition edition ({ desk.world.midiPorts(), desk.world.usb(), desk.services.settings },
                                        { out, err, in, false, false }, interrupts);
            const auto status = edition.run ({ "upgrade", "--yes", "--allow-downgrade", "--version", next });
            runs.cliMs.push_back ((secondsNow() - start) * 1000.0);

            if (status != 0)
                runs.problem = "command-line edition: exit " + juce::String (status) + ": " + juce::String (out.str());
        }

        // With two flips per pair, the window's runs go from 2.7 to 3.0 and the command line's go
        // back, which is why those pass --allow-downgrade.
        next = next == "3.0" ? "2.7" : "3.0";
    }

    return runs;
}

/** A desk of four units on one wire model (1 ms per transfer, 500 ms restarts): "upgrade --all
    --yes" against "upgrade --unit PLACE --yes" for each unit in turn, every unit put back on 2.7
    (its version record) before each measurement, so that both do the same four 2.7 -> 3.0 jobs.
    The measurements alternate, so that both see the same machine. */
struct DeskRuns
{
    std::vector<double> allMs, singlesMs;
    juce::String problem;
};

DeskRuns measureDesk (int pairs)
{
    constexpr int numUnits = 4;
    Desk desk (transferLatencyMs, restartDelayMs, QuenrowSim::UnitState::firmware, numUnits);
    DeskRuns runs;

    auto backTo27 = [&]
    {
        for (int i = 0; i < numUnits; ++i)
            desk.world.getUnit (i).setVersionRecord (Wire::versionBlob (2, 7));
    };

    auto runEdition = [&] (const juce::StringArray& arguments)
    {
        std::ostringstream out, err;
        std::istringstream in;
        NoInterrupts interrupts;
        CommandLineEdition edition ({ desk.world.midiPorts(), desk.world.usb(), desk.services.settings },
                                    { out, err, in, false, false }, interrupts);
        const auto status = edition.run (arguments);

        if (status != 0 && runs.problem.isEmpty())
            runs.problem = arguments.joinIntoString (" ") + ": exit " + juce::String (status) + ": " + juce::String (out.str());
    };

    for (int i = 0; i < pairs && runs.problem.isEmpty(); ++i)
    {
        backTo27();
        auto start = secondsNow();

        for (int unit = 0; unit < numUnits; ++unit)
            runEdition ({ "upgrade", "--unit", "1-" + juce::String (unit + 1), "--yes" });

        runs.singlesMs.push_back ((secondsNow() - start) * 1000.0);

        backTo27();
        start = secondsNow();
        runEdition ({ "upgrade", "--all", "--yes" });
        runs.allMs.push_back ((secondsNow() - start) * 1000.0);
    }

    return runs;
}

/** "Check for updates..." on the message thread, device and server answering at once. */
std::vector<double> measureChecks (int count, juce::String& problem)
{
    // With both latencies at 0, what remains is mainly the host's own work.
    Desk desk (0, 0);
    MainComponent component (desk.services);
    std::vector<double> ms;

    component.refreshDeviceAndFW();   // first use: ports, connections

    for (int i = 0; i < count; ++i)
    {
        // QuietDesktop drops the dialog's handler, so no upgrade starts and the unit is still on
        // 2.7 for the next check.
        const auto start = secondsNow();
        component.refreshDeviceAndFW();
        ms.push_back ((secondsNow() - start) * 1000.0);
    }

    // The unit has 2.7 and the server offers 3.0, so any other title means that the timed path was
    // not the intended one. Only the last check's title is looked at.
    if (desk.desktop.lastTitle != "New firmware available")
        problem = "the check ended with \"" + desk.desktop.lastTitle + "\"";

    return ms;
}

// Pages 4 to 127 make 124 pages, against 21 in the catalogue's releases. Two row labels in main()
// state the resulting size as text, so they have to change with this range.
juce::MemoryBlock largestContainer()
{
    return ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 127).build();
}

std::vector<double> measureVerification (int count, juce::String& problem)
{
    const auto file = largestContainer();
    const Quenrow::FirmwareListEntry entry { Quenrow::FirmwareVersion ("3.0"), ContainerBuilder::digestOf (file) };
    Quenrow::FirmwareDownloader record;
    record.targetDevice = Quenrow::DeviceID::TIKKA_II;
    std::vector<double> ms;

    for (int i = 0; i < count; ++i)
    {
        // A fresh copy before the clock starts gives each call the same image, whatever the
        // previous one did to the record, and keeps the copying out of the time.
        record.imageData = file;
        const auto start = secondsNow();
        const auto outcome = Quenrow::FirmwareFile::verify (record, entry);
        ms.push_back ((secondsNow() - start) * 1000.0);

        if (outcome != Quenrow::FirmwareFile::Outcome::valid)
            problem = "the container did not verify";
    }

    return ms;
}

/** Best-of-rounds time of two alternatives on the same bytes: the least disturbed round of each. */
template <typename First, typename Second>
std::pair<double, double> bestOfRounds (int rounds, int repeats, First&& first, Second&& second)
{
    std::vector<double> a, b;

    for (int r = 0; r < rounds; ++r)
    {
        // The two alternatives take turns within each round, so a slow spell of the machine is
        // likely to touch both. Dividing by repeats gives seconds per call and spreads the cost of
        // reading the clock.
        auto start = secondsNow();

        for (int i = 0; i < repeats; ++i)
            first();

        a.push_back ((secondsNow() - start) / repeats);
        start = secondsNow();

        for (int i = 0; i < repeats; ++i)
            second();

        b.push_back ((secondsNow() - start) / repeats);
    }

    return { minimum (a), minimum (b) };
}

} // namespace

//==============================================================================
namespace
{
    juce::JUCEApplicationBase* noApplication()   { return nullptr; }
}

int main()
{
    // Makes JUCE install its tolerant X error handler on a bare X server.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juce;
    Table table;
    juce::StringArray problems, notes;

    std::printf ("Quenrow benchmark table (Release build, one run; medians unless said)\n\n");
    std::fflush (stdout);

    // Start and idle memory first, while nothing else of this process competes.
    {
        QuenrowBench::WindowProbe probe;
        std::vector<double> appStart, appPss, appResident, minimalStart, minimalPss, minimalResident;

        for (int i = 0; i < 5 && probe.isReady(); ++i)
        {
            const auto app = probe.launch (QUENROW_BENCH_APP_PATH, "Quenrow Firmware Update", 2.0);
            const auto minimal = probe.launch (QUENROW_BENCH_MINIMAL_APP_PATH, "Minimal JUCE App", 2.0);

            for (const auto* l : { &app, &minimal })
                if (! l->shown)
                    problems.addIfNotAlreadyThere ("window probe: " + l->problem);

            if (! (app.shown && minimal.shown))
                break;

            appStart.push_back (app.startSeconds);
            appPss.push_back (app.pssMiB);
            appResident.push_back (app.residentMiB);
            minimalStart.push_back (minimal.startSeconds);
            minimalPss.push_back (minimal.pssMiB);
            minimalResident.push_back (minimal.residentMiB);
        }

        if (! probe.isReady())
            problems.add ("no X display: start and memory not measured");

        if (! appStart.empty())
        {
            const auto start = median (appStart), startMinimal = median (minimalStart);
            const auto pss = median (appPss), pssMinimal = median (minimalPss);
            const auto resident = median (appResident), residentMinimal = median (minimalResident);

            table.add ({ "start to window shown", fixed (start, 3) + " s (fastest " + fixed (minimum (appStart), 3) + ")",
                         "minimal JUCE window " + fixed (startMinimal, 3) + " s (fastest " + fixed (minimum (minimalStart), 3) + ")",
                         fixed (start / startMinimal, 2) + " x",
                         "<= 0.3 s", verdict (start <= 0.3) });
            table.add ({ "idle memory (PSS) 2 s after the window", fixed (pss, 1) + " MiB",
                         "minimal JUCE window " + fixed (pssMinimal, 1) + " MiB",
                         fixed (pss / pssMinimal, 2) + " x (+" + fixed (pss - pssMinimal, 1) + " MiB)",
                         "<= +5 MiB", verdict (pss - pssMinimal <= 5.0) });
            table.add ({ "  resident set (RSS) at the same time", fixed (resident, 1) + " MiB",
                         "minimal JUCE window " + fixed (residentMinimal, 1) + " MiB",
                         "+" + fixed (resident - residentMinimal, 1) + " MiB", "(information)", "" });
        }
    }

    {
        juce::String problem;
        const auto ms = measureChecks (20, problem);
        const auto m = median (ms);

        if (problem.isNotEmpty())
            problems.add ("check: " + problem);

        table.add ({ "\"Check for updates...\" host time", fixed (m, 2) + " ms", "device and server answering at once",
                     "-", "<= 10 ms", verdict (m <= 10.0) });
    }

    {
        const auto runs = measureJobs (5);
        std::vector<double> ratios;
        juce::String detail;

        for (const auto& r : runs)
        {
            if (r.problem.isNotEmpty())
                problems.add ("job: " + r.problem);

            if (r.note.isNotEmpty())
                notes.add ("job: " + r.note);

            // The bus as modelled: every transfer's latency and whatever a read waited out (a link
            // resynchronising after an open waits there; the open of a bootloader the job saw
            // appear waits nothing), then the restart polls.
            const auto waited = r.busMs - r.transfers * (double) transferLatencyMs;
            const auto modelled = r.busMs + r.polls * (double) restartPollMs;

            if (modelled > 0)
                ratios.push_back (r.wallMs / modelled);

            detail = juce::String (r.transfers) + " x " + juce::String (transferLatencyMs) + " ms + "
                       + fixed (waited, 0) + " ms waited + " + juce::String (r.polls) + " polls x " + juce::String (restartPollMs) + " ms";
        }

        const auto ratio = median (ratios);
        table.add ({ "job wall / modelled wire time", fixed (median ([&] { std::vector<double> w; for (auto& r : runs) w.push_back (r.wallMs); return w; }()) / 1000.0, 3) + " s",
                     detail, fixed (ratio, 4) + " x", "<= 1.01 x", verdict (ratio > 0 && ratio <= 1.01) });
    }

    {
        const auto runs = measureFrontEnds (3);

        if (runs.problem.isNotEmpty())
            problems.add ("front ends: " + runs.problem);

        const auto cli = median (runs.cliMs), window = median (runs.windowMs);
        table.add ({ "whole upgrade, command line / window", fixed (cli / 1000.0, 3) + " s",
                     "window " + fixed (window / 1000.0, 3) + " s (same wire model)",
                     window > 0 ? fixed (cli / window, 3) + " x" : juce::String ("-"),
                     "<= 1.05 x", verdict (window > 0 && cli / window <= 1.05) });
    }

    {
        const auto runs = measureDesk (3);

        if (runs.problem.isNotEmpty())
            problems.add ("desk: " + runs.problem);

        const auto all = median (runs.allMs), singles = median (runs.singlesMs);
        table.add ({ "upgrade --all of 4 units / 4 single upgrades", fixed (all / 1000.0, 3) + " s",
                     "4 x upgrade --unit " + fixed (singles / 1000.0, 3) + " s (same desk and wire model)",
                     singles > 0 ? fixed (all / singles, 3) + " x" : juce::String ("-"),
                     "<= 1.02 x", verdict (singles > 0 && all / singles <= 1.02) });
    }

    {
        const auto runs = measureFlashPasses (3);
        std::vector<double> ratios, walls;

        for (const auto& r : runs)
        {
            if (r.problem.isNotEmpty())
                problems.add ("flash pass: " + r.problem);

            if (r.busMs > 0)
                ratios.push_back (r.wallMs / r.busMs);

            walls.push_back (r.wallMs);
        }

        const auto waited = runs.empty() ? 0.0 : runs.back().busMs - runs.back().transfers * (double) transferLatencyMs;
        table.add ({ "flash pass wall / transfer time", fixed (median (walls) / 1000.0, 3) + " s",
                     juce::String (runs.empty() ? 0 : runs.back().transfers) + " x " + juce::String (transferLatencyMs) + " ms + "
                       + fixed (waited, 0) + " ms waited",
                     fixed (median (ratios), 4) + " x", "(information)", "" });
    }

    {
        juce::String problem;
        const auto ms = measureVerification (300, problem);

        if (problem.isNotEmpty())
            problems.add ("verification: " + problem);

        const auto m = median (ms);
        table.add ({ "verify a 128,004-byte container", fixed (m, 3) + " ms", "fastest of 300: " + fixed (minimum (ms), 3) + " ms",
                     "-", "<= 0.25 ms", verdict (m <= 0.25) });
    }

    {
        std::vector<juce::uint32> page (256);

        for (size_t i = 0; i < page.size(); ++i)
            page[i] = (juce::uint32) i * 0x9E3779B9u;

        volatile juce::uint32 sink = 0;
        const auto [ours, zlib] = bestOfRounds (300, 200,
            [&] { sink = sink + Quenrow::CRC32::calculate (page.data(), (int) page.size()); },
            [&] { sink = sink + (juce::uint32) crc32_z (0, reinterpret_cast<const Bytef*> (page.data()), page.size() * 4); });

        table.add ({ "page CRC-32 throughput", fixed (1024.0 / ours / 1e9, 2) + " GB/s", "zlib crc32 " + fixed (1024.0 / zlib / 1e9, 2) + " GB/s",
                     fixed (zlib / ours, 3) + " x", ">= 0.9 x zlib", verdict (zlib / ours >= 0.9) });
    }

    {
        const auto file = largestContainer();
        uint8_t digest[SHA256_DIGEST_SIZE];
        const auto [ours, nettle] = bestOfRounds (100, 10,
            [&] { (void) Quenrow::FirmwareFile::getDigest (file); },
            [&] { sha256_ctx c; sha256_init (&c); sha256_update (&c, file.getSize(), static_cast<const uint8_t*> (file.getData())); sha256_digest (&c, sizeof (digest), digest); });

        const auto mb = (double) file.getSize() / 1e6;
        table.add ({ "SHA-256 throughput (128,004 bytes)", fixed (mb / ours / 1000.0, 2) + " GB/s", "Nettle sha256 " + fixed (mb / nettle / 1000.0, 2) + " GB/s",
                     fixed (nettle / ours, 3) + " x", "(library speed)", verdict (nettle / ours >= 0.9) });
    }

    std::printf ("\n");
    table.print();

    if (! notes.isEmpty())
    {
        std::printf ("\nNotes:\n");

        for (const auto& n : notes)
            std::printf ("  %s\n", n.toRawUTF8());
    }

    if (! problems.isEmpty())
    {
        std::printf ("\nProblems:\n");

        for (const auto& p : problems)
            std::printf ("  %s\n", p.toRawUTF8());
    }

    return problems.isEmpty() ? 0 : 1;
}
