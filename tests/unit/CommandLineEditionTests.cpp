// The command-line edition's commands in-process (see CommandLineDesk.h).
#include "CommandLineDesk.h"
#include <quenrow_upgrade/FirmwareFolder.h>

using namespace CommandLineDesk;

namespace
{

// Compared in full with the JSON message, so the blank line between the two sentences is part of
// what is checked.
const juce::String noDeviceMessage ("No Quenrow device detected over USB. Please make sure your device is connected.\n\n"
                                    "See the Tikka manual for more troubleshooting information.");

//==============================================================================
TEST (CommandLineCheck, EachVerdictHasItsExitCodeJsonAndTheWindowsSentences)
{
    // One row is one state of the world and everything `check` must report about it. The status is
    // expected twice, as the return value of the run and as `exit_code` in the JSON.
    struct Case
    {
        const char* what;
        // Runs on a fresh desk that has a running server and no unit, so the "no device" row has
        // nothing to arrange.
        std::function<void (Desk&)> arrange;
        int status;
        juce::String outcome, title, message;
        juce::String model, firmware, newest;   // empty: null in the JSON
    };

    // Lambdas in the table capture this by reference and run later in the loop, so it has to stay
    // declared ahead of the table and in the same scope.
    const auto tikka27 = UnitSetup::tikkaII (v27);

    // Status 0 covers both a newer release and a merely different one, as when the unit is on 3.1
    // and the newest is 3.0. Only `outcome` and the sentences tell those two apart.
    const Case cases[] = {
        { "no device", [] (Desk&) {}, 4, "no-device", "No device connected", noDeviceMessage, {}, {}, {} },
        { "ports open but no usable answer",
          [&] (Desk& d)
          {
              d.addUnit (tikka27);
              // The unit stays attached and its ports open, but each version answer arrives cut
              // short. The verdict is therefore a communication error and not "no device", and
              // model and firmware stay empty.
              d.world.faults().addSysExFault (SysExTrigger::always (SysExRequest::versionQuery), SysExFault::truncated (9));
          },
          7, "communication-error", "Failed to communicate with device",
          "A Quenrow device was detected with errors:\nFailed to communicate with the device via USB-MIDI"
          "\n\nPlease try restarting this application.\n\nSee also the Tikka manual for more troubleshooting information.",
          {}, {}, {} },
        { "two units", [&] (Desk& d) { d.addUnit (tikka27); d.addUnit (UnitSetup::cadenzor (v27)); },
          5, "several-devices", "Multiple devices connected", "Multiple Quenrow devices are connected, please connect one device only.",
          "cadenzor", "2.7", {} },
        { "old firmware", [] (Desk& d) { d.addUnit (UnitSetup::oldCadenzor (Wire::versionBlob (2, 4))); },
          8, "old-bootloader", "Upgrade bootloader first",
          "Your Cadenzor has an old bootloader, please upgrade it first, then go back here to update the firmware.",
          "cadenzor", "2.4", {} },
        { "server refuses connections", [&] (Desk& d) { d.addUnit (tikka27); d.server.stop(); },
          6, "list-failure", "Failed to download firmware list",
          "The list of available firmwares for your device could not be retrieved: "
          "Failed to download the firmware list, please check your internet connection",
          "tikka-ii", "2.7", {} },
        { "up to date", [] (Desk& d) { d.addUnit (UnitSetup::tikkaII (v30)); },
          3, "up-to-date", "Up to date", "Your Tikka II already has the latest firmware.\n\nCurrent firmware version: FW 3.0",
          "tikka-ii", "3.0", "3.0" },
        { "newer published", [&] (Desk& d) { d.addUnit (tikka27); },
          0, "newer-available", "New firmware available",
          "The current firmware of your Tikka II is FW 2.7\n\nNew firmware available: FW 3.0", "tikka-ii", "2.7", "3.0" },
        { "newer published, unit in its bootloader", [&] (Desk& d) { d.addUnit (inBootloader (tikka27)); },
          0, "newer-available", "New firmware available",
          "The current firmware of your Tikka II is FW 2.7\n\nNew firmware available: FW 3.0", "tikka-ii", "2.7", "3.0" },
        { "unit newer than the newest", [] (Desk& d) { d.addUnit (UnitSetup::tikkaII (Wire::versionBlob (3, 1))); },
          0, "different-available", "Different firmware available",
          "The current firmware of your Tikka II is FW 3.1. The latest public firmware available is version 3.0."
          "\n\nDo you want to DOWNGRADE your device to FW 3.0?", "tikka-ii", "3.1", "3.0" },
    };

    // Each row gets its own desk, because a stopped server or a lasting SysEx fault would
    // otherwise carry over into the next row.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Desk desk;
        c.arrange (desk);

        EXPECT_EQ (desk.run ({ "check", "--json" }), c.status);

        const auto json = desk.json();
        EXPECT_EQ (json["command"].toString(), "check");
        EXPECT_EQ (json["outcome"].toString(), c.outcome);
        EXPECT_EQ ((int) json["exit_code"], c.status);
        EXPECT_EQ (json["title"].toString(), c.title);
        EXPECT_EQ (json["message"].toString(), c.message);
        // A juce::var that is null or lacks the property reads as an empty string, so a row with
        // empty fields also passes when `device` itself is null.
        EXPECT_EQ (json["device"]["model"].toString(), c.model);
        EXPECT_EQ (json["device"]["firmware"].toString(), c.firmware);
        EXPECT_EQ (json["newest"].toString(), c.newest);
        // `check` may only ask questions here, whatever the verdict. For the row that starts in
        // the bootloader this allows just the identify and read-version commands.
        EXPECT_TRUE (desk.unitUntouched());

        // The sentences also go to standard error, for a person watching a script.
        EXPECT_TRUE (juce::String (desk.err.str()).contains (c.message));
    }
}

// The JSON cases pin the fields; this one pins the plain layout character by character. The unit
// is in its bootloader so that the extra words on the device line are covered too.
TEST (CommandLineCheck, PlainOutputNamesTheUnitTheNewestAndTheVerdict)
{
    Desk desk;
    desk.addUnit (inBootloader (UnitSetup::tikkaII (v27)));

    EXPECT_EQ (desk.run ({ "check" }), 0);
    EXPECT_EQ (desk.out.str(), "Device: Tikka II, firmware 2.7, in its bootloader\n"
                               "Newest published firmware: 3.0\n"
                               "\n"
                               "New firmware available\n"
                               "The current firmware of your Tikka II is FW 2.7\n\nNew firmware available: FW 3.0\n");
}

// `check` is not purely a query: with no valid firmware on the unit there is nothing to compare or
// downgrade, so it goes straight on to install the newest release.
TEST (CommandLineCheck, AUnitWithoutValidFirmwareGetsTheNewestAtOnceAsTheWindowDoes)
{
    Desk desk;
    // The erased version record is what marks the unit as having no valid firmware. An interrupted
    // write leaves the same state behind, which a later test relies on.
    auto& unit = desk.addUnit (inBootloader (UnitSetup::tikkaII (Wire::erasedVersion)));
    (void) unit;

    // There is no --yes and the input is empty. An empty answer counts as a refusal where
    // `upgrade` asks, so ending in "upgraded" shows that no question stood in the way.
    EXPECT_EQ (desk.run ({ "check", "--json" }), 0) << desk.err.str();
    EXPECT_EQ (desk.field ("outcome"), "upgraded");
    EXPECT_EQ (desk.field ("to"), "3.0");
    EXPECT_EQ (desk.field ("message"), "Your Tikka II has been successfully updated to FW 3.0.");
    EXPECT_TRUE (desk.imageInstalled ("3.0"));
}

//==============================================================================
TEST (CommandLineUpgrade, InstallsTheNewestWithOneLinePerStepAndTheCompletionSentence)
{
    Desk desk;
    desk.addUnit();

    EXPECT_EQ (desk.run ({ "upgrade", "--yes" }), 0) << desk.err.str();
    EXPECT_TRUE (desk.imageInstalled ("3.0"));

    const auto out = juce::String (desk.out.str());
    // The leading newline in the expected text makes sure the title starts a line of its own,
    // whatever was printed before it.
    EXPECT_TRUE (out.endsWith ("\nFirmware update successful\nYour Tikka II has been successfully updated to FW 3.0.\n")) << out;

    // Not a terminal: every step of the job once, in order, on a line of its own.
    juce::StringArray lines;
    lines.addLines (juce::String (desk.err.str()));
    lines.removeEmptyStrings();
    // Comparing whole arrays catches a missing, repeated or reordered step, and also any other
    // non-empty line that finds its way to standard error.
    EXPECT_EQ (lines, (juce::StringArray { "Downloading firmware 3.0...", "Verifying firmware 3.0...",
                                           "Updating device firmware to 3.0...", "Waiting for device to restart..." }));
}

TEST (CommandLineUpgrade, OnATerminalProgressIsOneLineRewrittenInPlace)
{
    Desk desk;
    desk.addUnit();
    // Stretches the job so that the progress line is rewritten many times; the count further down
    // needs more than 10 rewrites.
    desk.slowWire (2);

    // Asking for the version the unit already runs ends with status 3 even with --allow-downgrade.
    // Nothing is installed, so the next run still starts from 2.7.
    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--version", "2.7", "--allow-downgrade", "--json" }, {}, true), 3);
    EXPECT_EQ (desk.field ("outcome"), "up-to-date");

    // The version is matched without regard to case: "3.0-BETA" finds the release, which is then
    // reported in its published spelling, "3.0-beta".
    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--version", "3.0-BETA", "--json" }, {}, true), 0) << desk.err.str();
    EXPECT_EQ (desk.field ("to"), "3.0-beta");

    // One line: every rewrite starts at its beginning; the line ends once, before the outcome.
    const auto err = juce::String (desk.err.str());
    // The cut keeps its first carriage return and stops before the newline that closes the
    // progress line. What precedes it is checked separately, as it must end in a newline.
    const auto progressLine = err.fromFirstOccurrenceOf ("\r", true, false).upToFirstOccurrenceOf ("\n", false, false);
    EXPECT_TRUE (err.upToFirstOccurrenceOf ("\r", false, false).endsWith ("\n")) << "it starts on a line of its own";
    EXPECT_TRUE (progressLine.startsWith ("\r")) << progressLine;
    EXPECT_TRUE (progressLine.contains ("% Updating device firmware to 3.0-beta...")) << progressLine;
    EXPECT_TRUE (progressLine.trimEnd().endsWith ("\r100% Waiting for device to restart...")) << progressLine;

    juce::StringArray shown;
    // Each carriage return starts a new rewrite, so splitting on it yields one entry per state
    // that was shown.
    shown.addTokens (progressLine, "\r", "");
    shown.removeEmptyStrings();
    EXPECT_GT (shown.size(), 10) << "the percent moves";

    // Only the text after "% " is compared, with trailing blanks dropped, so padding that covers a
    // longer earlier text does no harm. A rewrite without "% " yields an empty string and fails.
    for (const auto& line : shown)
        EXPECT_TRUE (juce::StringArray ({ "Downloading firmware 3.0-beta...", "Verifying firmware 3.0-beta...",
                                          "Updating device firmware to 3.0-beta...", "Waiting for device to restart..." })
                         .contains (line.fromFirstOccurrenceOf ("% ", false, false).trimEnd())) << line;
}

// `error` holds the bare cause, while `message` wraps the same cause in the sentence for the user.
// The last check builds one from the other, so the two cannot drift apart.
TEST (CommandLineUpgrade, AFailureMidFlashEndsWithTheReportAndTheDeviceFailureStatus)
{
    Desk desk;
    desk.addUnit();
    // The cable comes out as the fourth page is programmed.
    desk.world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdProgramPage, 3), UsbFault::disconnect());

    // Status 7 is also what `check` returns for a communication error, so a script sees one code
    // for trouble with the device, whether or not a write had begun.
    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json" }), 7);

    const auto json = desk.json();
    EXPECT_EQ (json["outcome"].toString(), "failed");
    EXPECT_EQ (json["title"].toString(), "Firmware update failed");
    const auto error = json["error"].toString();
    EXPECT_EQ (error, "The device disconnected during communication, please check your USB connection");
    EXPECT_EQ (json["message"].toString(), "The update of your Tikka II to FW 3.0 failed, please try again or contact support.\n\nError: " + error);
}

TEST (CommandLineUpgrade, ACtrlCDuringTheFlashWriteLetsThePassFinishAndTheUnitRestartsOnItsNewFirmware)
{
    Desk desk;
    desk.addUnit();
    // The interrupt is only seen when the edition's loop polls for it. Slower transfers leave
    // pages still to be written at that moment; on a fast wire the job could be over first.
    desk.slowWire (5);

    // Ctrl-C once the third page has been programmed: the version record is erased by then.
    desk.interrupts.script (ScriptedInterrupts::ctrlC (1),
                            [&desk] { return desk.world.transcript().countUsbCommands (Wire::cmdProgramPage) >= 3; });

    // One Ctrl-C at this point does not turn the result into a failure: the update is completed,
    // the status is 0 and not 130, and the request survives only in the `stop` field.
    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json" }), 0) << desk.err.str();
    EXPECT_EQ (desk.field ("outcome"), "upgraded");
    EXPECT_EQ (desk.field ("stop"), "after-write");
    EXPECT_EQ (desk.field ("message"), "Your Tikka II has been successfully updated to FW 3.0.");
    EXPECT_TRUE (juce::String (desk.err.str()).contains ("Too late to stop safely: the new firmware is being written.")) << desk.err.str();
    // Read from the edition after its run and kept by the desk, as the edition itself is gone by
    // then. False means that the caller may end the program in the ordinary way.
    EXPECT_FALSE (desk.quitAtOnce);
    EXPECT_TRUE (desk.imageInstalled ("3.0"));
}

TEST (CommandLineUpgrade, ASecondCtrlCDuringTheWriteQuitsAtOnceAndTheNextCheckFinishesTheUnit)
{
    Desk desk;
    auto& unit = desk.addUnit();
    desk.slowWire (5);
    // Both presses show up in the same poll, as a count of 2. The test thus covers a loop that
    // finds the second press before it has dealt with the first.
    desk.interrupts.script (ScriptedInterrupts::ctrlC (2),
                            [&desk] { return desk.world.transcript().countUsbCommands (Wire::cmdProgramPage) >= 2; });

    // 130 is the usual shell status for a program ended by Ctrl-C, 128 plus signal number 2.
    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json" }), 130);
    EXPECT_TRUE (desk.quitAtOnce);
    EXPECT_EQ (desk.field ("outcome"), "stopped");
    EXPECT_EQ (desk.field ("stop"), "at-once");
    // The edition leaves without waiting for the job, so it reports the state as unknown, although
    // the test can look at the simulated unit directly.
    EXPECT_EQ (desk.field ("unit_state"), "unknown");
    EXPECT_TRUE (desk.field ("message").contains ("may be half written")) << desk.field ("message");

    // In-process the job then ends between two pages (the real program ends there and then):
    // every page programmed had its own verdict, and the unit waits in its bootloader.
    EXPECT_EQ (unit.getState(), UnitState::bootloader);
    // The erased record is what makes recovery possible: the next `check` sees a unit without
    // valid firmware and installs the newest release by itself.
    EXPECT_EQ (unit.getVersionRecord(), Wire::erasedVersion);

    for (const auto& record : unit.getProgramLog())
        EXPECT_TRUE (record.matchedCrc.has_value()) << "page " << record.pageNumber;

    // Clears the script before the next run. The scripted condition has already been met and stays
    // met, so without this the two presses would be reported again as soon as that run starts
    // counting.
    desk.interrupts.script ({});
    desk.slowWire (0);
    // A plain `check` is enough to recover the unit; neither `upgrade` nor --yes is needed.
    EXPECT_EQ (desk.run ({ "check", "--json" }), 0) << desk.err.str();
    EXPECT_EQ (desk.field ("outcome"), "upgraded");
    EXPECT_TRUE (desk.imageInstalled ("3.0"));
}

TEST (CommandLineUpgrade, AStopBeforeAnythingIsErasedLeavesTheUnitOnItsFirmware)
{
    Desk desk;
    auto& unit = desk.addUnit();
    desk.slowWire (5);
    // By the second CRC command the job is already talking to the bootloader but has not yet
    // erased the version record. That is the window in which a stop can still leave the old
    // firmware valid.
    desk.interrupts.script (ScriptedInterrupts::ctrlC (1),
                            [&desk] { return desk.world.transcript().countUsbCommands (Wire::cmdCheckCrc) >= 2; });

    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json" }), 130);
    // Three stops are told apart in these tests: "at-step" ends with the old firmware intact and
    // status 130, "after-write" completes the update with status 0, and "at-once" quits in
    // mid-write with status 130.
    EXPECT_EQ (desk.field ("stop"), "at-step");
    EXPECT_EQ (desk.field ("unit_state"), "firmware");
    EXPECT_EQ (desk.field ("unit_firmware"), "2.7");
    EXPECT_EQ (desk.field ("message"), "Your Tikka II runs firmware 2.7.");
    // Not erasing is only half of it: the unit must also be running its firmware again and not be
    // left waiting in its bootloader.
    EXPECT_EQ (unit.getState(), UnitState::firmware);
    EXPECT_EQ (desk.world.transcript().countUsbCommands (Wire::cmdEraseVersion), 0);
}

TEST (CommandLineUpgrade, ADowngradeNeedsItsFlagAndAnAnswerOtherThanYesInstallsNothing)
{
    Desk desk;
    desk.addUnit (UnitSetup::tikkaII (Wire::versionBlob (3, 1)));

    // --yes answers the question but does not permit a downgrade. With the unit on 3.1 and the
    // newest at 3.0, the run ends before installing anything.
    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json" }), 1);
    EXPECT_EQ (desk.field ("outcome"), "downgrade-not-allowed");

    // The empty string stands for input that ends at once, as with a closed standard input, and
    // has to count as a no just like "n" or an unknown word.
    for (const auto* answer : { "n\n", "", "maybe\n" })
    {
        // Status 1 is shared by "declined" and "downgrade-not-allowed", so the outcome has to be
        // checked as well.
        EXPECT_EQ (desk.run ({ "upgrade", "--allow-downgrade", "--json" }, answer), 1);
        EXPECT_EQ (desk.field ("outcome"), "declined");
        // The question goes to standard error, which keeps standard output a single JSON object
        // even when the command asks something.
        EXPECT_TRUE (juce::String (desk.err.str()).contains ("DOWNGRADE your Tikka II from FW 3.1 to FW 3.0? [y/N]"));
        // The transcript is cleared at the start of each run, so this speaks for the current
        // answer alone.
        EXPECT_TRUE (desk.unitUntouched());
    }

    EXPECT_EQ (desk.run ({ "upgrade", "--allow-downgrade", "--json" }, "y\n"), 0) << desk.err.str();
    EXPECT_TRUE (desk.imageInstalled ("3.0"));
}

//==============================================================================
TEST (CommandLineOffline, FetchLeavesTheListAsServedAndTheFileAndAnOfflineUpgradeInstallsIt)
{
    Desk desk;
    // A juce::TemporaryFile only picks an unused path and creates nothing there, so `fetch` has to
    // make the folder itself.
    const juce::TemporaryFile scratch;
    const auto folder = scratch.getFile();

    // No unit is attached at this point. --model says which list to read, so files can be fetched
    // on a machine that has no device.
    EXPECT_EQ (desk.run ({ "fetch", "--model", "tikka-ii", "--version", "3.0", "--to", folder.getFullPathName(), "--json" }), 0)
        << desk.err.str();
    EXPECT_EQ (desk.field ("outcome"), "fetched");

    // Built by the same function as the server's catalogue, so its bodies are the exact bytes that
    // the two files on disk must match.
    const auto catalogue = makeCatalogue();
    juce::MemoryBlock listWritten, fileWritten;
    ASSERT_TRUE (folder.getChildFile ("list-tikka2.txt").loadFileAsData (listWritten));
    ASSERT_TRUE (folder.getChildFile ("firmware-tikka2-3.0.fw").loadFileAsData (fileWritten));
    EXPECT_EQ (listWritten, *catalogue.getListBody (tikka));
    EXPECT_EQ (fileWritten, *catalogue.getRelease (tikka, "3.0"));
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 2);
    // Unlike the count before it, this one includes hidden entries, so a leftover dot-file would
    // raise it above 2.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 2) << "no temporary left";
    EXPECT_EQ (desk.field ("firmware_file"), folder.getChildFile ("firmware-tikka2-3.0.fw").getFullPathName());

    // No network from here on.
    desk.server.stop();
    desk.addUnit();

    EXPECT_EQ (desk.run ({ "upgrade", "--from", folder.getFullPathName(), "--yes", "--json" }), 0) << desk.err.str();
    EXPECT_EQ (desk.field ("outcome"), "upgraded");
    EXPECT_TRUE (desk.imageInstalled ("3.0"));
}

// Without --model the unit decides which list applies, so having neither is the same "no-device"
// result that `check` gives. The target folder must not be created either.
TEST (CommandLineOffline, FetchWithoutAUnitOrAModelFindsNoDevice)
{
    Desk desk;
    const juce::TemporaryFile scratch;

    EXPECT_EQ (desk.run ({ "fetch", "--to", scratch.getFile().getFullPathName(), "--json" }), 4);
    EXPECT_EQ (desk.field ("outcome"), "no-device");
    EXPECT_FALSE (scratch.getFile().exists());
}

/** An offline folder that has something wrong with it: refused before the unit is touched. */
TEST (CommandLineOffline, HostileFilesAreRefusedWithTheDownloadsMessagesBeforeTheUnitIsTouched)
{
    struct Case
    {
        const char* what;
        // Receives a folder that already holds a valid container and a list with its digest, and
        // spoils one aspect of it. A row that wants the digest to match its altered file must
        // write the list again.
        std::function<void (const juce::File& folder)> spoil;
        int status;
        juce::String outcome, error;
    };

    const auto container = ContainerBuilder (tikka, juce::String ("3.0")).withCodePages (4, 12).build();
    const auto firmwarePath = "firmware-tikka2-3.0.fw";

    // Writes a list with the single entry 3.0 and the true digest of the given bytes. Calling it
    // for a broken file gets that file past the digest comparison, so that a later check has to
    // refuse it.
    auto writeList = [] (const juce::File& folder, const juce::MemoryBlock& file)
    {
        folder.getChildFile ("list-tikka2.txt").replaceWithText ("FWLIST:3.0:" + ContainerBuilder::digestOf (file));
    };

    const juce::String invalidMessage ("The firmware '3.0' seems to be invalid, please try again and contact support");

    const Case cases[] = {
        { "one byte changed",
          [&] (const juce::File& f)
          {
              // Works on a copy, because the container is captured by reference and the other rows
              // need it unchanged.
              auto changed = container;
              // Flips a single bit. The list still carries the digest of the original, so the two
              // no longer agree.
              static_cast<char*> (changed.getData())[2000] ^= 0x10;
              f.getChildFile (firmwarePath).replaceWithData (changed.getData(), changed.getSize());
          },
          6, "failed", invalidMessage },
        { "cut short", [&] (const juce::File& f) { f.getChildFile (firmwarePath).replaceWithData (container.getData(), container.getSize() - 1032); },
          6, "failed", invalidMessage },
        { "a newer format, listed with its own digest",
          [&] (const juce::File& f)
          {
              const auto newer = ContainerBuilder (tikka, juce::String ("3.0")).withCodePages (4, 12).withFormatVersion (257).build();
              f.getChildFile (firmwarePath).replaceWithData (newer.getData(), newer.getSize());
              // With the digest matching, only the format version is left to object to, which is
              // why this row expects a different message from the damaged files.
              writeList (f, newer);
          },
          6, "failed", "The firmware '3.0' is using a newer file format - please update this software first" },
        { "consistent CRCs, wrong file CRC, digest listed to match",
          [&] (const juce::File& f)
          {
              const auto broken = ContainerBuilder (tikka, juce::String ("3.0")).withCodePages (4, 12).withBrokenFileCRC().build();
              f.getChildFile (firmwarePath).replaceWithData (broken.getData(), broken.getSize());
              // The digest matches here as well, so the refusal has to come from the CRC inside
              // the container.
              writeList (f, broken);
          },
          6, "failed", invalidMessage },
        { "the file missing", [&] (const juce::File& f) { f.getChildFile (firmwarePath).deleteFile(); },
          6, "failed", "Failed to download firmware '3.0', please check your internet connection" },
        { "a folder in place of the file",
          [&] (const juce::File& f) { f.getChildFile (firmwarePath).deleteFile(); f.getChildFile (firmwarePath).createDirectory(); },
          6, "failed", "Failed to download firmware '3.0', please check your internet connection" },
        { "a list longer than a download may be",
          [&] (const juce::File& f)
          {
              // The entry at the start is valid; 1,048,576 spaces follow it. The list must be
              // refused for its length, not read up to the part that makes sense.
              f.getChildFile ("list-tikka2.txt").replaceWithText ("FWLIST:3.0:" + ContainerBuilder::digestOf (container)
                                                                    + juce::String::repeatedString (" ", 1024 * 1024));
          },
          6, "list-failure", {} },
        { "a list that is not one", [&] (const juce::File& f) { f.getChildFile ("list-tikka2.txt").replaceWithText ("<html>offline</html>"); },
          6, "list-failure", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Desk desk;
        const juce::TemporaryFile scratch;
        const auto folder = scratch.getFile();
        ASSERT_TRUE (folder.createDirectory());
        // The valid pair is written first and spoiled afterwards, so each row differs from an
        // installable folder only by what its lambda does.
        folder.getChildFile (firmwarePath).replaceWithData (container.getData(), container.getSize());
        writeList (folder, container);
        c.spoil (folder);

        auto& unit = desk.addUnit();
        EXPECT_EQ (desk.run ({ "upgrade", "--from", folder.getFullPathName(), "--yes", "--json" }), c.status) << desk.err.str();
        EXPECT_EQ (desk.field ("outcome"), c.outcome);

        // The list-failure rows leave the error empty, and for them only the status and the
        // outcome are compared.
        if (c.error.isNotEmpty())
        {
            EXPECT_EQ (desk.field ("error"), c.error);
            EXPECT_EQ (desk.field ("message"), "The update of your Tikka II to FW 3.0 failed, please try again or contact support.\n\nError: " + c.error);
        }

        EXPECT_TRUE (desk.unitUntouched());
        EXPECT_EQ (unit.getVersionRecord(), v27);
        EXPECT_EQ (unit.getState(), UnitState::firmware);
        // The server is running and has a good 3.0, so this catches a fallback to the network when
        // the local file is missing or refused.
        EXPECT_TRUE (desk.server.getRequests().isEmpty()) << "the network was used";
    }
}

//==============================================================================
TEST (CommandLineList, ListsTheModelsFirmwareNewestFirstWithSizesAndDigestsAndWhatIsWrongWithAFile)
{
    Desk desk;
    const auto catalogue = makeCatalogue();
    // "ab" repeated 32 times gives 64 hex digits, the length of a SHA-256 digest. The entry for
    // 2.7 is thus well formed, but does not match the file that is served.
    desk.server.updateCatalogue ([] (FirmwareCatalogue& c) { c.setListedDigest (tikka, "2.7", juce::String::repeatedString ("ab", 32)); });

    EXPECT_EQ (desk.run ({ "list", "--model", "tikka-ii", "--json" }), 0) << desk.err.str();

    const auto json = desk.json();
    EXPECT_EQ (json["model"].toString(), "tikka-ii");
    const auto* entries = json["firmware"].getArray();
    // getArray() gives a null pointer when the value is not an array, so the test must stop here
    // before the entries are used.
    ASSERT_NE (entries, nullptr);
    ASSERT_EQ (entries->size(), 3);

    // The catalogue is published as 2.7, 3.0-beta, 3.0, so this order has to come from sorting by
    // version, with the final 3.0 ranked above its own beta.
    const char* versions[] = { "3.0", "3.0-beta", "2.7" };

    for (int i = 0; i < 3; ++i)
    {
        const auto& entry = entries->getReference (i);
        EXPECT_EQ (entry["version"].toString(), versions[i]);

        if (i < 2)
        {
            const auto file = *catalogue.getRelease (tikka, versions[i]);
            EXPECT_EQ (entry["sha256"].toString(), ContainerBuilder::digestOf (file));
            EXPECT_EQ ((juce::int64) entry["bytes"], (juce::int64) file.getSize());
            EXPECT_EQ (entry["file"].toString(), "valid");
        }
        else
        {
            // A file that fails its digest is still listed, but its size is withheld. isVoid()
            // holds for a JSON null and for a missing property alike.
            EXPECT_TRUE (entry["bytes"].isVoid());
            EXPECT_EQ (entry["file"].toString(), "invalid");
        }
    }

    EXPECT_EQ (desk.run ({ "list" }), 4) << "no unit and no model";
}

// A unit is attached for each bad command line, so a command that went ahead despite its arguments
// would show up in the transcript.
TEST (CommandLineUsage, BadArgumentsAreUsageErrorsThatTouchNothing)
{
    struct Case { juce::StringArray arguments; juce::String complaint; };

    const Case cases[] = {
        { { "frobnicate" }, "unknown command 'frobnicate'" },
        { {}, "Usage: quenrow-firmware-update-cli COMMAND" },
        { { "check", "--bogus" }, "unknown option --bogus" },
        { { "check", "extra" }, "unexpected argument 'extra'" },
        { { "upgrade", "--version" }, "--version needs a value" },
        { { "upgrade", "--version", "three" }, "--version must be a version such as 2.7, 3.0-beta or 3.1-alpha" },
        { { "list", "--model", "tikka3" }, "--model must be cadenzor or tikka-ii" },
        { { "fetch", "--model", "tikka-ii" }, "--to DIR is needed" },
        { { "upgrade", "--from", "/nonexistent/folder" }, "--from: no folder '/nonexistent/folder'" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        Desk desk;
        desk.addUnit();

        EXPECT_EQ (desk.run (c.arguments), 2);
        EXPECT_TRUE (juce::String (desk.err.str()).contains (c.complaint)) << desk.err.str();
        // None of these rows passes --json, so the complaint belongs on standard error alone and
        // standard output stays empty.
        EXPECT_TRUE (desk.out.str().empty());
        EXPECT_TRUE (desk.unitUntouched());
    }

    Desk desk;
    desk.addUnit();
    // "9.9" is well formed, so it can only be rejected once the unit's model is known and its list
    // has been read. It still shares status 2 with the malformed arguments.
    EXPECT_EQ (desk.run ({ "upgrade", "--version", "9.9", "--json" }), 2);
    EXPECT_EQ (desk.field ("outcome"), "version-not-published");
    EXPECT_EQ (desk.field ("message"), "FW 9.9 is not published for your Tikka II. Published: 3.0, 3.0-beta, 2.7.");
    EXPECT_TRUE (desk.unitUntouched());
}

/** What the system handed over as bytes (or UTF-16) that are not text: refused before anything
    is looked up, fetched or written, under the command's name and in its JSON when it can be read. */
TEST (CommandLineUsage, ArgumentsThatAreNotTextAndRelativeFoldersOfAnUnreadableFolderWriteNothing)
{
    const juce::TemporaryFile scratch;
    const auto parent = scratch.getFile();
    ASSERT_TRUE (parent.createDirectory());
    const juce::String package (parent.getChildFile ("pkg").getFullPathName());

    // The arguments carry the zero-based positions of those that could not be read, with an empty
    // string in each such place. Messages count from one, so position 4 is reported as "argument
    // 5".
    struct Case { ProgramArguments arguments; bool workingFolderReadable; juce::String complaint; bool json; };

    // When several arguments are unreadable only the first is named: positions 1 and 2 give
    // "argument 2". When the command itself is unreadable, --json is not honoured and the
    // complaint appears as text only.
    const Case cases[] = {
        { { { "fetch", "--model", "tikka-ii", "--to", {}, "--json" }, { 4 } }, true,
          "argument 5 is not valid Unicode text (the value of --to)", true },
        { { { "upgrade", "--yes", "--from", {} }, { 3 } }, true, "argument 4 is not valid Unicode text (the value of --from)", false },
        { { { {}, "--json" }, { 0 } }, true, "argument 1 is not valid Unicode text", false },
        { { { "check", {}, {}, "--json" }, { 1, 2 } }, true, "argument 2 is not valid Unicode text", true },
        { ProgramArguments::of ({ "fetch", "--model", "tikka-ii", "--to", "pkg", "--json" }), false,
          "--to: the current folder's name is not valid Unicode text; give the folder as a full path", true },
        { ProgramArguments::of ({ "upgrade", "--from", "pkg" }), false,
          "--from: the current folder's name is not valid Unicode text; give the folder as a full path", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.complaint);
        Desk desk;
        desk.addUnit();
        desk.workingFolderReadable = c.workingFolderReadable;

        EXPECT_EQ (desk.run (c.arguments), 2);
        EXPECT_TRUE (juce::String (desk.err.str()).contains (c.complaint)) << desk.err.str();

        if (c.json)
        {
            EXPECT_EQ (desk.field ("outcome"), "usage-error");
            EXPECT_EQ (desk.field ("message"), c.complaint);
        }
        else
        {
            EXPECT_TRUE (desk.out.str().empty());
        }

        EXPECT_TRUE (desk.unitUntouched());
        EXPECT_TRUE (desk.server.getRequests().isEmpty()) << "the network was used";
        // The rows share this folder, so it has to be empty after each of them. The fetch that
        // really writes into it therefore comes after the loop.
        EXPECT_EQ (parent.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0) << "something was written";
    }

    // A full path needs no working folder.
    Desk desk;
    desk.workingFolderReadable = false;
    EXPECT_EQ (desk.run ({ "fetch", "--model", "tikka-ii", "--to", package, "--json" }), 0) << desk.err.str();
    EXPECT_TRUE (juce::File (package).getChildFile ("firmware-tikka2-3.0.fw").existsAsFile());
}

/** An answer is one short line of text: anything else is not a yes, and nothing is installed. */
TEST (CommandLineUpgrade, OnlyAShortLineOfYesIsAYes)
{
    // Made up of nothing but the letter of consent, so that only its length can be the reason to
    // refuse it.
    const std::string longYes (300, 'y');

    // The first two answers contain bytes that are not valid UTF-8, after and before the "y". The
    // long one is tried with and without a newline, so that the end of input does not turn it into
    // a yes.
    for (const auto& answer : { std::string ("y\x80\n"), std::string ("\xff\xfe" "y\n"), longYes + "\n", longYes })
    {
        Desk desk;
        desk.addUnit();
        EXPECT_EQ (desk.run ({ "upgrade", "--json" }, answer), 1);
        EXPECT_EQ (desk.field ("outcome"), "declined");
        EXPECT_TRUE (desk.unitUntouched());
    }

    Desk desk;
    desk.addUnit();
    // Surrounding blanks and letter case are ignored, and only the first line is the answer: " YES
    // " is accepted although more input follows it.
    EXPECT_EQ (desk.run ({ "upgrade", "--json" }, " YES \nmore input\n"), 0) << desk.err.str();
    EXPECT_TRUE (desk.imageInstalled ("3.0"));
}

} // namespace
