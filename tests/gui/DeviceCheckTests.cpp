/*
 * Runs the real main component against a simulated desk and checks which box the device check
 * shows, what its buttons do and which device details it keeps. A Desk joins simulated units and
 * ports, a local firmware server and a desktop that records boxes and opened pages. A typical test
 * adds units and faults, calls check(), then reads the recorded box and the fields of the main
 * component. Pressing a recorded button runs the box's handler, which may start a job on the
 * worker's thread; waitForCompletionReport() then runs the message loop until that job has
 * reported.
 */
#include <gtest/gtest.h>
#include <MainComponent.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include "support/RecordingDesktop.h"
#include "support/GuiTestHelpers.h"

using Quenrow::FirmwareVersion;
using QuenrowSim::FirmwareCatalogue;
using QuenrowSim::PortNaming;
using QuenrowSim::SysExFault;
using QuenrowSim::SysExRequest;
using QuenrowSim::SysExTrigger;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
using QuenrowSim::UsbCall;
using QuenrowSim::UsbFault;
using QuenrowSim::UsbTrigger;
namespace Wire = QuenrowSim::Wire;
using QuenrowTest::publishing;
using QuenrowTest::pumpUntil;
using Icon = juce::MessageBoxIconType;

namespace
{

// Handed to the main component through PlatformServices; the two page addresses below are what its
// buttons are expected to open under it.
const juce::String webSite ("https://quenrow.test");
const juce::String changelogURL ("https://quenrow.test/pages/tikka-firmware-changelog");
const juce::String bootloaderURL ("https://quenrow.test/pages/upgrade-the-cadenzor-bootloader");

const juce::String noDeviceMessage ("No Quenrow device detected over USB. Please make sure your device is connected.\n\n"
                                    "See the Tikka manual for more troubleshooting information.");
const juce::String listFailurePrefix ("The list of available firmwares for your device could not be retrieved: ");

constexpr int tikka = Wire::modelTikkaII;
constexpr int cadenzor = Wire::modelCadenzor;

// Takes its own copy, so the caller's setup stays as it was: the refusal table uses tikkaII27 both
// ways, even within one case.
UnitSetup inBootloader (UnitSetup setup)
{
    setup.initialState = UnitState::bootloader;
    return setup;
}

/** A simulated desk with a firmware server, the recording desktop and the real main component. */
struct Desk
{
    // Without arguments the desk has an empty catalogue, which is enough for a test that downloads
    // no list.
    explicit Desk (const FirmwareCatalogue& catalogue = {}, PortNaming naming = PortNaming::commandPortsOnly)
        : world (true, naming), server (catalogue)
    {
    }

    // Runs one device check and returns the box it ended with. The desktop is cleared first, so a
    // count of one box afterwards means that this check showed exactly one. It suits only checks
    // that end in a box at once; where a job starts without a question, the test calls
    // refreshDeviceAndFW() itself.
    const QuenrowTest::RecordingDesktop::Box& check()
    {
        desktop.clear();
        main->refreshDeviceAndFW();
        return desktop.lastBox();
    }

    Quenrow::FirmwareUpgrader& worker()   { return main->upgrader.getWorker(); }

    /** Waits for the job started from a dialog or by the check to report. */
    const QuenrowTest::RecordingDesktop::Box& waitForCompletionReport()
    {
        // Counted at the call, so the box that offered the job is not taken for its report. Call
        // this before the message loop has had a chance to run, or the report may already be among
        // the boxes counted here.
        const auto boxesBefore = desktop.boxes.size();
        // Waiting for the thread as well means that the job is over, not merely reported, when the
        // test reads the unit's state.
        pumpUntil ([&] { return desktop.boxes.size() > boxesBefore && ! worker().isThreadRunning(); }, 60000);
        return desktop.lastBox();
    }

    // The order of these members matters: services takes its parts from the world, the server and
    // the desktop, and main is built from services. Destruction runs the other way, so what main
    // uses is still there while it goes.
    QuenrowSim::SimWorld world;
    QuenrowSim::FirmwareServer server;
    const bool serverStarted = server.start();   // before the base URL is read
    QuenrowTest::RecordingDesktop desktop;
    Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, { server.getBaseURL(), webSite, server.getCertificateAuthority() } };
    // Last, so that it goes first: a job it started must not outlive the world it talks to.
    std::unique_ptr<MainComponent> main = std::make_unique<MainComponent> (services);
};

//==============================================================================
TEST (DeviceCheck, RefusalsShowAWarningWithOnlyClose)
{
    // One way to be refused: arrange changes a fresh desk before the check, and title and message
    // are the whole expected text of the box.
    struct Case
    {
        const char* what;
        std::function<void (Desk&)> arrange;
        juce::String title;
        juce::String message;
    };

    const auto tikkaII27 = UnitSetup::tikkaII (Wire::versionBlob (2, 7));

    // Changes only the model that the bootloader reports. The search then treats the unit as no
    // device of ours, so the box is the same as for an empty desk.
    auto unknownModel = inBootloader (tikkaII27);
    unknownModel.bootloaderModelCode = 2;

    const Case cases[] = {
        { "no device", [] (Desk&) {}, "No device connected", noDeviceMessage },
        { "unrelated ports and devices only",
          [] (Desk& d) { d.world.addUnrelatedMidiOutput ("Cadenzor"); d.world.addUnrelatedUsbDevice (0x28E9, 0x0001); },
          "No device connected", noDeviceMessage },
        { "unknown model in the bootloader", [&] (Desk& d) { d.world.addUnit (unknownModel); },
          "No device connected", noDeviceMessage },
        { "ports open but no usable answer",
          [&] (Desk& d)
          {
              d.world.addUnit (tikkaII27);
              d.world.faults().addSysExFault (SysExTrigger::always (SysExRequest::versionQuery), SysExFault::truncated (9));
          },
          "Failed to communicate with device",
          "A Quenrow device was detected with errors:\nFailed to communicate with the device via USB-MIDI"
          "\n\nPlease try restarting this application.\n\nSee also the Tikka manual for more troubleshooting information." },
        // What each system's refusals say is in BootloaderAccessTests.cpp.
        { "a unit in its bootloader that cannot be opened",
          [&] (Desk& d)
          {
              // The -1 makes every attempt to open the unit fail, so that trying again cannot hide
              // the fault.
              d.world.addUnit (inBootloader (tikkaII27));
              d.world.faults().failUsbCall (UsbCall::open, LIBUSB_ERROR_IO, -1);
          },
          "Failed to communicate with device",
          "A Quenrow device was detected with errors:\nAn internal error happened (support info:  E="
            + juce::String (libusb_strerror (LIBUSB_ERROR_IO)) + ")"
          "\n\nPlease try restarting this application.\n\nSee also the Tikka manual for more troubleshooting information." },
        { "a unit in its bootloader that does not answer",
          [&] (Desk& d)
          {
              // The first -1 matches any identify command and withTimes (-1) never uses the fault
              // up, so retries time out too. In the support info, C= is the code of the command
              // that failed, in hexadecimal.
              d.world.addUnit (inBootloader (tikkaII27));
              d.world.faults().addUsbFault (UsbTrigger::onReplyTo (Wire::cmdIdentify, -1).withTimes (-1), UsbFault::timeout());
          },
          "Failed to communicate with device",
          "A Quenrow device was detected with errors:\nTimed out while communicating with device, please check your USB connection"
          " (support info:  E=" + juce::String (libusb_strerror (LIBUSB_ERROR_TIMEOUT)) + " C=0x10)"
          "\n\nPlease try restarting this application.\n\nSee also the Tikka manual for more troubleshooting information." },
        { "two units running their firmware",
          [&] (Desk& d) { d.world.addUnit (tikkaII27); d.world.addUnit (UnitSetup::cadenzor (Wire::versionBlob (2, 7))); },
          "Multiple devices connected", "Multiple Quenrow devices are connected, please connect one device only." },
        { "one unit in its bootloader, one running its firmware",
          [&] (Desk& d) { d.world.addUnit (inBootloader (tikkaII27)); d.world.addUnit (tikkaII27); },
          "Multiple devices connected", "Multiple Quenrow devices are connected, please connect one device only." },
        { "two units in their bootloader",
          [&] (Desk& d) { d.world.addUnit (inBootloader (tikkaII27)); d.world.addUnit (inBootloader (tikkaII27)); },
          "Multiple devices connected", "Multiple Quenrow devices are connected, please connect one device only." },
        { "server refuses connections",
          [&] (Desk& d) { d.world.addUnit (tikkaII27); d.server.stop(); },
          "Failed to download firmware list",
          listFailurePrefix + "Failed to download the firmware list, please check your internet connection" },
        { "list with nothing after the prefix",
          [&] (Desk& d)
          {
              // The unit itself is fine here and the server answers; only the list's body is
              // replaced, so the refusal comes from reading the list and not from the connection.
              d.world.addUnit (tikkaII27);
              d.server.updateCatalogue ([] (FirmwareCatalogue& c) { c.setListBody (tikka, juce::String ("FWLIST:")); });
          },
          "Failed to download firmware list", listFailurePrefix + "The firmware list is invalid, please contact support" },
        { "firmware changed before the list download",
          [&] (Desk& d)
          {
              // The fault's index counts from 0, so 1 leaves the check's first version query with
              // the true answer, 2.7. The device is asked again before the list is used, and 2.8
              // no longer matches.
              d.world.addUnit (tikkaII27);
              // The second query answers version 2.8 of the same model.
              d.world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, 1),
                                              SysExFault::garbled ({ 0xF0, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0xF7 }));
          },
          "Failed to download firmware list", listFailurePrefix + "The device firmware version has changed - please start over" },
        { "unplugged before the list download",
          [&] (Desk& d)
          {
              d.world.addUnit (inBootloader (tikkaII27));
              // The check's own identify query is the first; the second (the ping) pulls the plug.
              d.world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdIdentify, 1), UsbFault::disconnect());
          },
          "Failed to download firmware list", listFailurePrefix + "The device was disconnected" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case gets its own desk, with a usable list already published, so a refusal is due
        // to what the case arranges and not to an empty catalogue.
        Desk desk (publishing (tikka, { "2.7" }));
        c.arrange (desk);

        const auto& box = desk.check();

        EXPECT_EQ (desk.desktop.boxes.size(), 1u);
        EXPECT_EQ (box.icon, Icon::WarningIcon);
        EXPECT_EQ (box.title, c.title);
        EXPECT_EQ (box.message, c.message);
        EXPECT_EQ (box.buttons, juce::StringArray ("Close"));
        // A box with only Close has nothing to act on, so no handler is given.
        EXPECT_EQ (box.handler, nullptr);

        // Nothing about the device is kept from a refused check.
        EXPECT_EQ (desk.main->deviceName, juce::String());
        // The desk is new, so these are the values the fields start with. That a refusal does not
        // reset fields filled by an earlier check is the next test's subject.
        EXPECT_EQ (desk.main->currentFW.versionBlob, 0xFFFF);
        EXPECT_EQ (desk.main->latestFW.versionBlob, 0xFFFF);
    }
}

// A refusal leaves the device's name and both versions as the last successful check set them. This
// matters beyond the check: the report at the end of an upgrade takes its device name and version
// from the same fields.
TEST (DeviceCheck, RefusedCheckKeepsWhatTheLastCheckFound)
{
    Desk desk (publishing (tikka, { "2.7" }));
    desk.world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 5)));
    ASSERT_EQ (desk.check().title, "New firmware available");

    desk.world.getUnit (0).unplug();
    ASSERT_EQ (desk.check().title, "No device connected");

    EXPECT_EQ (desk.main->deviceName, "Tikka II");
    EXPECT_EQ (desk.main->currentFW.versionString, "2.5");
    EXPECT_EQ (desk.main->latestFW.versionString, "2.7");
}

// Port names differ between systems, and the check has to find the unit under each scheme without
// opening ports that belong to others. Both models are tried under each naming, then two units at
// once, and last an old unit that needs the older request.
TEST (DeviceCheck, FindsTheUnitUnderEverySystemsPortNames)
{
    // What each system lists besides the unit; none of it may be opened.
    const juce::StringArray othersPorts { "MIDIOUT2 (Digital Piano)", "Digital Piano", "Microsoft GS Wavetable Synth", "Midi Through Port-0" };

    for (const auto naming : { PortNaming::alsa, PortNaming::windowsClassic, PortNaming::windowsMidiServices, PortNaming::wine })
    {
        SCOPED_TRACE (QuenrowSim::toString (naming));

        for (const auto model : { cadenzor, tikka })
        {
            const auto name = juce::String (model == tikka ? "Tikka II" : "Cadenzor");
            SCOPED_TRACE (name);
            Desk desk (publishing (model, { "2.7" }), naming);
            desk.world.addUnrelatedMidiOutput ("MIDIOUT2 (Digital Piano)");
            desk.world.addUnrelatedMidiInput ("Digital Piano");
            // One setup serves both models: it begins as a Tikka II and only the model code is
            // replaced, so the two runs differ in nothing else about the unit.
            auto unit = UnitSetup::tikkaII (Wire::versionBlob (2, 5));
            unit.modelCode = (juce::uint16) model;
            desk.world.addUnit (unit);

            const auto& box = desk.check();
            EXPECT_EQ (box.title, "New firmware available");
            EXPECT_EQ (box.message, "The current firmware of your " + name + " is FW 2.5\n\nNew firmware available: FW 2.7");

            for (const auto& opened : desk.world.midiPorts().getOpenedPortNames())
                EXPECT_FALSE (othersPorts.contains (opened)) << opened;
        }

        // Two units of the same model and version are the hardest to tell apart by port name, and
        // they must still count as two.
        Desk desk (publishing (tikka, { "2.7" }), naming);
        desk.world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 5)));
        desk.world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 5)));
        EXPECT_EQ (desk.check().title, "Multiple devices connected");
    }

    // An old first-model unit answers only the old request: under names that cannot tell its
    // command port, no port answers the search's request, and the query still reaches it.
    Desk desk (publishing (cadenzor, { "2.7" }), PortNaming::windowsClassic);
    desk.world.addUnit (UnitSetup::oldCadenzor (Wire::versionBlob (2, 4)));
    EXPECT_EQ (desk.check().title, "Upgrade bootloader first");
}

// A unit this old gets no upgrade offer, although the published 2.7 is newer than its 2.4: the
// bootloader advice comes first and ends the check.
TEST (DeviceCheck, OldFirmwareAsksForABootloaderUpgradeFirst)
{
    Desk desk (publishing (cadenzor, { "2.7" }));
    desk.world.addUnit (UnitSetup::oldCadenzor (Wire::versionBlob (2, 4)));

    const auto& box = desk.check();

    EXPECT_EQ (box.icon, Icon::InfoIcon);
    EXPECT_EQ (box.title, "Upgrade bootloader first");
    EXPECT_EQ (box.message, "Your Cadenzor has an old bootloader, please upgrade it first, then go back here to update the firmware.");
    EXPECT_EQ (box.buttons, juce::StringArray ("Bootloader Upgrade Instructions", "Close"));
    EXPECT_TRUE (desk.server.getRequests().isEmpty());   // no list fetched

    // Buttons are pressed by their place in box.buttons, so 1 is Close. It goes first, while
    // openedPages is still empty, so that a page opened by Close would show.
    desk.desktop.press (1);
    EXPECT_TRUE (desk.desktop.openedPages.isEmpty());

    desk.desktop.press (0);
    EXPECT_EQ (desk.desktop.openedPages, juce::StringArray (bootloaderURL));
}

// Compares the unit's version with the newest published one, which decides between three boxes:
// equal is up to date, older offers an upgrade, newer offers a downgrade. Other entries play no
// part, so a unit on 2.5 is offered 2.7 even though 2.5 is listed too. The order given to
// publishing() does not matter either: 2.5, 2.7 and 2.7, 2.5 both make 2.7 the latest.
TEST (DeviceCheck, OffersDependOnTheFirstListEntryOnly)
{
    struct Case
    {
        const char* what;
        UnitSetup unit;
        // An initializer_list does not own its strings. The lists written in the table live as
        // long as the array itself, so a Case must not be copied to somewhere that outlives it.
        std::initializer_list<const char*> published;
        juce::String title;
        juce::String message;
        juce::StringArray buttons;
        juce::String deviceName, current, latest;
    };

    const auto upgradeButtons = juce::StringArray ("Upgrade", "See Changelog", "Close");

    // A beta ranks below the release of the same number: a unit on 3.0 facing 3.0-beta is asked
    // about a downgrade, just as one on 3.0-beta facing 2.7 is.
    const Case cases[] = {
        { "same version as the newest", UnitSetup::tikkaII (Wire::versionBlob (2, 7)), { "2.5", "2.7" },
          "Up to date", "Your Tikka II already has the latest firmware.\n\nCurrent firmware version: FW 2.7",
          juce::StringArray ("See Changelog", "Close"), "Tikka II", "2.7", "2.7" },
        { "older than the newest, equal to another entry", UnitSetup::cadenzor (Wire::versionBlob (2, 5)), { "2.5", "2.7" },
          "New firmware available", "The current firmware of your Cadenzor is FW 2.5\n\nNew firmware available: FW 2.7",
          upgradeButtons, "Cadenzor", "2.5", "2.7" },
        { "older, found in its bootloader", inBootloader (UnitSetup::tikkaII (Wire::versionBlob (2, 5))), { "2.7" },
          "New firmware available", "The current firmware of your Tikka II is FW 2.5\n\nNew firmware available: FW 2.7",
          upgradeButtons, "Tikka II", "2.5", "2.7" },
        { "newer beta than the newest release", UnitSetup::tikkaII (Wire::versionBlob (3, 0, 1)), { "2.7", "2.5" },
          "Different firmware available",
          "The current firmware of your Tikka II is FW 3.0-beta. The latest public firmware available is version 2.7."
          "\n\nDo you want to DOWNGRADE your device to FW 2.7?",
          juce::StringArray ("Downgrade", "See Changelog", "Close"), "Tikka II", "3.0-beta", "2.7" },
        { "release newer than its beta", UnitSetup::tikkaII (Wire::versionBlob (3, 0)), { "3.0-beta" },
          "Different firmware available",
          "The current firmware of your Tikka II is FW 3.0. The latest public firmware available is version 3.0-beta."
          "\n\nDo you want to DOWNGRADE your device to FW 3.0-beta?",
          juce::StringArray ("Downgrade", "See Changelog", "Close"), "Tikka II", "3.0", "3.0-beta" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Desk desk (publishing (c.unit.modelCode, c.published));
        desk.world.addUnit (c.unit);

        const auto& box = desk.check();

        EXPECT_EQ (box.icon, Icon::InfoIcon);
        EXPECT_EQ (box.title, c.title);
        EXPECT_EQ (box.message, c.message);
        EXPECT_EQ (box.buttons, c.buttons);
        // Even the up-to-date box has a handler, since See Changelog has to open a page.
        EXPECT_NE (box.handler, nullptr);
        EXPECT_EQ (desk.main->deviceName, c.deviceName);
        EXPECT_EQ (desk.main->currentFW.versionString, c.current);
        EXPECT_EQ (desk.main->latestFW.versionString, c.latest);
        // Showing an offer starts nothing; the job waits for the button.
        EXPECT_FALSE (desk.worker().isThreadRunning());
    }
}

TEST (DeviceCheck, ChangelogAndCloseStartNothing)
{
    // Against the published 2.7 these three versions bring up the three boxes in turn: up to date,
    // upgrade and downgrade.
    for (const auto version : { Wire::versionBlob (2, 7), Wire::versionBlob (2, 5), Wire::versionBlob (3, 1) })
    {
        Desk desk (publishing (tikka, { "2.7" }));
        desk.world.addUnit (UnitSetup::tikkaII (version));
        const auto& box = desk.check();
        SCOPED_TRACE (box.title);

        // Looked up by text, because the places differ: See Changelog is button 0 in the
        // up-to-date box and button 1 in the other two.
        const int changelogButton = box.buttons.indexOf ("See Changelog");
        const int closeButton = box.buttons.indexOf ("Close");

        desk.desktop.press (closeButton);
        EXPECT_TRUE (desk.desktop.openedPages.isEmpty());

        desk.desktop.press (changelogButton);
        EXPECT_EQ (desk.desktop.openedPages, juce::StringArray (changelogURL));

        // Gives the message loop time to deliver anything the buttons might have set going;
        // checked at once, a job or box that comes a little later would go unnoticed.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (150);
        EXPECT_FALSE (desk.worker().isThreadRunning());
        EXPECT_EQ (desk.desktop.boxes.size(), 1u);
    }
}

TEST (DeviceCheck, UpgradeButtonLaunchesTheVersionShownWhenPressed)
{
    Desk desk (publishing (tikka, { "2.6", "2.7" }));
    desk.world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 5)));
    ASSERT_EQ (desk.check().title, "New firmware available");

    // The handler reads latestFW when the button is pressed, not when the box was shown.
    desk.main->latestFW = FirmwareVersion ("2.6");
    desk.world.getUnit (0).unplug();   // the job then stops at its first check
    desk.desktop.press (0);

    // The newest version is at index 0 of the worker's list, so 2.7 is 0 and 2.6 is 1. An index of
    // 0 would mean that the handler had kept the version from the time the box was shown.
    EXPECT_EQ (desk.worker().selectedVersionIndex, 1);

    // The report names 2.6 as well, since it reads the same latestFW as the button did.
    const auto& report = desk.waitForCompletionReport();
    EXPECT_EQ (report.icon, Icon::WarningIcon);
    EXPECT_EQ (report.title, "Firmware update failed");
    EXPECT_EQ (report.message, "The update of your Tikka II to FW 2.6 failed, please try again or contact support.\n\n"
                               "Error: The device was disconnected");
    EXPECT_TRUE (desk.desktop.openedPages.isEmpty());
}

// The downgrade button takes the same path as the upgrade button: the unit's 2.8 is newer than
// anything listed, and the job is started for entry 0, the 2.7 shown in the box.
TEST (DeviceCheck, DowngradeButtonLaunchesTheNewestListedVersion)
{
    Desk desk (publishing (tikka, { "2.7" }));
    desk.world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 8)));
    ASSERT_EQ (desk.check().title, "Different firmware available");

    desk.world.getUnit (0).unplug();
    desk.desktop.press (0);

    EXPECT_EQ (desk.worker().selectedVersionIndex, 0);
    EXPECT_EQ (desk.waitForCompletionReport().title, "Firmware update failed");
}

// When the unit's version cannot be read there is nothing to compare or to ask about, so the check
// starts the newest firmware's job by itself. Unlike the other jobs here, this one runs to its end
// and leaves 2.7 in the simulated unit.
TEST (DeviceCheck, InvalidDeviceVersionIsUpgradedAtOnceWithoutAQuestion)
{
    struct Case { const char* what; UnitSetup unit; };

    const Case cases[] = {
        { "erased version record in the bootloader", inBootloader (UnitSetup::tikkaII (Wire::erasedVersion)) },
        { "a version with the unused tag", UnitSetup::tikkaII (0xC082) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Desk desk (publishing (tikka, { "2.6", "2.7" }));
        desk.world.addUnit (c.unit);

        // Called directly because no box is expected yet, and check() would go on to read the last
        // one.
        desk.main->refreshDeviceAndFW();

        EXPECT_TRUE (desk.desktop.boxes.empty());
        EXPECT_EQ (desk.worker().selectedVersionIndex, 0);
        // Both cases end up with the same value in currentFW, whatever the unit reported, which
        // marks the version as unknown.
        EXPECT_EQ (desk.main->currentFW.versionBlob, 0xFFFF);
        EXPECT_EQ (desk.main->latestFW.versionString, "2.7");

        const auto& report = desk.waitForCompletionReport();
        EXPECT_EQ (report.title, "Firmware update successful") << report.message;
        EXPECT_EQ (report.message, "Your Tikka II has been successfully updated to FW 2.7.");
        // Read from the simulated unit, so success is confirmed by what was written and not only
        // by the report.
        EXPECT_EQ (desk.world.getUnit (0).getVersionRecord(), Wire::versionBlob (2, 7));
    }
}

// Calls the completion callback directly, without a unit or a job, to show that its text depends
// only on its two arguments and on the deviceName and latestFW already stored. A failure without
// an error text still gets the full message, ending in an empty "Error: ".
TEST (DeviceCheck, CompletionReportNamesDeviceAndVersionOfTheLastCheck)
{
    struct Case { bool success; juce::String error; Icon icon; juce::String title; juce::String message; };

    const Case cases[] = {
        { true, {}, Icon::InfoIcon, "Firmware update successful", "Your Cadenzor has been successfully updated to FW 3.0-beta." },
        { false, "The device was disconnected", Icon::WarningIcon, "Firmware update failed",
          "The update of your Cadenzor to FW 3.0-beta failed, please try again or contact support.\n\nError: The device was disconnected" },
        { false, {}, Icon::WarningIcon, "Firmware update failed",
          "The update of your Cadenzor to FW 3.0-beta failed, please try again or contact support.\n\nError: " },
    };

    for (const auto& c : cases)
    {
        Desk desk;
        desk.main->deviceName = "Cadenzor";
        desk.main->latestFW = FirmwareVersion ("3.0-beta");

        desk.main->upgradeFinishedCallback (c.success, c.error);

        const auto& box = desk.desktop.lastBox();
        EXPECT_EQ (box.icon, c.icon);
        EXPECT_EQ (box.title, c.title);
        EXPECT_EQ (box.message, c.message);
        EXPECT_EQ (box.buttons, juce::StringArray ("Close"));
        EXPECT_EQ (box.handler, nullptr);
        // Reporting leaves the fields alone, so they still describe the device afterwards.
        EXPECT_EQ (desk.main->deviceName, "Cadenzor");
        EXPECT_EQ (desk.main->latestFW.versionString, "3.0-beta");
    }
}

} // namespace
