// Several units on one desk, through the command-line edition in-process: devices, --unit,
// upgrade --all (see CommandLineDesk.h). The transcript says which unit got what.
#include "CommandLineDesk.h"

using namespace CommandLineDesk;
using QuenrowSim::SimPlace;

namespace
{

// A unit's position in its row is its index in every later check: SetUp adds the units in that
// order, and the tests pass the same number to getUnit, imageInstalled and unitsChanged.
struct UnitOnDesk
{
    UnitSetup setup;
    SimPlace place;
};

struct DeskRow
{
    const char* name;
    // DevicesListsEveryUnitByItsPlaceAndOnlyAsks compares entry i of the output with entry i here,
    // so a row that is not sorted by place fails there even when the program is right.
    std::vector<UnitOnDesk> units;     // listed by place, as `devices` lists them
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of DeskRow. Without it a failure would show the raw bytes of the row.
void PrintTo (const DeskRow& row, std::ostream* os)   { *os << row.name; }

// GoogleTest builds a new fixture for each test and row, so an upgrade made in one test is not
// there in the next. Within one test the world keeps its state from run to run.
class SeveralUnitsDesk : public testing::TestWithParam<DeskRow>
{
protected:
    void SetUp() override
    {
        for (const auto& unit : GetParam().units)
            desk.addUnit (unit.setup, unit.place);
    }

    // The set unitsChanged must equal when no unit is left out, for instance { 0, 1, 2 } for a row
    // of three.
    std::set<int> all() const
    {
        std::set<int> indices;

        for (int i = 0; i < (int) GetParam().units.size(); ++i)
            indices.insert (i);

        return indices;
    }

    // Any model code other than Cadenzor's gives "tikka-ii", so a row with a third model needs a
    // branch of its own here.
    const char* modelWord (int index) const
    {
        return GetParam().units[(size_t) index].setup.modelCode == Wire::modelCadenzor ? "cadenzor" : "tikka-ii";
    }

    // Reads the setup and not the world, so the answer stays the same after an upgrade has brought
    // the unit into its firmware. Ask it only about a unit that has not been updated yet.
    bool inItsBootloader (int index) const
    {
        return GetParam().units[(size_t) index].setup.initialState == UnitState::bootloader;
    }

    Desk desk { makeDeskCatalogue() };
};

//==============================================================================
TEST_P (SeveralUnitsDesk, DevicesListsEveryUnitByItsPlaceAndOnlyAsks)
{
    const auto& units = GetParam().units;

    EXPECT_EQ (desk.run ({ "devices", "--json" }), 0) << desk.err.str();
    const auto json = desk.json();
    EXPECT_EQ (json["outcome"].toString(), "listed");
    ASSERT_EQ (json["units"].size(), (int) units.size());

    for (int i = 0; i < (int) units.size(); ++i)
    {
        const auto& listed = json["units"][i];
        SCOPED_TRACE (listed["place"].toString());
        EXPECT_EQ (listed["place"].toString(), units[(size_t) i].place.toString());
        EXPECT_EQ (listed["model"].toString(), modelWord (i));
        // Holds for units in their bootloaders too, because every row of the table sets up its
        // units with v27.
        EXPECT_EQ (listed["firmware"].toString(), "2.7");
        EXPECT_EQ ((bool) listed["bootloader_mode"], inItsBootloader (i));
        EXPECT_TRUE ((bool) listed["answered"]);
        EXPECT_TRUE (listed["problem"].isVoid());
    }

    // Being asked for its version does not count as a change to a unit, otherwise the set could
    // not be empty after a listing in which each unit answered.
    EXPECT_TRUE (desk.unitsChanged().empty()) << desk.world.transcript().toString();

    // The plain listing: a header and one line per unit.
    EXPECT_EQ (desk.run ({ "devices" }), 0);
    juce::StringArray lines;
    // Trailing line breaks are cut off first so that they cannot count as lines: three units must
    // give exactly four.
    lines.addLines (juce::String (desk.out.str()).trimEnd());
    ASSERT_EQ (lines.size(), (int) units.size() + 1) << desk.out.str();
    EXPECT_TRUE (lines[0].startsWith ("PLACE"));

    // The space after the place makes the match exact. Without it a line for 1-2.1 would also pass
    // as the line for 1-2.
    for (int i = 0; i < (int) units.size(); ++i)
        EXPECT_TRUE (lines[i + 1].startsWith (units[(size_t) i].place.toString() + " ")) << lines[i + 1];
}

TEST_P (SeveralUnitsDesk, WithoutAPlaceSeveralUnitsAreRefusedAsBefore)
{
    // --yes answers the question about updating but does not choose a unit, so the run still ends
    // with status 5 and changes nothing.
    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json" }), 5);
    EXPECT_EQ (desk.field ("outcome"), "several-devices");
    EXPECT_TRUE (desk.unitsChanged().empty());
}

// Takes each unit through check, list and upgrade on one desk. The expected sets hold only the
// unit just chosen, although others were upgraded in earlier rounds, so unitsChanged has to speak
// of the latest run alone.
TEST_P (SeveralUnitsDesk, EachChosenByUnitIsCheckedAndUpdatedAloneThenAllAtOnce)
{
    const auto& units = GetParam().units;

    // Last first: a unit chosen later must not have been touched by the earlier ones.
    for (int chosen = (int) units.size() - 1; chosen >= 0; --chosen)
    {
        const auto place = units[(size_t) chosen].place.toString();
        SCOPED_TRACE ("--unit " + place.toStdString());

        EXPECT_EQ (desk.run ({ "check", "--unit", place, "--json" }), 0) << desk.err.str();
        EXPECT_EQ (desk.field ("outcome"), "newer-available");
        EXPECT_EQ (desk.field ("unit"), place);
        EXPECT_EQ (desk.json()["device"]["model"].toString(), modelWord (chosen));
        // The unit's own upgrade comes further down in this round, so it is still in the mode it
        // started in and inItsBootloader still applies.
        EXPECT_EQ ((bool) desk.json()["device"]["bootloader_mode"], inItsBootloader (chosen));
        EXPECT_TRUE (desk.unitsChanged().empty());

        EXPECT_EQ (desk.run ({ "list", "--unit", place, "--json" }), 0) << desk.err.str();
        EXPECT_EQ (desk.field ("model"), modelWord (chosen));
        EXPECT_TRUE (desk.unitsChanged().empty());

        EXPECT_EQ (desk.run ({ "upgrade", "--unit", place, "--yes", "--json" }), 0) << desk.err.str();
        EXPECT_EQ (desk.field ("outcome"), "upgraded");
        EXPECT_EQ (desk.unitsChanged(), std::set<int> { chosen }) << desk.world.transcript().toString();
        EXPECT_TRUE (desk.imageInstalled ("3.0", chosen));

        // The loop runs downwards, so the lower indices are the units whose turn is still to come.
        // With three units, choosing 2 checks 0 and 1, choosing 1 checks 0, and choosing 0 leaves
        // nothing to check.
        for (int other = 0; other < chosen; ++other)
        {
            EXPECT_EQ (desk.world.getUnit (other).getVersionRecord(), v27) << "unit " << other;
            EXPECT_EQ (desk.world.getUnit (other).getState(), units[(size_t) other].setup.initialState) << "unit " << other;
        }
    }

    // Now every unit is up to date: --all touches none of them and ends well.
    EXPECT_EQ (desk.run ({ "upgrade", "--all", "--json" }), 0) << desk.err.str();
    // The run got neither --yes nor an answer to read, so a unit that is already at 3.0 must not
    // lead to a question.
    EXPECT_EQ (desk.field ("outcome"), "up-to-date");
    EXPECT_TRUE (desk.unitsChanged().empty());
}

TEST_P (SeveralUnitsDesk, AllUpdatesEveryUnitInTurnAfterOneQuestion)
{
    const auto& units = GetParam().units;
    // Used only in the failure message below. The expected number of restarts is the same
    // whichever mode the units start in.
    const auto bootloaders = std::count_if (units.begin(), units.end(), [] (const auto& u) { return u.setup.initialState == UnitState::bootloader; });

    // The answer comes through the input instead of --yes, so the question is really put. It is
    // looked for in err, which leaves out as pure JSON even when a question is asked.
    EXPECT_EQ (desk.run ({ "upgrade", "--all", "--json" }, "y\n"), 0) << desk.err.str();
    EXPECT_EQ (desk.field ("outcome"), "upgraded");
    EXPECT_EQ (desk.unitsChanged(), all()) << desk.world.transcript().toString();
    // The first and last positions of the prompt differ as soon as it appears twice, as it would
    // if each unit were asked about separately.
    EXPECT_EQ (juce::String (desk.err.str()).indexOf ("[y/N]"), juce::String (desk.err.str()).lastIndexOf ("[y/N]")) << "one question";
    // A unit that starts in its bootloader needs this restart as much as one that was sent there
    // by its job, so the count equals the number of units in each row.
    EXPECT_EQ (desk.world.transcript().countUsbCommands (Wire::cmdRestartToFirmware), (int) units.size())
        << "each unit restarted once, by its own job (" << bootloaders << " started in their bootloaders)";

    const auto json = desk.json();
    ASSERT_EQ (json["units"].size(), (int) units.size());

    for (int i = 0; i < (int) units.size(); ++i)
    {
        const auto& unit = json["units"][i];
        EXPECT_EQ (unit["place"].toString(), units[(size_t) i].place.toString());
        EXPECT_EQ (unit["model"].toString(), modelWord (i));
        EXPECT_EQ (unit["before"].toString(), "2.7");
        EXPECT_EQ (unit["after"].toString(), "3.0");
        EXPECT_EQ (unit["outcome"].toString(), "upgraded");
        EXPECT_EQ ((int) unit["exit_code"], 0);
        EXPECT_TRUE (desk.imageInstalled ("3.0", i)) << "unit " << i;
    }
}

// The rows vary what could mix units up: equal models that differ only by place, different models,
// a second bus, ports behind a port such as { 2, 1 }, and units already in their bootloaders. The
// function at the end turns the row's name into part of the test's name, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P (Table, SeveralUnitsDesk, testing::Values (
    DeskRow { "twoOfOneModel", { { UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }) },
                                 { UnitSetup::tikkaII (v27), SimPlace::at (1, { 2 }) } } },
    DeskRow { "twoModels", { { UnitSetup::cadenzor (v27), SimPlace::at (1, { 4 }) },
                             { UnitSetup::tikkaII (v27), SimPlace::at (2, { 1 }) } } },
    DeskRow { "threeOneInItsBootloader", { { UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }) },
                                           { inBootloader (UnitSetup::tikkaII (v27)), SimPlace::at (1, { 2, 1 }) },
                                           { UnitSetup::cadenzor (v27), SimPlace::at (1, { 2, 3 }) } } },
    DeskRow { "twoInTheirBootloaders", { { inBootloader (UnitSetup::tikkaII (v27)), SimPlace::at (1, { 1 }) },
                                         { inBootloader (UnitSetup::tikkaII (v27)), SimPlace::at (1, { 3 }) } } },
    DeskRow { "threeTwoInTheirBootloaders", { { inBootloader (UnitSetup::cadenzor (v27)), SimPlace::at (1, { 1 }) },
                                              { UnitSetup::tikkaII (v27), SimPlace::at (1, { 2 }) },
                                              { inBootloader (UnitSetup::tikkaII (v27)), SimPlace::at (1, { 3 }) } } }
), [] (const testing::TestParamInfo<DeskRow>& row) { return std::string (row.param.name); });

//==============================================================================
TEST (SeveralUnitsByPlace, AUnitThatComesBackElsewhereStopsItsJobBeforeAnyErase)
{
    Desk desk { makeDeskCatalogue() };
    desk.addUnit (UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }));
    desk.addUnit (UnitSetup::tikkaII (v27), SimPlace::at (1, { 2 }));
    // An upgrade restarts a unit into its bootloader before it writes, so the move falls between
    // choosing the unit at 1-2 and the first block that would go to it.
    desk.world.moveUnitWhenItRestarts (1, SimPlace::at (1, { 3 }));

    EXPECT_EQ (desk.run ({ "upgrade", "--unit", "1-2", "--yes", "--json" }), 7) << desk.err.str();
    EXPECT_EQ (desk.field ("outcome"), "failed");
    EXPECT_EQ (desk.field ("error"), "The device came back at another USB port (1-3 instead of 1-2), so nothing was written to it:"
                                     " it waits there in its bootloader with its firmware unchanged - please start over with the device at 1-3");
    EXPECT_EQ (desk.world.transcript().countKind (QuenrowSim::TranscriptEntry::Kind::usbOut), 0) << "no block to any unit";
    // A restart request alone counts as a change, so the set holds unit 1 although its firmware is
    // untouched. That is why the count of USB blocks and the version record are checked
    // separately.
    EXPECT_EQ (desk.unitsChanged(), std::set<int> { 1 }) << "the restart request went to the chosen unit alone";
    EXPECT_EQ (desk.world.getUnit (1).getState(), UnitState::bootloader);
    EXPECT_EQ (desk.world.getUnit (1).getVersionRecord(), v27);

    // Chosen where it is now, it is finished from there.
    EXPECT_EQ (desk.run ({ "upgrade", "--unit", "1-3", "--yes" }), 0) << desk.err.str();
    // The index belongs to the unit and not to the port: the unit now chosen as 1-3 is still
    // number 1.
    EXPECT_EQ (desk.unitsChanged(), std::set<int> { 1 });
    EXPECT_TRUE (desk.imageInstalled ("3.0", 1));
}

// Keeps two kinds of wrong place apart. A well-formed place with no unit gives status 4 and names
// the places in use, while a malformed one gives status 2 before any unit is asked.
TEST (SeveralUnitsByPlace, APlaceWithoutAUnitSaysWhereUnitsAreAndAMalformedOneIsAUsageError)
{
    Desk desk { makeDeskCatalogue() };
    desk.addUnit (UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }));
    desk.addUnit (inBootloader (UnitSetup::cadenzor (v27)), SimPlace::at (1, { 2 }));

    for (const auto* command : { "check", "upgrade", "fetch", "list" })
    {
        SCOPED_TRACE (command);
        juce::StringArray arguments { command, "--unit", "1-4", "--json" };

        // Only fetch gets a target folder. All four commands must then end with the same status
        // and the same message.
        if (juce::String (command) == "fetch")
            arguments.addArray ({ "--to", juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName() });

        EXPECT_EQ (desk.run (arguments), 4) << desk.err.str();
        EXPECT_EQ (desk.field ("outcome"), "no-device");
        EXPECT_EQ (desk.field ("message"), "No Quenrow device detected at USB port 1-4. Units are connected at: 1-1, 1-2"
                                           " (see 'quenrow-firmware-update-cli devices').");
        EXPECT_TRUE (desk.unitsChanged().empty());
    }

    // In turn: a leading zero, a zero before the dash, no port, a dot at the end, a word, port
    // 256, and eight port numbers in a row. A unit is plugged in at 1-2, so a reader that let 1-02
    // or "1-2." pass as 1-2 would go on to update it, since --yes is given.
    for (const auto* place : { "1-02", "0-1", "1", "1-2.", "one", "1-256", "1-1.2.3.4.5.6.7.8" })
    {
        SCOPED_TRACE (place);
        EXPECT_EQ (desk.run ({ "upgrade", "--unit", place, "--yes", "--json" }), 2);
        EXPECT_EQ (desk.field ("message"), "--unit must be a place such as 1-2 or 3-1.4, as 'devices' lists them");
        // Stricter than an empty unitsChanged: a mere question to a unit would also leave an entry
        // in the transcript.
        EXPECT_EQ (desk.world.transcript().size(), 0) << "nothing asked";
    }

    // Each pair chooses in two ways that do not go together, so it is refused as a usage error,
    // even where the place given has a unit.
    EXPECT_EQ (desk.run ({ "upgrade", "--all", "--unit", "1-1" }), 2);
    EXPECT_EQ (desk.run ({ "upgrade", "--all", "--version", "3.0" }), 2);
    EXPECT_EQ (desk.run ({ "list", "--unit", "1-1", "--model", "cadenzor" }), 2);
}

// Without places, --unit has nothing to match and --all cannot tell the units apart, so both must
// end without asking either unit.
TEST (SeveralUnitsByPlace, WhereTheSystemGivesNoPlaceSeveralUnitsAreRefusedAndNotGuessed)
{
    // Wine's MIDI ports carry no place.
    Desk desk { makeDeskCatalogue() };
    // A world of its own beside the desk's. The desk lends only its settings, output streams and
    // interrupts, and its own world stays empty.
    QuenrowSim::SimWorld wine (true, QuenrowSim::PortNaming::wine);
    wine.addUnit (UnitSetup::tikkaII (v27));
    wine.addUnit (UnitSetup::cadenzor (v27));

    // Stands in for desk.run, since the edition has to be given the ports and USB of the wine
    // world. A new edition is built for each call.
    auto run = [&] (const juce::StringArray& arguments)
    {
        // The streams outlive a run, and the first run's JSON left in front of the second's would
        // spoil what desk.json and desk.field read.
        desk.out.str ({});
        desk.err.str ({});
        // An empty input, so a question would find no answer to read.
        std::istringstream in;
        CommandLineEdition edition ({ wine.midiPorts(), wine.usb(), desk.settings, true }, { desk.out, desk.err, in, false, false },
                                    desk.interrupts);
        return edition.run (arguments);
    };

    EXPECT_EQ (run ({ "upgrade", "--unit", "1-1", "--yes", "--json" }), 4);
    EXPECT_EQ (desk.field ("message"), "No Quenrow device detected at USB port 1-1. 2 connected units have no place on this system"
                                       " (it does not tell which USB port a unit is plugged into), so --unit cannot choose it:"
                                       " connect one unit only and leave out --unit.");

    EXPECT_EQ (run ({ "upgrade", "--all", "--yes", "--json" }), 5);
    const auto json = desk.json();
    EXPECT_EQ (json["outcome"].toString(), "not-all-updated");
    ASSERT_EQ (json["units"].size(), 2);

    for (int i = 0; i < 2; ++i)
    {
        EXPECT_TRUE (json["units"][i]["place"].isVoid());
        EXPECT_EQ (json["units"][i]["outcome"].toString(), "no-place");
    }

    // Nothing here clears the wine world's transcript between the two runs, so the count covers
    // both.
    EXPECT_EQ (wine.transcript().countKind (QuenrowSim::TranscriptEntry::Kind::sysExToDevice), 0) << "neither unit was asked";
}

//==============================================================================
TEST (SeveralUnitsAll, AUnitLosingPowerMidFlashIsReportedByPlaceTheOthersAreUpdatedAndTheNextRunFinishesIt)
{
    Desk desk { makeDeskCatalogue() };
    desk.addUnit (UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }));
    desk.addUnit (UnitSetup::cadenzor (v27), SimPlace::at (1, { 2 }));
    desk.addUnit (inBootloader (UnitSetup::tikkaII (v27)), SimPlace::at (1, { 3 }));

    // The first unit's 5th "program page" (its job comes first, by place).
    desk.world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdProgramPage, 4), UsbFault::powerLoss());

    // One failed unit decides the status of the whole run, but does not end it: the two units
    // after it must still be updated.
    EXPECT_EQ (desk.run ({ "upgrade", "--all", "--yes", "--json" }), 7) << desk.err.str();
    auto json = desk.json();
    EXPECT_EQ (json["outcome"].toString(), "not-all-updated");
    ASSERT_EQ (json["units"].size(), 3);

    const auto& failed = json["units"][0];
    EXPECT_EQ (failed["place"].toString(), "1-1");
    EXPECT_EQ (failed["outcome"].toString(), "failed");
    EXPECT_EQ ((int) failed["exit_code"], 7);
    EXPECT_EQ (failed["before"].toString(), "2.7");
    // The version before the job is still reported, but the one after it is null, because the
    // power went while pages were being written.
    EXPECT_TRUE (failed["after"].isVoid()) << "no valid firmware: " << desk.out.str();
    EXPECT_EQ (failed["unit_state"].toString(), "bootloader");
    EXPECT_TRUE (failed["error"].toString().isNotEmpty());
    EXPECT_EQ (desk.world.getUnit (0).getState(), UnitState::bootloader);

    for (int i : { 1, 2 })
    {
        EXPECT_EQ (json["units"][i]["outcome"].toString(), "upgraded") << i;
        EXPECT_TRUE (desk.imageInstalled ("3.0", i)) << i;
    }

    // The summary names the failed unit by its place, on a line of its own.
    EXPECT_EQ (desk.run ({ "devices" }), 0);
    EXPECT_TRUE (juce::String (desk.out.str()).contains ("1-1       Tikka II   no valid firmware  bootloader")) << desk.out.str();

    // Neither --yes nor an answer is given. Unit 0 has no firmware left to lose, and the other two
    // are already at 3.0, so the run must go through without a question.
    EXPECT_EQ (desk.run ({ "upgrade", "--all" }), 0) << "no question: only the unit without firmware is changed\n" << desk.err.str();
    EXPECT_EQ (desk.unitsChanged(), std::set<int> { 0 });
    EXPECT_TRUE (desk.imageInstalled ("3.0", 0));

    const auto summary = juce::String (desk.out.str());
    // The line breaks at both ends make this match a whole row, column widths included, so a
    // change to the table's layout has to be made here too.
    EXPECT_TRUE (summary.contains ("\n1-1       Tikka II   no valid firmware  3.0                upgraded\n")) << summary;
    EXPECT_TRUE (summary.contains ("\n1-2       Cadenzor   3.0                3.0                up-to-date\n")) << summary;
    EXPECT_TRUE (summary.endsWith ("Firmware update successful\n3 units: 1 updated, 2 already up to date.\n")) << summary;
}

// The three units stand for three decisions: 2.7 is older than 3.0 and needs a yes, 3.1 is newer
// and is kept unless a downgrade is allowed, and the erased one is updated without asking.
TEST (SeveralUnitsAll, OneQuestionForAllAnsweredNoLeavesEveryUnitWithFirmwareAlone)
{
    Desk desk { makeDeskCatalogue() };
    desk.addUnit (UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }));
    desk.addUnit (UnitSetup::cadenzor (Wire::versionBlob (3, 1)), SimPlace::at (1, { 2 }));
    desk.addUnit (inBootloader (UnitSetup::tikkaII (Wire::erasedVersion)), SimPlace::at (1, { 3 }));

    // The status is 1 for the declined question although unit 2 is upgraded in the same run, so
    // status 1 does not mean that nothing was changed.
    EXPECT_EQ (desk.run ({ "upgrade", "--all", "--json" }, "n\n"), 1) << desk.err.str();
    // The question counts only the units that wait for an answer, here one of three.
    EXPECT_TRUE (juce::String (desk.err.str()).contains ("Update 1 unit (1-1 Tikka II FW 2.7 to FW 3.0)? [y/N]")) << desk.err.str();

    const auto json = desk.json();
    EXPECT_EQ (json["units"][0]["outcome"].toString(), "declined");
    EXPECT_EQ (json["units"][1]["outcome"].toString(), "downgrade-not-allowed") << "newer than the newest published: kept";
    EXPECT_EQ (json["units"][2]["outcome"].toString(), "upgraded") << "a unit without firmware is updated unasked, as alone";
    EXPECT_EQ (desk.unitsChanged(), std::set<int> { 2 });

    // With --allow-downgrade the newer one is asked about too.
    EXPECT_EQ (desk.run ({ "upgrade", "--all", "--allow-downgrade" }, "y\n"), 0) << desk.err.str();
    // Two units now, with the downgrade marked as such. Unit 2 got 3.0 in the run before, so it is
    // neither asked about nor changed again.
    EXPECT_TRUE (juce::String (desk.err.str()).contains ("Update 2 units (1-1 Tikka II FW 2.7 to FW 3.0; 1-2 Cadenzor FW 3.1 DOWNGRADE to FW 3.0)?"));
    // The outer parentheses are needed: the preprocessor would take the comma between 0 and 1 as
    // one between macro arguments.
    EXPECT_EQ (desk.unitsChanged(), (std::set<int> { 0, 1 }));
}

TEST (SeveralUnitsAll, AStopEndsTheRunOnceTheUnitBeingUpdatedIsSafeAndASecondCtrlCQuitsAtOnce)
{
    struct Case
    {
        const char* what;
        ScriptedInterrupts::Requests requests;
        int whenCommand;                 // the request comes with the first block of this command to the first unit
        int status;
        const char* firstOutcome;
        // Null marks the case that quits at once. The unit's state and version are then not
        // checked, so firstVersion has no effect in that row.
        const char* firstState;          // the first unit's state after the run
        juce::uint16 firstVersion;
    };

    // What a stop does depends on when it comes. In the test transfer the old firmware is still
    // whole, so the job ends there and 2.7 stays. In the flash write the job is carried through to
    // 3.0 first. A second Ctrl-C does not wait for either.
    const Case cases[] = {
        { "SIGTERM in the test transfer", ScriptedInterrupts::endRequests (1), Wire::cmdCheckCrc, 130, "stopped", "firmware", v27 },
        { "Ctrl-C in the flash write", ScriptedInterrupts::ctrlC (1), Wire::cmdProgramPage, 130, "upgraded", "firmware", v30 },
        { "a second Ctrl-C in the test transfer", ScriptedInterrupts::ctrlC (2), Wire::cmdCheckCrc, 130, "stopped", nullptr, v27 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Desk desk { makeDeskCatalogue() };
        desk.addUnit (UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }));
        desk.addUnit (UnitSetup::tikkaII (v27), SimPlace::at (1, { 2 }));
        desk.slowWire (1);

        auto& transcript = desk.world.transcript();
        // The index is negative until the command has been sent, so the request is held back until
        // the job has reached that step. The transcript is captured by reference because it fills
        // up during the run; a copy would stay empty.
        desk.interrupts.script (c.requests, [&transcript, code = c.whenCommand] { return transcript.indexOfFirstUsbCommand (code) >= 0; });

        // The status is the same in every case, even where the first unit was upgraded, because
        // the second one was not started.
        EXPECT_EQ (desk.run ({ "upgrade", "--all", "--yes", "--json" }), c.status) << desk.err.str();
        const auto json = desk.json();
        EXPECT_EQ (json["outcome"].toString(), "stopped");
        EXPECT_EQ (json["units"][0]["outcome"].toString(), c.firstOutcome);
        EXPECT_EQ (json["units"][1]["outcome"].toString(), "not-started");
        // Unit 0 is in the set even where it kept 2.7, since being restarted for the job already
        // counts as a change.
        EXPECT_EQ (desk.unitsChanged(), std::set<int> { 0 }) << "the second unit was never touched";
        EXPECT_EQ (desk.world.getUnit (1).getVersionRecord(), v27);
        EXPECT_EQ (desk.quitAtOnce, c.firstState == nullptr);

        if (c.firstState != nullptr)
        {
            EXPECT_EQ (desk.world.getUnit (0).getVersionRecord(), c.firstVersion);
            EXPECT_EQ (desk.world.getUnit (0).getState(), UnitState::firmware);
        }
        else
        {
            EXPECT_EQ (json["units"][0]["stop"].toString(), "at-once");
        }
    }
}

} // namespace
