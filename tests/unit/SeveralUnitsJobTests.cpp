// Several units on one desk: the worker lists them all read-only, and with a chosen place its
// check and its job reach that unit alone, on the simulated hosts and the loopback HTTPS server.
#include <gtest/gtest.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_upgrade/DeviceCheck.h>
#include <set>

using Quenrow::DeviceCheck;
using Quenrow::DeviceID;
using Quenrow::UnitPlace;
using QuenrowSim::ContainerBuilder;
using QuenrowSim::SimPlace;
using QuenrowSim::TranscriptEntry;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
namespace Wire = QuenrowSim::Wire;

namespace
{

// Version records hold the major number from bit 7 up and the minor number below it, so 2.7 is
// 0x0107 and 3.0 is 0x0180.
constexpr auto v27 = Wire::versionBlob (2, 7);
constexpr auto v30 = Wire::versionBlob (3, 0);
// Fills a unit's writable pages before a test, so that an erased or programmed page no longer
// compares equal to it in holdsOldCode().
const std::vector<juce::uint32> oldCode (Wire::pageWords, 0x5A5A0F0Fu);
const std::vector<uint8_t> restartRequest { Wire::sysExStart, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, Wire::sysExEnd };

QuenrowSim::FirmwareCatalogue makeCatalogue()
{
    QuenrowSim::FirmwareCatalogue catalogue;

    for (auto model : { Wire::modelTikkaII, Wire::modelCadenzor })
        for (auto* version : { "2.7", "3.0" })
            catalogue.publish (ContainerBuilder (model, juce::String (version)).withCodePages (4, 12));

    return catalogue;
}

UnitSetup inBootloader (UnitSetup setup)
{
    setup.initialState = UnitState::bootloader;
    return setup;
}

// The position in a list of these is also the unit's index in the world, since Desk adds them in
// order; the tests rely on it when they compare getUnit (i) with units[i].
struct UnitOnDesk
{
    UnitSetup setup;
    SimPlace place;
};

/** A desk with units at their places, a loopback server publishing 2.7 and 3.0 of both models,
    and the worker as the command-line edition makes it (no window). */
struct Desk
{
    // Starts the server before its address and certificate authority are read into the settings,
    // and creates the worker last, from complete settings. ASSERT_ cannot be used in a
    // constructor, so a server that fails to start is recorded and the test goes on.
    explicit Desk (const std::vector<UnitOnDesk>& units)
    {
        EXPECT_TRUE (server.start());
        settings = { server.getBaseURL(), "https://quenrow.test", server.getCertificateAuthority() };

        for (const auto& u : units)
        {
            auto& unit = world.addUnit (u.setup, u.place);

            for (int page = Wire::firstWritablePage; page < Wire::numPages; ++page)
                unit.setPage (page, oldCode);
        }

        worker = std::make_unique<Quenrow::FirmwareUpgrader> (nullptr, world.midiPorts(), world.usb(), settings);
    }

    /** The job behind the check, on its thread, while this (the message) thread pumps messages. */
    bool runJob (const char* version)
    {
        worker->selectVersion (version);
        worker->startThread();

        // Messages posted from other threads, such as the simulator's MIDI list changes, are
        // delivered while this loop runs; merely joining the thread would hold them back until the
        // job ended.
        while (worker->isThreadRunning())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

        return worker->jobSucceeded;
    }

    /** The units that got a restart request or a bootloader block other than the model and version queries. */
    std::set<int> unitsChanged()
    {
        // Covers the time since the transcript was last cleared. A set keeps one entry per unit
        // however many blocks it got, so comparing it with { chosen } shows both that this unit
        // was reached and that no other was.
        std::set<int> changed;

        for (const auto& e : world.transcript().getEntries())
        {
            if (e.kind == TranscriptEntry::Kind::sysExToDevice && e.bytes == restartRequest)
                changed.insert (e.unitIndex);

            // Identify and read version leave the unit as it is, so the check and the listing may
            // send them without counting as a change.
            if (e.kind == TranscriptEntry::Kind::usbOut && e.commandCode != Wire::cmdIdentify && e.commandCode != Wire::cmdReadVersion)
                changed.insert (e.unitIndex);
        }

        return changed;
    }

    // True if each writable page still has the pattern the constructor wrote; one differing word
    // in one page is enough for false.
    bool holdsOldCode (int index)
    {
        for (int page = Wire::firstWritablePage; page < Wire::numPages; ++page)
            if (world.getUnit (index).getPage (page) != oldCode)
                return false;

        return true;
    }

    QuenrowSim::SimWorld world;
    QuenrowSim::FirmwareServer server { makeCatalogue() };
    Quenrow::Settings settings;
    // Declared last and so destroyed first, while the world whose MIDI ports and USB it was given
    // still exists.
    std::unique_ptr<Quenrow::FirmwareUpgrader> worker;
};

// Puts a unit on one line for comparison, for example "1-2 Tikka II 2.7 bootloader"; the problem
// follows in brackets if the unit did not answer.
juce::String describe (const Quenrow::ConnectedUnit& unit)
{
    return Quenrow::describePlace (unit.place) + " " + Quenrow::getDeviceName (unit.model) + " " + unit.firmware.versionString
             + (unit.inBootloaderMode ? " bootloader" : "") + (unit.answered ? "" : " (" + unit.problem + ")");
}

struct DeskCase
{
    const char* name;
    std::vector<UnitOnDesk> units;
    juce::StringArray listing;   // as describe() writes each unit, by place
};

// GoogleTest finds this by its name and signature; without it a failure would print the struct as
// raw bytes.
void PrintTo (const DeskCase& c, std::ostream* os)   { *os << c.name; }

class SeveralUnits : public testing::TestWithParam<DeskCase> {};

} // namespace

//==============================================================================
TEST_P (SeveralUnits, AreListedReadOnlyWithTheirPlacesAndRefusedWithoutOne)
{
    const auto& c = GetParam();
    Desk desk (c.units);
    auto& worker = *desk.worker;

    juce::StringArray listed;

    for (const auto& unit : worker.listConnectedUnits())
        listed.add (describe (unit));

    EXPECT_EQ (listed.joinIntoString ("; "), c.listing.joinIntoString ("; "));
    EXPECT_TRUE (desk.unitsChanged().empty()) << "only the model and version were asked";

    for (int i = 0; i < desk.world.getNumUnits(); ++i)
        EXPECT_EQ (desk.world.getUnit (i).getState(), c.units[(size_t) i].setup.initialState) << "unit " << i;

    // Without a chosen place, several units are refused as before; at an empty place there is none.
    EXPECT_FALSE (worker.getChosenPlace().has_value());
    EXPECT_EQ (DeviceCheck::run (worker).verdict, DeviceCheck::Verdict::severalDevices);

    // No desk in the table has a unit at 4-4. The check must say that nothing is there and must
    // not fall back to a unit elsewhere.
    worker.setChosenPlace (UnitPlace::fromString ("4-4"));
    EXPECT_EQ (DeviceCheck::run (worker).verdict, DeviceCheck::Verdict::noDevice);
    EXPECT_TRUE (desk.unitsChanged().empty());
}

TEST_P (SeveralUnits, EachChosenByItsPlaceIsUpdatedAndNoOtherIsTouched)
{
    const auto& c = GetParam();
    Desk desk (c.units);
    auto& worker = *desk.worker;

    // Goes from the last unit to the first, so those below the chosen index still have 2.7 and
    // their old code. With three units, updating 2 checks 0 and 1, and updating 1 checks 0; the
    // units done earlier are covered by unitsChanged().
    for (int chosen = (int) c.units.size() - 1; chosen >= 0; --chosen)
    {
        const auto place = c.units[(size_t) chosen].place;
        SCOPED_TRACE ("unit " + std::to_string (chosen) + " at " + place.toString().toStdString());
        desk.world.transcript().clear();
        worker.setChosenPlace (UnitPlace::fromString (place.toString()));

        const auto check = DeviceCheck::run (worker);
        ASSERT_EQ (check.verdict, DeviceCheck::Verdict::newerAvailable) << check.title << ": " << check.message;
        // A newer version alone would not show which unit was asked; the model and the bootloader
        // flag do, where the units on the desk differ in them.
        EXPECT_EQ (getDeviceCode (check.presence.model), c.units[(size_t) chosen].setup.modelCode);
        EXPECT_EQ (check.presence.inBootloaderMode, c.units[(size_t) chosen].setup.initialState == UnitState::bootloader);

        ASSERT_TRUE (desk.runJob ("3.0")) << worker.errorMessage;
        // Equality, not mere membership: a block sent to a second unit fails here, and so does a
        // job that reports success without reaching the chosen one.
        EXPECT_EQ (desk.unitsChanged(), std::set<int> { chosen }) << desk.world.transcript().toString();

        auto& unit = desk.world.getUnit (chosen);
        EXPECT_EQ (unit.getVersionRecord(), v30);
        EXPECT_EQ (unit.getState(), UnitState::firmware);
        EXPECT_EQ (DeviceCheck::run (worker).verdict, DeviceCheck::Verdict::upToDate);

        // The ones not chosen yet are as they were.
        for (int other = 0; other < chosen; ++other)
        {
            EXPECT_EQ (desk.world.getUnit (other).getVersionRecord(), v27) << "unit " << other;
            EXPECT_EQ (desk.world.getUnit (other).getState(), c.units[(size_t) other].setup.initialState) << "unit " << other;
            EXPECT_TRUE (desk.holdsOldCode (other)) << "unit " << other;
        }
    }
}

// A place reads as the bus, a dash, then the ports with dots between them, so SimPlace::at (1, {
// 3, 4 }) is listed as 1-3.4. The lambda makes each name part of a test's name, so names must be
// unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Table, SeveralUnits, testing::Values (
    DeskCase { "twoOfOneModel",
               { { UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }) }, { UnitSetup::tikkaII (v27), SimPlace::at (1, { 2 }) } },
               { "1-1 Tikka II 2.7", "1-2 Tikka II 2.7" } },
    DeskCase { "oneOfEachModel",
               { { UnitSetup::tikkaII (v27), SimPlace::at (1, { 3 }) }, { UnitSetup::cadenzor (v27), SimPlace::at (2, { 1 }) } },
               { "1-3 Tikka II 2.7", "2-1 Cadenzor 2.7" } },
    DeskCase { "threeOneInItsBootloader",
               { { UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }) }, { inBootloader (UnitSetup::tikkaII (v27)), SimPlace::at (1, { 2 }) },
                 { UnitSetup::cadenzor (v27), SimPlace::at (1, { 3, 4 }) } },
               { "1-1 Tikka II 2.7", "1-2 Tikka II 2.7 bootloader", "1-3.4 Cadenzor 2.7" } },
    DeskCase { "twoInTheirBootloaders",
               { { inBootloader (UnitSetup::tikkaII (v27)), SimPlace::at (1, { 1 }) }, { inBootloader (UnitSetup::cadenzor (v27)), SimPlace::at (1, { 2 }) } },
               { "1-1 Tikka II 2.7 bootloader", "1-2 Cadenzor 2.7 bootloader" } }
), [] (const testing::TestParamInfo<DeskCase>& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
TEST (SeveralUnitsListing, SaysWhatEachUnitHoldsAndWhatCouldNotBeAsked)
{
    // With an erased version record the unit still answers from its bootloader, so the listing can
    // tell it from a unit that says nothing.
    auto noFirmware = inBootloader (UnitSetup::tikkaII (Wire::erasedVersion));
    Desk desk ({ { noFirmware, SimPlace::at (1, { 1 }) },
                 { UnitSetup::oldCadenzor (Wire::versionBlob (2, 4)), SimPlace::at (1, { 2 }) },
                 { UnitSetup::tikkaII (v27), SimPlace::at (1, { 3 }) } });

    // The unit at 1-3 keeps quiet.
    desk.world.faults().addSysExFault (QuenrowSim::SysExTrigger::always (QuenrowSim::SysExRequest::versionQuery),
                                       QuenrowSim::SysExFault::noReply());
    auto& worker = *desk.worker;
    // A choice made beforehand must neither narrow the listing to one unit nor be lost by it.
    worker.setChosenPlace (UnitPlace::fromString ("1-3"));

    const auto units = worker.listConnectedUnits();
    ASSERT_EQ (units.size(), 3u);

    // Invalid firmware is this unit's answer, but for units[2] it stands for the lack of one;
    // answered and problem tell the two apart.
    EXPECT_EQ (describe (units[0]), "1-1 Tikka II Invalid firmware bootloader");
    EXPECT_TRUE (units[0].answered) << "no valid firmware is an answer";
    EXPECT_EQ (describe (units[1]), "1-2 Cadenzor 2.4");
    EXPECT_TRUE (units[1].oldBootloader);
    EXPECT_EQ (describe (units[2]), "1-3 Tikka II Invalid firmware (Failed to communicate with the device via USB-MIDI)");

    EXPECT_EQ (Quenrow::describePlace (worker.getChosenPlace()), "1-3") << "the chosen place stays";
    EXPECT_EQ (worker.deviceID, DeviceID::INVALID) << "the device fields describe no unit";
    EXPECT_TRUE (desk.unitsChanged().empty());
}

TEST (SeveralUnitsListing, UnitsWithoutAPlaceAreListedAndOnlyOneAloneOnItsLinkIsAsked)
{
    // Under Wine, MIDI ports carry no place; a bootloader without port numbers has none either.
    Desk desk ({ { UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }) } });
    // A second world beside the desk's: the desk is there for its server and settings, while the
    // listing below runs on this one's ports.
    QuenrowSim::SimWorld wine (true, QuenrowSim::PortNaming::wine);
    wine.addUnit (UnitSetup::tikkaII (v27));
    wine.addUnit (UnitSetup::cadenzor (Wire::versionBlob (2, 6)));
    wine.addUnit (inBootloader (UnitSetup::tikkaII (Wire::versionBlob (2, 5))), SimPlace::at (1, {}));
    Quenrow::FirmwareUpgrader worker (nullptr, wine.midiPorts(), wine.usb(), desk.settings);

    juce::StringArray listed;

    for (const auto& unit : worker.listConnectedUnits())
        listed.add (describe (unit));

    // The bootloader is alone on USB and can be asked, so its 2.5 is shown. Two units run their
    // firmware on the MIDI side, so neither is alone there, and both are listed without a version.
    EXPECT_EQ (listed.joinIntoString ("; "),
               "unknown Tikka II 2.5 bootloader; "
               "unknown Cadenzor Invalid firmware (Not asked: the system does not tell which USB port it is plugged into); "
               "unknown Tikka II Invalid firmware (Not asked: the system does not tell which USB port it is plugged into)");
    EXPECT_EQ (wine.transcript().countKind (TranscriptEntry::Kind::sysExToDevice), 0) << "neither MIDI unit was asked";
}

//==============================================================================
TEST (SeveralUnitsMovedCable, AUnitThatComesBackElsewhereStopsTheJobBeforeAnythingIsChanged)
{
    // Two units of the same model and version, so neither of these can tell the job which one came
    // back; the place has to.
    Desk desk ({ { UnitSetup::tikkaII (v27), SimPlace::at (1, { 1 }) }, { UnitSetup::tikkaII (v27), SimPlace::at (1, { 2 }) } });
    auto& worker = *desk.worker;
    const auto chosen = UnitPlace::fromString ("1-2");
    worker.setChosenPlace (chosen);
    ASSERT_EQ (DeviceCheck::run (worker).verdict, DeviceCheck::Verdict::newerAvailable);

    // Someone moves the cable while the unit restarts into its bootloader.
    desk.world.moveUnitWhenItRestarts (1, SimPlace::at (1, { 3 }));
    desk.world.transcript().clear();

    EXPECT_FALSE (desk.runJob ("3.0"));
    // Checked twice: this line ties the job to getMovedUnitMessage with both places, the next pins
    // the text the user reads.
    EXPECT_EQ (worker.errorMessage, Quenrow::FirmwareUpgrader::getMovedUnitMessage (*chosen, UnitPlace::fromString ("1-3")));
    EXPECT_EQ (worker.errorMessage, "The device came back at another USB port (1-3 instead of 1-2), so nothing was written to it:"
                                    " it waits there in its bootloader with its firmware unchanged - please start over with the device at 1-3");
    EXPECT_EQ (worker.getJobStage(), Quenrow::FirmwareUpgrader::JobStage::enteringBootloader);
    EXPECT_TRUE (worker.unitCameBackElsewhere);

    // Only the restart request went out, to the chosen unit; not a block to the unit elsewhere.
    EXPECT_EQ (desk.unitsChanged(), std::set<int> { 1 });
    // Zero blocks out means that not even the identify or version query, which unitsChanged()
    // leaves out, was sent.
    EXPECT_EQ (desk.world.transcript().countKind (TranscriptEntry::Kind::usbOut), 0);

    auto& moved = desk.world.getUnit (1);
    EXPECT_EQ (moved.getState(), UnitState::bootloader);
    EXPECT_EQ (moved.getVersionRecord(), v27);
    EXPECT_TRUE (desk.holdsOldCode (1));
    EXPECT_EQ (desk.world.getUnit (0).getState(), UnitState::firmware);

    // Chosen where it is now, it is updated from its bootloader.
    worker.setChosenPlace (UnitPlace::fromString ("1-3"));
    ASSERT_EQ (DeviceCheck::run (worker).verdict, DeviceCheck::Verdict::newerAvailable);
    desk.world.transcript().clear();
    ASSERT_TRUE (desk.runJob ("3.0")) << worker.errorMessage;
    // The flag belongs to one job: a later one that succeeds must not still carry it.
    EXPECT_FALSE (worker.unitCameBackElsewhere);
    EXPECT_EQ (desk.unitsChanged(), std::set<int> { 1 });
    EXPECT_EQ (moved.getVersionRecord(), v30);
}

TEST (SeveralUnitsMovedCable, AUnitThatComesBackWithoutAPlaceIsNotTakenEither)
{
    Desk desk ({ { UnitSetup::tikkaII (v27), SimPlace::at (1, { 2 }) } });
    auto& worker = *desk.worker;
    worker.setChosenPlace (UnitPlace::fromString ("1-2"));
    ASSERT_EQ (DeviceCheck::run (worker).verdict, DeviceCheck::Verdict::newerAvailable);

    // A bus without port numbers gives no place to name, so the message says where the unit should
    // be and not where it is.
    desk.world.moveUnitWhenItRestarts (0, SimPlace::at (1, {}));
    desk.world.transcript().clear();

    EXPECT_FALSE (desk.runJob ("3.0"));
    EXPECT_EQ (worker.errorMessage, "The device came back at another USB port (not 1-2), so nothing was written to it:"
                                    " it waits in its bootloader with its firmware unchanged - please plug it back into 1-2 and start over");
    // A place that cannot be told counts as not the chosen one, even with a single unit on the
    // desk.
    EXPECT_EQ (desk.world.transcript().countKind (TranscriptEntry::Kind::usbOut), 0);
}
