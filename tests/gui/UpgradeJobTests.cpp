/*
 * Runs complete firmware upgrades against a simulated device and a local server, then checks the
 * flash, the version record, the traffic and the reported message. Most tests add a device, check
 * for updates, arrange a fault or a changed list, and call runJob(), which waits for the
 * completion callback. The worker thread feeds progress into a locked list and into an optional
 * hook, through which tests act in the middle of a job. A table covers the failures from before
 * the job up to the return after the restart. The last tests drive the real window and dialogs
 * through a walkthrough.
 */
#include <gtest/gtest.h>
#include <FirmwareUpdateApplication.h>
#include <SimulatorPlatform.h>
#include <Walkthrough.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_upgrade/Upgrader.h>
#include "support/RecordingDesktop.h"
#include <set>

using QuenrowSim::ContainerBuilder;
using QuenrowSim::FirmwareServer;
using QuenrowSim::SysExFault;
using QuenrowSim::SysExRequest;
using QuenrowSim::SysExTrigger;
using QuenrowSim::TranscriptEntry;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
using QuenrowSim::UsbFault;
using QuenrowSim::UsbTrigger;
namespace Wire = QuenrowSim::Wire;

namespace
{

constexpr auto v27 = Wire::versionBlob (2, 7);
constexpr auto v30 = Wire::versionBlob (3, 0);
// Has to follow the 3.0 entry in makeCatalogue(): 24 - 4 + 1 = 21. The progress, CRC and fault
// positions below are derived from it.
constexpr int pagesOf30 = 21;    // 3.0 carries pages 4 to 24

// A recognisable filler that is neither erased flash nor image data, so a page that was left alone
// can be told from one that was erased or programmed.
const std::vector<juce::uint32> junkPage (Wire::pageWords, 0x5A5A0F0Fu);
const juce::String invalidVersionMessage ("This firmware version is invalid, please select a valid version");
const juce::String invalid30Message ("The firmware '3.0' seems to be invalid, please try again and contact support");
// The support info after this text is not compared, so rows that use it set messageIsPrefix.
const juce::String timeoutPrefix ("Timed out while communicating with device, please check your USB connection (support info: ");

QuenrowSim::FirmwareCatalogue makeCatalogue()
{
    // The images differ in length: 15 pages for 2.7, 19 for 3.0-beta and 21 for 3.0.
    QuenrowSim::FirmwareCatalogue catalogue;
    catalogue.publish (ContainerBuilder (Wire::modelTikkaII, juce::String ("2.7")).withCodePages (4, 18));
    catalogue.publish (ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0-beta")).withCodePages (4, 22));
    catalogue.publish (ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 24));
    return catalogue;
}

bool sentRestartToBootloader (const QuenrowSim::SimTranscript& transcript)
{
    const std::vector<uint8_t> request { Wire::sysExStart, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, Wire::sysExEnd };
    const auto sent = transcript.getSysExToDevice();
    // Whole messages are compared byte for byte, start and end bytes included, so a request that
    // differs anywhere does not count.
    return std::find (sent.begin(), sent.end(), request) != sent.end();
}

/**
    A Tikka II running 2.7 on the simulated hosts, a loopback server publishing 2.7, 3.0-beta
    and 3.0, and the real launcher and worker. A job runs on the worker thread behind its
    progress window while the test pumps the message loop.
*/
class UpgradeJob : public testing::Test
{
public:
    // The members are public because the failure table's lambdas and whenStatusFirstShows() reach
    // into the job from outside the class.
    UpgradeJob() = default;

    /** The device, plugged in with old code in its flash. */
    void addDevice (UnitSetup setup = UnitSetup::tikkaII (v27))
    {
        // The unit has to exist before device() can look it up at index 0. Changes to the setup
        // must therefore be made before this call.
        world.addUnit (setup);

        for (int page = 4; page < Wire::numPages; ++page)
            device().setPage (page, junkPage);
    }

    /** What "Check for updates..." leaves behind: the device found and the list fetched. */
    void checkForUpdates()
    {
        auto& worker = upgrader.getWorker();
        // Both checks run directly on the calling thread. A failed ASSERT leaves this helper only;
        // the calling test carries on with its next line.
        ASSERT_TRUE (worker.checkIfDeviceConnected()) << worker.errorMessage;
        ASSERT_TRUE (worker.updateFWList()) << worker.errorMessage;
    }

    struct Stage
    {
        juce::String status;
        double progress;
    };

    /** "Upgrade" pressed for this version; returns once the completion callback has run. */
    void runJob (const juce::String& version)
    {
        // One job per fixture: nothing resets `finished`, so a second call would return at once
        // with the first job's result. The observer is installed before the launch because the
        // worker thread reads it.
        auto& worker = upgrader.getWorker();

        // Called on the worker thread.
        worker.progressObserver = [this, &worker] (double value)
        {
            const auto status = worker.getJobStatus();
            {
                // The inner scope releases the lock before onProgress runs, so a hook that changes
                // the world or the device does not hold up a reader of the stages.
                const juce::ScopedLock sl (stagesLock);
                stages.push_back ({ status, value });
            }

            if (onProgress != nullptr)
                onProgress (status, value);
        };

        // Drops the traffic of the earlier presence check, so that the command counts cover the
        // job alone.
        world.transcript().clear();
        upgrader.launchUpgrade (version);

        // The completion callback arrives on the message thread, which is this one. Waiting
        // without running the message loop would keep it from being delivered.
        ASSERT_TRUE (world.runUntil ([this] { return finished; }, 60000)) << "the job did not end";
    }

    // Returns a copy taken under the lock, so the caller can walk it while the worker may still be
    // adding stages.
    std::vector<Stage> stagesSeen()
    {
        const juce::ScopedLock sl (stagesLock);
        return stages;
    }

    // Collapses neighbouring repeats only: A, A, B, A becomes A, B, A. A status that came back
    // later would therefore show up in the comparison.
    juce::StringArray statusesSeen()
    {
        juce::StringArray statuses;

        for (const auto& s : stagesSeen())
            if (statuses.isEmpty() || statuses[statuses.size() - 1] != s.status)
                statuses.add (s.status);

        return statuses;
    }

    int countUsb (int commandCode)  { return world.transcript().countUsbCommands (commandCode); }

    // Looks at commands sent, not at the flash itself, so an erase that the device failed to carry
    // out counts too. Writing the version record is not included.
    bool flashTouched()
    {
        return countUsb (Wire::cmdEraseVersion) + countUsb (Wire::cmdErasePage) + countUsb (Wire::cmdProgramPage) > 0;
    }

    QuenrowSim::SimUnit& device()   { return world.getUnit (0); }

    /** Starts the server; its address and authority are known only once it listens. */
    Quenrow::Settings startServer()
    {
        // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE (server.start());
        return { server.getBaseURL(), "https://quenrow.test", server.getCertificateAuthority() };
    }

    // The declaration order matters: the initialiser of services calls startServer(), which needs
    // the server already built, and the upgrader at the end takes services. Moving services up
    // would use members before their construction.
    QuenrowSim::SimWorld world;
    FirmwareServer server { makeCatalogue() };
    QuenrowTest::RecordingDesktop desktop;
    Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, startServer() };

    // Written by the completion callback and read by the test, both on the message thread, so
    // these need no lock. They stand before the upgrader, whose callback sets them.
    bool finished = false;
    bool succeeded = false;
    juce::String reportedMessage;

    // Called on the message thread once the job has ended.
    Quenrow::Upgrader upgrader { [this] (bool success, juce::String message)
                                 {
                                     finished = true;
                                     succeeded = success;
                                     reportedMessage = message;
                                 },
                                 services };

    // Set it before runJob(). It is called after the stage has been recorded, and it holds one
    // function, so a later assignment replaces an earlier hook.
    std::function<void (const juce::String&, double)> onProgress;   // called on the worker thread

private:
    // Guards stages, which the worker thread appends to and the test thread copies.
    juce::CriticalSection stagesLock;
    std::vector<Stage> stages;
};

//==============================================================================
TEST_F (UpgradeJob, AnUpgradeWritesTheImageAndEndsWithTheDeviceOnTheNewVersion)
{
    addDevice();
    checkForUpdates();
    runJob ("3.0");

    ASSERT_TRUE (succeeded) << reportedMessage;
    EXPECT_TRUE (reportedMessage.isEmpty());

    // The expected contents are generated again from model and version, independently of the bytes
    // the server delivered.
    const ContainerBuilder image (Wire::modelTikkaII, juce::String ("3.0"));

    for (int p = 4; p <= 24; ++p)
    {
        const auto expected = image.patternFor ((juce::uint32) p);
        EXPECT_EQ (device().getPage (p), std::vector<juce::uint32> (expected.begin(), expected.end())) << "page " << p;
    }

    // The image ends at page 24, yet old code up to page 31 must be gone as well. Page 32, checked
    // next, marks the end of the erased range and keeps its filler.
    for (int p = 25; p <= 31; ++p)
        EXPECT_TRUE (device().isPageErased (p)) << "page " << p;

    EXPECT_EQ (device().getPage (32), junkPage);
    EXPECT_EQ (device().getVersionRecord(), v30);
    EXPECT_EQ (device().getState(), UnitState::firmware);
    EXPECT_EQ (upgrader.getWorker().firmwareVersionBlob, v30) << "as the device reported it after the restart";

    EXPECT_EQ (statusesSeen(), (juce::StringArray { "Downloading firmware 3.0...", "Verifying firmware 3.0...",
                                                     "Updating device firmware to 3.0...", "Waiting for device to restart..." }));

    // Test transfer: 0.1 + 0.9 k / N after the k-th page; the job ends at 1.
    const auto seen = stagesSeen();
    ASSERT_FALSE (seen.empty());
    EXPECT_EQ (seen.back().progress, 1.0);

    // Keeps the verifying reports from 0.1 upwards; the margin stops rounding from dropping the
    // 0.1 report itself. That leaves 1 + 21 + 1 = 23 values. Index 0 is the accepted bootloader,
    // index 7 is 0.1 + 0.9 * 7 / 21 = 0.4, and index 22 is the closing 1.
    std::vector<double> verifying;
    for (const auto& s : seen)
        if (s.status == "Verifying firmware 3.0..." && s.progress > 0.1 - 1e-9)
            verifying.push_back (s.progress);

    ASSERT_EQ (verifying.size(), (size_t) pagesOf30 + 2) << "bootloader accepted, every page, and 1 at the end";
    for (int k = 1; k <= pagesOf30; ++k)
        EXPECT_NEAR (verifying[(size_t) k], 0.1 + 0.9 * k / pagesOf30, 1e-9);

    // Each page crosses twice: once tested, once written.
    EXPECT_EQ (countUsb (Wire::cmdCheckCrc), 2 * pagesOf30);
    EXPECT_EQ (countUsb (Wire::cmdProgramPage), pagesOf30);
}

TEST_F (UpgradeJob, NothingIsErasedOrProgrammedBeforeEveryPagePassedItsTestTransfer)
{
    addDevice();
    checkForUpdates();
    runJob ("3.0");
    ASSERT_TRUE (succeeded) << reportedMessage;

    const auto entries = world.transcript().getEntries();
    // Stays at -1 until the first erase or program command is found, which also ends the loop.
    // Everything gathered below thus comes from before that command.
    int firstWrite = -1;
    int crcMatchesBefore = 0;
    std::set<int> codesBefore;

    for (int i = 0; i < (int) entries.size() && firstWrite < 0; ++i)
    {
        const auto& e = entries[(size_t) i];

        if (e.kind == TranscriptEntry::Kind::usbOut)
        {
            if (e.commandCode == Wire::cmdEraseVersion || e.commandCode == Wire::cmdErasePage || e.commandCode == Wire::cmdProgramPage)
                firstWrite = i;
            else
                codesBefore.insert (e.commandCode);
        }
        else if (e.kind == TranscriptEntry::Kind::usbIn && e.commandCode == Wire::cmdCheckCrc
                   && e.words == std::vector<juce::uint32> { Wire::replyCrcMatch })
        {
            // Counts replies that consist of the single match word, so a CRC check that was sent
            // but answered otherwise does not count as a passed page.
            ++crcMatchesBefore;
        }
    }

    // Without a write in the transcript the loop would have scanned the whole job and the counts
    // below would prove nothing about order.
    ASSERT_GE (firstWrite, 0);
    EXPECT_EQ (crcMatchesBefore, pagesOf30);
    // The loop does not treat a version write as the first write, so its absence is checked on its
    // own.
    EXPECT_EQ (codesBefore.count (Wire::cmdWriteVersion), 0u);
}

//==============================================================================
struct FailureRow
{
    // Also becomes part of the test name, so it has to be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // May be null. It edits the setup before the device is added, for traits the device must have
    // from the start.
    std::function<void (UnitSetup&)> setUpDevice;
    // May be null. It runs after the update check and before the launch, so its faults hit the job
    // and not the preparation.
    std::function<void (UpgradeJob&)> arrange;
    juce::String message;            // exact, or a prefix when `messageIsPrefix`
    bool messageIsPrefix;
    UnitState endState;
    juce::uint16 endVersionRecord;
    bool flashTouched;
};

// GoogleTest finds this through the row's namespace and prints the name; otherwise it would dump
// the bytes of the struct.
void PrintTo (const FailureRow& row, std::ostream* os)   { *os << row.name; }

// UpgradeJob already derives from testing::Test, so the parameter comes from the interface class;
// TestWithParam would add a second Test base.
class UpgradeJobFailure : public UpgradeJob, public testing::WithParamInterface<FailureRow> {};

/** Runs `action` once, on the worker thread, when the job first shows this status. */
void whenStatusFirstShows (UpgradeJob& job, const juce::String& status, std::function<void()> action)
{
    // Shared because std::function copies its captures: every copy of the hook must see the same
    // flag. The status repeats with each progress report, and exchange() lets just the first one
    // through.
    auto done = std::make_shared<std::atomic<bool>> (false);

    job.onProgress = [status, action, done] (const juce::String& current, double)
    {
        if (current == status && ! done->exchange (true))
            action();
    };
}

TEST_P (UpgradeJobFailure, EndsWithItsMessageAndLeavesTheDeviceRecovered)
{
    const auto& row = GetParam();
    auto setup = UnitSetup::tikkaII (v27);

    if (row.setUpDevice != nullptr)
        row.setUpDevice (setup);

    addDevice (setup);
    checkForUpdates();

    if (row.arrange != nullptr)
        row.arrange (*this);

    runJob ("3.0");

    EXPECT_FALSE (succeeded);

    if (row.messageIsPrefix)
    {
        EXPECT_TRUE (reportedMessage.startsWith (row.message)) << reportedMessage;
    }
    else
    {
        EXPECT_EQ (reportedMessage, row.message);
    }

    // Recovery has run by now; give a restart it started time to finish.
    world.runUntil ([this] { const auto s = device().getState(); return s != UnitState::restartingToFirmware && s != UnitState::restartingToBootloader; }, 2000);

    // On a mismatch the whole transcript is printed, since the end state depends on the recovery
    // traffic that came before.
    EXPECT_EQ (device().getState(), row.endState) << world.transcript().toString();
    EXPECT_EQ (device().getVersionRecord(), row.endVersionRecord);
    EXPECT_EQ (flashTouched(), row.flashTouched);

    if (! row.flashTouched)
    {
        // Page 4 is the first page of the image, so any programming from the start of the image
        // would have replaced its filler.
        EXPECT_EQ (device().getPage (4), junkPage);
    }
}

// Rows follow the course of a job. Failures up to the test transfer leave 2.7 in place and the
// flash untouched; a failure while flashing leaves an erased version record; from the restart
// command on, 3.0 is already recorded. Keep the last three fields of a new row in line with the
// point at which it fails.
INSTANTIATE_TEST_SUITE_P (FailureTable, UpgradeJobFailure, testing::Values (
    FailureRow { "DeviceUnpluggedBeforeTheJob", nullptr,
                 [] (UpgradeJob& job) { job.device().unplug(); },
                 "The device was disconnected", false, UnitState::unplugged, v27, false },

    FailureRow { "FirmwareListUnreachable", nullptr,
                 [] (UpgradeJob& job) { job.server.stop(); },
                 "Failed to download the firmware list, please check your internet connection", false, UnitState::firmware, v27, false },

    FailureRow { "FirmwareListInvalid", nullptr,
                 [] (UpgradeJob& job) { job.server.updateCatalogue ([] (QuenrowSim::FirmwareCatalogue& c) { c.setListBody (Wire::modelTikkaII, "FWLIST:"); }); },
                 "The firmware list is invalid, please contact support", false, UnitState::firmware, v27, false },

    FailureRow { "FileFailsItsDigest", nullptr,
                 [] (UpgradeJob& job) { job.server.setListFault (FirmwareServer::Fault::wrongDigest); },
                 invalid30Message, false, UnitState::firmware, v27, false },

    FailureRow { "BootloaderReportsAnotherModel", [] (UnitSetup& s) { s.bootloaderModelCode = Wire::modelCadenzor; }, nullptr,
                 "It seems the bootloader of your device is corrupt, please contact support", false, UnitState::firmware, v27, false },

    FailureRow { "TestTransferCRCMismatch", nullptr,
                 [] (UpgradeJob& job) { job.world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdFirstChunk, 3), UsbFault::flipBit (4, 7)); },
                 invalid30Message, false, UnitState::firmware, v27, false },

    FailureRow { "TestTransferExchangeFailed", nullptr,
                 [] (UpgradeJob& job) { job.world.faults().addUsbFault (UsbTrigger::onReplyTo (Wire::cmdCheckCrc, -1).withTimes (3), UsbFault::timeout()); },
                 timeoutPrefix, true, UnitState::firmware, v27, false },

    // The version record is erased, so the device cannot start a firmware: it stays in its bootloader.
    FailureRow { "FlashingPageDamagedTwice", nullptr,
                 [] (UpgradeJob& job)
                 {
                     auto& faults = job.world.faults();
                     // The test transfer uses up 21 first chunks, so 21 + 2 = 23 and 21 + 3 = 24
                     // fall in the flashing pass. They are consecutive sends, which damages a page
                     // and then its second try; a single fault would leave the retry intact.
                     faults.addUsbFault (UsbTrigger::onSend (Wire::cmdFirstChunk, pagesOf30 + 2), UsbFault::flipBit (1, 0));
                     faults.addUsbFault (UsbTrigger::onSend (Wire::cmdFirstChunk, pagesOf30 + 3), UsbFault::flipBit (1, 0));
                 },
                 "An error occured while writing the firmware (invalid CRC), please try again (support info: ", true,
                 UnitState::bootloader, Wire::erasedVersion, true },

    FailureRow { "RestartCommandFailed", nullptr,
                 [] (UpgradeJob& job) { job.world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdRestartToFirmware, -1).withTimes (3), UsbFault::timeout()); },
                 "Upgrade was successful, but failed to restart the device: " + timeoutPrefix, true, UnitState::firmware, v30, true },

    FailureRow { "DeviceDidNotComeBack", nullptr,
                 [] (UpgradeJob& job)
                 {
                     auto& world = job.world;
                     // Armed when the waiting status first shows, because the job needs working
                     // MIDI before that. The device itself restarts normally, hence the firmware
                     // end state.
                     whenStatusFirstShows (job, "Waiting for device to restart...", [&world] { world.faults().failMidiOpen ("Tikka II", -1); });
                 },
                 "Update was successful, but failed to reconnect to the device after restarting", false, UnitState::firmware, v30, true },

    FailureRow { "DeviceBackButNotFoundTwice", nullptr,
                 [] (UpgradeJob& job)
                 {
                     auto& world = job.world;
                     whenStatusFirstShows (job, "Waiting for device to restart...", [&world]
                     {
                         // Both queries are silenced, as the second serves as fallback for the
                         // first. The faults have no limit, so the repeated presence check fails
                         // too.
                         world.faults().addSysExFault (SysExTrigger::always (SysExRequest::versionQuery), SysExFault::noReply());
                         world.faults().addSysExFault (SysExTrigger::always (SysExRequest::oldErrorDataQuery), SysExFault::noReply());
                     });
                 },
                 "Failed to communicate with the device via USB-MIDI", false, UnitState::firmware, v30, true },

    FailureRow { "DeviceBackWithAnotherVersion", nullptr,
                 [] (UpgradeJob& job)
                 {
                     auto& device = job.device();
                     // Changes the record after flashing has finished, so the version found after
                     // the restart is 2.9 and not the installed 3.0.
                     whenStatusFirstShows (job, "Waiting for device to restart...", [&device] { device.setVersionRecord (Wire::versionBlob (2, 9)); });
                 },
                 "Update was successful, but the device did not restart with the correct firmware version", false,
                 UnitState::firmware, Wire::versionBlob (2, 9), true }),
    [] (const testing::TestParamInfo<FailureRow>& param) { return std::string (param.param.name); });

//==============================================================================
TEST_F (UpgradeJob, ADeviceFoundOnlyByTheSecondPresenceCheckAfterTheRestartSucceeds)
{
    addDevice();
    checkForUpdates();

    // The first version query after the restart goes unanswered (with its fallback), each of three tries.
    whenStatusFirstShows (*this, "Waiting for device to restart...", [this]
    {
        // Three silent replies are spent by the first presence check, so the second one is
        // answered. The table row that fails twice uses unlimited faults for the same queries.
        world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, -1).withTimes (3), SysExFault::noReply());
        world.faults().addSysExFault (SysExTrigger::on (SysExRequest::oldErrorDataQuery, -1).withTimes (3), SysExFault::noReply());
    });

    runJob ("3.0");

    EXPECT_TRUE (succeeded) << reportedMessage;
    EXPECT_EQ (device().getVersionRecord(), v30);
}

//==============================================================================
TEST_F (UpgradeJob, TheConfirmedVersionIsInstalledEvenWhenTheListChangedMeanwhile)
{
    addDevice();
    checkForUpdates();   // 3.0, 3.0-beta, 2.7: the user confirms 3.0, the first entry

    // Published while the user was reading the dialog: 3.0 is no longer first.
    server.updateCatalogue ([] (QuenrowSim::FirmwareCatalogue& c)
    {
        c.publish (ContainerBuilder (Wire::modelTikkaII, juce::String ("3.1")).withCodePages (4, 26));
    });

    runJob ("3.0");

    // A job that went by list position would install 3.1 here, as that is now the first entry.
    ASSERT_TRUE (succeeded) << reportedMessage;
    EXPECT_EQ (device().getVersionRecord(), v30);
    EXPECT_EQ (statusesSeen()[0], "Downloading firmware 3.0...");
}

TEST_F (UpgradeJob, AConfirmedVersionThatIsNoLongerPublishedIsRefusedBeforeTheDeviceIsTouched)
{
    addDevice();
    checkForUpdates();

    // 3.0 withdrawn; the list keeps its length, so the old position now names 3.0-beta.
    server.updateCatalogue ([] (QuenrowSim::FirmwareCatalogue& c)
    {
        // Three entries as before, so a lookup by position would still succeed and pick 3.0-beta.
        // The 2.9 entry just keeps the length and borrows the digest of 2.7; no file is fetched,
        // so the digest is not put to use.
        const auto body = "FWLIST:3.0-beta:" + c.getListedDigest (Wire::modelTikkaII, "3.0-beta")
                        + ";2.9:" + c.getListedDigest (Wire::modelTikkaII, "2.7")
                        + ";2.7:" + c.getListedDigest (Wire::modelTikkaII, "2.7");
        c.setListBody (Wire::modelTikkaII, body);
    });

    // The update check has already fetched the list once; clearing leaves just the job's own
    // requests to count.
    server.clearRequests();
    runJob ("3.0");

    EXPECT_FALSE (succeeded);
    EXPECT_EQ (reportedMessage, invalidVersionMessage);
    EXPECT_TRUE (server.getRequests().contains ("/?deviceid=16")) << "the list is fetched again first";
    EXPECT_EQ (server.getRequests().size(), 1) << "no firmware file is fetched";
    EXPECT_FALSE (sentRestartToBootloader (world.transcript()));
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::usbOut), 0);
    EXPECT_EQ (device().getState(), UnitState::firmware);
    EXPECT_EQ (device().getVersionRecord(), v27);
}

TEST_F (UpgradeJob, AVersionMissingFromTheListAtLaunchIsRefusedAfterTheListDownload)
{
    addDevice();
    checkForUpdates();
    server.clearRequests();

    // The trailing space makes this a different string from the listed "3.0", so the name must
    // match exactly, without trimming.
    runJob ("3.0 ");

    EXPECT_FALSE (succeeded);
    EXPECT_EQ (reportedMessage, invalidVersionMessage);
    EXPECT_EQ (server.getRequests(), juce::StringArray ("/?deviceid=16"));
    EXPECT_FALSE (sentRestartToBootloader (world.transcript()));
    EXPECT_EQ (device().getVersionRecord(), v27);
}

//==============================================================================
TEST_F (UpgradeJob, AThreadExitRequestStopsTheJobBetweenStepsWithoutAMessage)
{
    addDevice();
    checkForUpdates();

    auto& worker = upgrader.getWorker();
    onProgress = [&worker] (const juce::String& status, double progress)
    {
        // Progress after page k is 0.1 + 0.9 k / 21: page 9 gives 0.486 and page 10 gives 0.529,
        // so the request comes after page 10. It only raises a flag, which the worker has to
        // notice by itself, and repeating it changes nothing.
        if (status == "Verifying firmware 3.0..." && progress >= 0.5)
            worker.signalThreadShouldExit();
    };

    runJob ("3.0");

    // No message of its own: what stands is the note the bootloader probe of the opening presence check left.
    EXPECT_FALSE (succeeded);
    EXPECT_EQ (reportedMessage, "No device found");
    EXPECT_LT (countUsb (Wire::cmdCheckCrc), pagesOf30) << "the test transfer stopped part-way";
    EXPECT_FALSE (flashTouched());

    // The recovery sent the device back to its firmware, which is untouched.
    EXPECT_GE (countUsb (Wire::cmdRestartToFirmware), 1);
    // The restart takes time and may still be under way when the job ends, so the state is awaited
    // here before the record is read.
    EXPECT_TRUE (world.waitForState (0, UnitState::firmware, 5000));
    EXPECT_EQ (device().getVersionRecord(), v27);
}

//==============================================================================
/** The real window and dialogs, driven as a user would, with a picture of every step. */
class UpgradeThroughTheWindow : public testing::Test
{
protected:
    Walkthrough::Outcome walkThrough (SimulatorPlatform& platform, Walkthrough::Plan plan, const juce::String& folderName)
    {
        platform.getDesktop().setOpensPages (false);

        const auto folder = juce::File (QUENROW_TEST_ARTEFACTS_DIR).getChildFile ("upgrade-job").getChildFile (folderName);
        // Pictures from an earlier run would otherwise satisfy the check that each screenshot
        // exists.
        folder.deleteRecursively();

        FirmwareUpdateApplication::MainWindow window ("Quenrow Firmware Update Simulator", std::make_unique<MainComponent> (platform.getServices()));
        // Relies on the window holding the component passed in just above; with other content the
        // cast would give null.
        auto& main = *dynamic_cast<MainComponent*> (window.getContentComponent());

        // Declared after the window, so it is destroyed first and its reference to the main
        // component stays valid throughout.
        Walkthrough walkthrough (main, platform.getDesktop(), folder, std::move (plan), [] (const juce::String&) {}, nullptr);
        walkthrough.start();

        // Running out of time is not reported here. The caller has to check `completed` in the
        // outcome before using the steps.
        platform.getWorld().runUntil ([&] { return walkthrough.isFinished(); }, 120000);
        return walkthrough.getOutcome();
    }

    static SimulatorPlatform::Setup quickSetup()
    {
        SimulatorPlatform::Setup setup;
        setup.transferLatencyMs = 1;
        setup.restartDelayMs = 300;
        return setup;
    }

    // The offer's title depends on the direction of the change, while the success and up-to-date
    // dialogs are the same for both. How many progress pictures get taken depends on timing, so at
    // least one is enough.
    static void expectPictures (const Walkthrough::Outcome& outcome, const juce::String& offerTitle)
    {
        juce::StringArray titles;
        int progressPictures = 0;

        for (const auto& step : outcome.steps)
        {
            EXPECT_TRUE (step.screenshot.existsAsFile()) << step.title;
            titles.add (step.title);

            if (step.title.startsWith ("Progress window"))
                ++progressPictures;
        }

        EXPECT_TRUE (titles.contains ("Dialog \"" + offerTitle + "\""));
        EXPECT_TRUE (titles.contains ("Dialog \"Firmware update successful\""));
        EXPECT_TRUE (titles.contains ("Dialog \"Up to date\""));
        EXPECT_GE (progressPictures, 1);
    }
};

TEST_F (UpgradeThroughTheWindow, AnUpgradeFromTheOfferToUpToDate)
{
    SimulatorPlatform platform (quickSetup());

    const auto outcome = walkThrough (platform, {}, "upgrade");

    ASSERT_TRUE (outcome.completed) << outcome.failure;
    expectPictures (outcome, "New firmware available");
    // Boxes are kept in the order shown: index 0 is the offer and index 1 the success message.
    EXPECT_EQ (platform.getDesktop().getShownBoxes()[1].message, "Your Tikka II has been successfully updated to FW 3.0.");
    EXPECT_TRUE (platform.deviceRunsVersion ("3.0"));
}

TEST_F (UpgradeThroughTheWindow, ADowngradeFromANewerBetaToTheLatestRelease)
{
    auto setup = quickSetup();
    // A 3.1 device is ahead of the published 3.0, which turns the offer into a downgrade.
    setup.deviceVersion = Wire::versionBlob (3, 1, 1);
    SimulatorPlatform platform (setup);

    Walkthrough::Plan plan;
    // The default plan, used by the upgrade test, expects the "New firmware available" offer, so
    // both the title and the button to press are replaced.
    plan.offerTitle = "Different firmware available";
    plan.offerButton = "Downgrade";

    const auto outcome = walkThrough (platform, plan, "downgrade");

    ASSERT_TRUE (outcome.completed) << outcome.failure;
    expectPictures (outcome, "Different firmware available");
    EXPECT_TRUE (platform.getDesktop().getShownBoxes()[0].message.contains ("Do you want to DOWNGRADE your device to FW 3.0?"));
    EXPECT_TRUE (platform.deviceRunsVersion ("3.0"));
}

} // namespace
