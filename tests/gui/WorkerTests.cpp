/*
 * Tests drive a FirmwareUpgrader against a simulated world of USB and MIDI units and compare its
 * fields, error text, progress values and the recorded device traffic with exact expectations. A
 * fixture wires the world, a recording desktop, the worker and its progress window together; tests
 * plug in units, inject faults, call one step of the worker and read the results. Order matters:
 * the connection check comes before a restart step, and faults meant for the restart are added
 * after that check has passed. Apart from the launcher test and the one that destroys a running
 * worker, steps are called directly without starting the worker's own thread.
 */
#include <gtest/gtest.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_upgrade/Upgrader.h>
#include "support/GuiTestHelpers.h"
#include "support/RecordingDesktop.h"
#include <atomic>
#include <thread>

using Quenrow::BootloaderComm;
using Quenrow::DeviceID;
using Quenrow::FirmwareUpgrader;
using QuenrowSim::SysExFault;
using QuenrowSim::SysExRequest;
using QuenrowSim::SysExTrigger;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
using QuenrowSim::UsbFault;
using QuenrowSim::UsbTrigger;
namespace Wire = QuenrowSim::Wire;

namespace
{

// The tests use these two versions for both models. They differ so that a version change can be
// told apart from a model change.
constexpr auto tikka27 = Wire::versionBlob (2, 7);
constexpr auto tikka28 = Wire::versionBlob (2, 8);

// These texts are compared whole with the worker's errorMessage, so a change of even one character
// has to be made in both places.
const juce::String restartedMessage ("The device was restarted unepxectedly - please start over");
const juce::String changedMessage ("The device has changed - please start over");
const juce::String versionChangedMessage ("The device firmware version has changed - please start over");
const juce::String disconnectedMessage ("The device was disconnected");
const juce::String bootloaderTimeoutMessage ("Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?");

// Takes the setup by value, so the caller's copy keeps its own initial state.
UnitSetup inBootloader (UnitSetup setup)
{
    setup.initialState = UnitState::bootloader;
    return setup;
}

/** Runs work on a helper thread while this (message) thread keeps delivering posted messages,
    as the worker thread and the message thread do in the application. */
void runOffMessageThread (std::function<void()> work)
{
    // Atomic because the helper thread writes it while this thread polls it. It is set only after
    // work() has returned, so the loop below cannot end early.
    std::atomic<bool> done { false };
    std::thread helper ([&] { work(); done = true; });

    // Dispatches in slices of 10 ms, so the end of the work is noticed soon after it happens while
    // messages still get delivered.
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    // Joining is required before the thread object goes out of scope, as destroying a joinable
    // std::thread terminates the program. It also means results that the work wrote through
    // captured references can be read by the caller afterwards.
    helper.join();
}

// GoogleTest builds a new fixture for each test, so units, faults and recorded progress do not
// carry over from one test to the next. Cases looped over inside a single test do share it, unless
// they build a world of their own.
class WorkerTest : public testing::Test
{
protected:
    // The observer is installed in the constructor body, when all members exist. The lock and the
    // vector it uses are declared after the worker, so they are not yet constructed while the
    // worker itself is being built.
    WorkerTest()
    {
        // Called on whichever thread runs the step: the worker, a helper thread or this one.
        worker.progressObserver = [this] (double value)
        {
            const juce::ScopedLock sl (progressLock);
            progress.push_back (value);
        };
    }

    std::vector<double> progressValues()
    {
        // The returned copy is made before the lock is released, so callers can compare it without
        // holding the lock.
        const juce::ScopedLock sl (progressLock);
        return progress;
    }

    // Writes the fields an earlier check would have filled, without any device traffic. It leaves
    // deviceConnected alone, so a test that needs that flag sets it itself.
    void rememberDevice (DeviceID model, juce::uint16 blob, bool bootloader)
    {
        worker.deviceID = model;
        worker.firmwareVersionBlob = blob;
        worker.inBootloaderMode = bootloader;
    }

    // Counts SysEx messages of every kind sent to devices, version queries as well as restart
    // requests. The cast gives a signed value to compare with plain int literals.
    int sysExRequestsSent()   { return (int) world.transcript().getSysExToDevice().size(); }

    // The declaration order matters: services is built from the world and the desktop, the worker
    // from services, and the window from the worker. Destruction runs in reverse, so the window
    // goes before the worker and the worker before the world.
    QuenrowSim::SimWorld world;
    QuenrowTest::RecordingDesktop desktop;
    Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, { "https://127.0.0.1:1/", "https://quenrow.test" } };
    // One entry is added per call of the worker's completion callback, so its size shows whether
    // the callback ran and how often.
    std::vector<std::pair<bool, juce::String>> completions;
    FirmwareUpgrader worker { [this] (bool success, juce::String message) { completions.emplace_back (success, message); }, services };
    Quenrow::UpgradeProgressWindow window { worker };

    juce::CriticalSection progressLock;
    std::vector<double> progress;
};

//==============================================================================
TEST_F (WorkerTest, ProgressWindowHasNoButtonsAndTheProductColours)
{
    auto* alert = window.getAlertWindow();
    ASSERT_NE (alert, nullptr);

    EXPECT_EQ (alert->getName(), "Firmware update in progress");
    EXPECT_EQ (alert->getNumButtons(), 0);
    EXPECT_EQ (alert->findColour (juce::AlertWindow::backgroundColourId), juce::Colour (0xFF555555));
    EXPECT_EQ (alert->findColour (juce::AlertWindow::textColourId), juce::Colours::white);

    // The progress bar is looked up among the alert window's child components by type. The
    // assertion after the loop stops the test before a null pointer could be used.
    juce::ProgressBar* bar = nullptr;

    for (auto* child : alert->getChildren())
        if (auto* b = dynamic_cast<juce::ProgressBar*> (child))
            bar = b;

    ASSERT_NE (bar, nullptr);
    EXPECT_EQ (bar->findColour (juce::ProgressBar::backgroundColourId), juce::Colour (0xFF90A0B0));
    EXPECT_EQ (bar->findColour (juce::ProgressBar::foregroundColourId), juce::Colours::white);
}

TEST_F (WorkerTest, ThreadCompleteHandsOverTheOutcomeAndResetsTheTitle)
{
    // The flag and the message handed over come from jobSucceeded and errorMessage. The argument
    // of threadComplete is false in every row, yet the first row expects success.
    struct Case { bool succeeded; juce::String error; std::pair<bool, juce::String> expected; };

    // The first row leaves an old failure text in errorMessage and expects an empty message: a
    // success must not carry an earlier error along. The last row shows that a failure without
    // text is still reported, with an empty message.
    const Case cases[] = {
        { true,  "an older failure",  { true, {} } },
        { false, "The device was disconnected", { false, "The device was disconnected" } },
        { false, {}, { false, {} } },
    };

    for (const auto& c : cases)
    {
        // All rows share the fixture's worker and list, so the list is emptied for the check of
        // exactly one completion per row.
        completions.clear();
        worker.jobSucceeded = c.succeeded;
        worker.errorMessage = c.error;
        window.getAlertWindow()->setName ("something else");

        window.threadComplete (false);

        ASSERT_EQ (completions.size(), 1u);
        EXPECT_EQ (completions[0], c.expected);
        EXPECT_EQ (window.getAlertWindow()->getName(), "Firmware update in progress");
    }
}

TEST_F (WorkerTest, ThreadCompleteWithoutCallbackOnlyResetsTheTitle)
{
    // The fixture's worker has a callback, so this test needs its own pair. With a null callback,
    // threadComplete must skip the call and still reset the title.
    FirmwareUpgrader silent (nullptr, services);
    Quenrow::UpgradeProgressWindow silentWindow (silent);
    silent.jobSucceeded = false;
    silent.errorMessage = "failed";
    silentWindow.getAlertWindow()->setName ("something else");

    silentWindow.threadComplete (false);

    EXPECT_EQ (silentWindow.getAlertWindow()->getName(), "Firmware update in progress");
}

//==============================================================================
TEST_F (WorkerTest, MIDICheckReportsNoDeviceWhenNoCommandPortMatches)
{
    world.addUnrelatedMidiOutput ("Cadenzor");   // not a command port

    EXPECT_FALSE (worker.checkIfDeviceConnectedViaMIDI());
    EXPECT_EQ (worker.errorMessage, "No device found");
    EXPECT_EQ (sysExRequestsSent(), 0);
}

TEST_F (WorkerTest, MIDICheckGivesUpAfterThreeUnusableAnswers)
{
    // The unit is present and its port matches, so the failure is one of communication and the
    // text differs from the one for a missing device. After three truncated answers the version
    // stays at 0xFFFF, the value for an unknown version.
    world.addUnit (UnitSetup::tikkaII (tikka27));
    world.faults().addSysExFault (SysExTrigger::always (SysExRequest::versionQuery), SysExFault::truncated (9));

    EXPECT_FALSE (worker.checkIfDeviceConnectedViaMIDI());
    EXPECT_EQ (worker.errorMessage, "Failed to communicate with the device via USB-MIDI");
    EXPECT_EQ (sysExRequestsSent(), 3) << world.transcript().toString();
    EXPECT_EQ (worker.firmwareVersionBlob, 0xFFFF);
}

TEST_F (WorkerTest, MIDICheckSucceedsOnTheThirdTry)
{
    world.addUnit (UnitSetup::tikkaII (tikka28));
    // Occurrences count from 0: queries 0 and 1 get truncated answers and query 2 gets a whole
    // one, which makes three requests in total.
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, 0), SysExFault::truncated (9));
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, 1), SysExFault::truncated (9));

    EXPECT_TRUE (worker.checkIfDeviceConnectedViaMIDI());
    EXPECT_EQ (sysExRequestsSent(), 3);
    EXPECT_EQ (worker.deviceID, DeviceID::TIKKA_II);
    EXPECT_EQ (worker.firmwareVersionBlob, tikka28);
}

TEST_F (WorkerTest, FullCheckOfAFirmwareUnitFillsTheDeviceFields)
{
    world.addUnit (UnitSetup::tikkaII (tikka27));
    // Starts with the wrong mode, so that the expectation below proves the check clears the flag
    // and does not merely leave it at a default.
    worker.inBootloaderMode = true;

    EXPECT_TRUE (worker.checkIfDeviceConnected());
    EXPECT_EQ (worker.deviceID, DeviceID::TIKKA_II);
    EXPECT_EQ (worker.firmwareVersionBlob, tikka27);
    EXPECT_FALSE (worker.inBootloaderMode);
    EXPECT_TRUE (worker.deviceConnected);
}

TEST_F (WorkerTest, FullCheckOfABootloaderUnitNeverTouchesMIDI)
{
    // A unit in firmware mode is plugged in as well, so MIDI would have something to find. The
    // bootloader search comes first and its success ends the check: the Cadenzor is reported, no
    // SysEx is sent and the ports stay closed.
    world.addUnit (inBootloader (UnitSetup::cadenzor (tikka28)));
    world.addUnit (UnitSetup::tikkaII (tikka27));

    EXPECT_TRUE (worker.checkIfDeviceConnected());
    EXPECT_EQ (worker.deviceID, DeviceID::CADENZOR);
    EXPECT_EQ (worker.firmwareVersionBlob, tikka28);
    EXPECT_TRUE (worker.inBootloaderMode);
    EXPECT_TRUE (worker.deviceConnected);
    EXPECT_EQ (sysExRequestsSent(), 0);
    EXPECT_FALSE (worker.midiComm->portsOpen);
}

TEST_F (WorkerTest, FailedFullCheckLeavesResetFieldsAndTheMIDIMessage)
{
    // The fields are filled with values from a device that is no longer there. A failed check must
    // reset every one of them, or a later comparison would run against a device that was not
    // found.
    rememberDevice (DeviceID::TIKKA_II, tikka27, true);
    worker.deviceConnected = true;

    EXPECT_FALSE (worker.checkIfDeviceConnected());
    EXPECT_EQ (worker.errorMessage, "No device found");
    EXPECT_EQ (worker.deviceID, DeviceID::INVALID);
    EXPECT_EQ (worker.firmwareVersionBlob, 0xFFFF);
    EXPECT_FALSE (worker.inBootloaderMode);
    EXPECT_FALSE (worker.deviceConnected);
}

TEST_F (WorkerTest, StillConnectedNamesTheFirstDifferenceModelThenVersionThenMode)
{
    // Each row gives the remembered device and the unit plugged in now. The comparison goes model,
    // version, mode, and the first difference decides the message.
    struct Case
    {
        const char* what;
        DeviceID previousModel;
        juce::uint16 previousBlob;
        bool previousBootloader;
        // Without a value nothing is plugged in, which stands for an unplugged device.
        std::optional<UnitSetup> unit;
        juce::String expectedMessage;   // empty: still the same device
    };

    // Rows with two differences fix the order. For example, a remembered TIKKA_II with 2.7 in
    // firmware mode against a CADENZOR with 2.7 in its bootloader differs in model and mode, and
    // the model message wins. In the last row the remembered model is INVALID, which matches no
    // real unit, so a check without an earlier one also ends in the model message.
    const Case cases[] = {
        { "same device",                  DeviceID::TIKKA_II, tikka27, false, UnitSetup::tikkaII (tikka27), {} },
        { "same device in its bootloader", DeviceID::TIKKA_II, tikka27, true, inBootloader (UnitSetup::tikkaII (tikka27)), {} },
        { "unplugged",                    DeviceID::TIKKA_II, tikka27, false, std::nullopt, disconnectedMessage },
        { "model and version changed",    DeviceID::TIKKA_II, tikka27, false, UnitSetup::cadenzor (tikka28), changedMessage },
        { "model changed, mode too",      DeviceID::TIKKA_II, tikka27, false, inBootloader (UnitSetup::cadenzor (tikka27)), changedMessage },
        { "version changed",              DeviceID::TIKKA_II, tikka27, false, UnitSetup::tikkaII (tikka28), versionChangedMessage },
        { "version and mode changed",     DeviceID::TIKKA_II, tikka27, false, inBootloader (UnitSetup::tikkaII (tikka28)), versionChangedMessage },
        { "left its bootloader",          DeviceID::TIKKA_II, tikka27, true, UnitSetup::tikkaII (tikka27), restartedMessage },
        { "entered its bootloader",       DeviceID::TIKKA_II, tikka27, false, inBootloader (UnitSetup::tikkaII (tikka27)), restartedMessage },
        { "no earlier check",             DeviceID::INVALID, 0xFFFF, false, UnitSetup::tikkaII (tikka27), changedMessage },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A world and a worker for each row keep units and fields of one row from affecting the
        // next.
        QuenrowSim::SimWorld caseWorld;
        Quenrow::PlatformServices caseServices { caseWorld.midiPorts(), caseWorld.usb(), desktop, services.settings };
        FirmwareUpgrader caseWorker (nullptr, caseServices);

        if (c.unit.has_value())
            caseWorld.addUnit (*c.unit);

        // The remembered values must be in place before the call, because the check compares them
        // with what it finds and then replaces them.
        caseWorker.deviceID = c.previousModel;
        caseWorker.firmwareVersionBlob = c.previousBlob;
        caseWorker.inBootloaderMode = c.previousBootloader;
        const bool same = caseWorker.checkIfDeviceIsStillConnected();

        EXPECT_EQ (same, c.expectedMessage.isEmpty());

        if (! same)
        {
            EXPECT_EQ (caseWorker.errorMessage, c.expectedMessage);
        }

        // The flag tells whether a device is there, not whether it is the same one: it is true
        // even in rows where the comparison fails.
        EXPECT_EQ (caseWorker.deviceConnected, c.unit.has_value());

        if (! c.unit.has_value())
        {
            EXPECT_EQ (caseWorker.deviceID, DeviceID::INVALID);
            EXPECT_EQ (caseWorker.firmwareVersionBlob, 0xFFFF);
            EXPECT_FALSE (caseWorker.inBootloaderMode);
        }
    }
}

//==============================================================================
TEST_F (WorkerTest, BootloaderCheckOutcomes)
{
    // Covers the bootloader half of the connection check on its own, with the state each outcome
    // leaves in the worker.
    struct Case
    {
        const char* what;
        UnitSetup unit;
        // A null function means that the row runs without a fault.
        std::function<void (QuenrowSim::SimFaults&)> fault;
        bool expectedFound;
        DeviceID expectedModel;
        juce::uint16 expectedBlob;
        // Only the start is compared, because the support info that follows in some messages is
        // not fixed here.
        juce::String expectedMessagePrefix;
    };

    // Only the model code reported by the bootloader is changed, so this row fails on the model
    // and not on finding or opening the device.
    auto unknownModel = inBootloader (UnitSetup::tikkaII (tikka27));
    unknownModel.bootloaderModelCode = 2;

    // An erased version record is a success with 0xFFFF, so that value alone does not signal a
    // failed check. In the wrong model reply both 16-bit halves are 0x0001, while the complement
    // of 0x0001 is 0xFFFE, so the reply is rejected. When the version query times out, the model
    // read before it stays in deviceID although the check fails.
    const Case cases[] = {
        { "found", inBootloader (UnitSetup::tikkaII (tikka27)), nullptr, true, DeviceID::TIKKA_II, tikka27, {} },
        { "erased version record", inBootloader (UnitSetup::cadenzor (Wire::erasedVersion)), nullptr,
          true, DeviceID::CADENZOR, 0xFFFF, {} },
        { "no bootloader", UnitSetup::tikkaII (tikka27), nullptr, false, DeviceID::INVALID, 0xFFFF, "No device found" },
        { "unknown model", unknownModel, nullptr, false, DeviceID::INVALID, 0xFFFF, "Unknown device connected, please contact support" },
        { "device cannot be opened", inBootloader (UnitSetup::tikkaII (tikka27)),
          [] (QuenrowSim::SimFaults& f) { f.failUsbCall (QuenrowSim::UsbCall::open, LIBUSB_ERROR_IO); },
          false, DeviceID::INVALID, 0xFFFF, "An internal error happened (support info: " },
        { "model reply halves not complements", inBootloader (UnitSetup::tikkaII (tikka27)),
          [] (QuenrowSim::SimFaults& f) { f.addUsbFault (UsbTrigger::onReplyTo (Wire::cmdIdentify), UsbFault::wrongReply (0x00010001)); },
          false, DeviceID::INVALID, 0xFFFF, "An internal error happened (support info: " },
        { "version query times out", inBootloader (UnitSetup::tikkaII (tikka27)),
          [] (QuenrowSim::SimFaults& f) { f.addUsbFault (UsbTrigger::onReplyTo (Wire::cmdReadVersion), UsbFault::timeout()); },
          false, DeviceID::TIKKA_II, 0xFFFF, "Timed out while communicating with device, please check your USB connection (support info: " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        QuenrowSim::SimWorld caseWorld;
        Quenrow::PlatformServices caseServices { caseWorld.midiPorts(), caseWorld.usb(), desktop, services.settings };
        FirmwareUpgrader caseWorker (nullptr, caseServices);
        caseWorld.addUnit (c.unit);

        // Calling an empty std::function throws, so rows without a fault have to skip the call.
        if (c.fault != nullptr)
            c.fault (caseWorld.faults());

        EXPECT_EQ (caseWorker.checkIfDeviceConnectedBtlMode(), c.expectedFound);
        EXPECT_EQ (caseWorker.deviceID, c.expectedModel);
        EXPECT_EQ (caseWorker.firmwareVersionBlob, c.expectedBlob);
        // The mode flag is set only when the whole check succeeds; a model that was read before a
        // failed version query is not enough.
        EXPECT_EQ (caseWorker.inBootloaderMode, c.expectedFound);
        // This partial check leaves deviceConnected false even when it finds a unit. The full
        // check is what sets it.
        EXPECT_FALSE (caseWorker.deviceConnected);

        if (! c.expectedFound)
        {
            EXPECT_TRUE (caseWorker.errorMessage.startsWith (c.expectedMessagePrefix)) << caseWorker.errorMessage;
        }
    }
}

//==============================================================================
TEST_F (WorkerTest, EnteringTheBootloaderReturnsAtOnceWhenAlreadyThere)
{
    world.addUnit (inBootloader (UnitSetup::tikkaII (tikka27)));
    ASSERT_TRUE (worker.checkIfDeviceConnected());
    // The connection check has already used USB, so the count is taken after it and compared for
    // equality later.
    const auto transfersBefore = world.usb().getTransferCount();

    EXPECT_TRUE (worker.restartInBtlModeIfNeeded());
    // Only the initial 0.0 is reported: no restart is requested and no poll is made.
    EXPECT_EQ (progressValues(), std::vector<double> ({ 0.0 }));
    EXPECT_EQ (sysExRequestsSent(), 0);
    EXPECT_EQ (world.usb().getTransferCount(), transfersBefore);
}

TEST_F (WorkerTest, EnteringTheBootloaderRestartsTheUnitAndClimbsToATenth)
{
    auto setup = UnitSetup::tikkaII (tikka27);
    setup.restartToBootloaderDelayMs = 1500;   // found only after the fifth poll
    world.addUnit (setup);
    ASSERT_TRUE (worker.checkIfDeviceConnected());

    EXPECT_TRUE (worker.restartInBtlModeIfNeeded());

    const std::vector<juce::uint8> restartRequest { 0xF0, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, 0xF7 };
    // The last message is the one to look at, since the connection check has sent its version
    // query before the restart request.
    EXPECT_EQ (world.transcript().getSysExToDevice().back(), restartRequest);
    // The first 0.0 is set on entry. The five polls then report 0.0, 0.02, 0.04, 0.06 and 0.08,
    // and 0.1 follows once the bootloader has been found.
    EXPECT_EQ (progressValues(), std::vector<double> ({ 0.0, 0.0, 0.02, 0.04, 0.06, 0.08, 0.1 }));
    EXPECT_EQ (worker.deviceID, DeviceID::TIKKA_II);
    EXPECT_TRUE (worker.inBootloaderMode);
    EXPECT_TRUE (worker.deviceConnected);
}

TEST_F (WorkerTest, EnteringTheBootloaderWithClosedPortsSendsNothingAndGivesUpAfterThirtyPolls)
{
    // No connection check is made first, so the MIDI ports were never opened and the restart
    // request cannot go out. The step does not fail early but waits its full time.
    world.addUnit (UnitSetup::tikkaII (tikka27));
    const auto started = juce::Time::getMillisecondCounter();

    EXPECT_FALSE (worker.restartInBtlModeIfNeeded());

    // Thirty polls at least 200 ms apart take 6000 ms or more. The unsigned subtraction stays
    // correct if the millisecond counter wraps around in between.
    EXPECT_GE (juce::Time::getMillisecondCounter() - started, 30u * 200u);
    EXPECT_EQ (worker.errorMessage, bootloaderTimeoutMessage);
    EXPECT_EQ (sysExRequestsSent(), 0);
    EXPECT_EQ (world.getUnit (0).getState(), UnitState::firmware);
    // The bar never gets to 0.1 here, as that value is kept for a bootloader that was found.
    EXPECT_EQ (progressValues().back(), 0.08);
}

TEST_F (WorkerTest, EnteringTheBootloaderRefusesABootloaderOfAnotherModel)
{
    auto setup = UnitSetup::tikkaII (tikka27);
    // The unit answers as TIKKA_II over MIDI but as CADENZOR from its bootloader, which the worker
    // can only notice after the restart.
    setup.bootloaderModelCode = Wire::modelCadenzor;
    world.addUnit (setup);
    ASSERT_TRUE (worker.checkIfDeviceConnected());

    EXPECT_FALSE (worker.restartInBtlModeIfNeeded());

    EXPECT_EQ (worker.errorMessage, "It seems the bootloader of your device is corrupt, please contact support");
    // The fields describe the device that was found, even though it is refused, so deviceID now
    // holds the other model.
    EXPECT_TRUE (worker.deviceConnected);
    EXPECT_EQ (worker.deviceID, DeviceID::CADENZOR);
    EXPECT_TRUE (worker.inBootloaderMode);
    EXPECT_NE (progressValues().back(), 0.1);
}

TEST_F (WorkerTest, EnteringTheBootloaderStopsAtAUsbErrorWhilePolling)
{
    world.addUnit (UnitSetup::tikkaII (tikka27));
    ASSERT_TRUE (worker.checkIfDeviceConnected());
    // Added after the connection check, which lists USB devices too and would otherwise fail
    // first.
    world.faults().failUsbCall (QuenrowSim::UsbCall::getDeviceList, LIBUSB_ERROR_IO, 1000);

    EXPECT_FALSE (worker.restartInBtlModeIfNeeded());
    EXPECT_TRUE (worker.errorMessage.startsWith ("An internal error happened (support info:  E=")) << worker.errorMessage;
}

TEST_F (WorkerTest, EnteringTheBootloaderStopsSilentlyWhenAskedToExit)
{
    world.addUnit (UnitSetup::tikkaII (tikka27));
    ASSERT_TRUE (worker.checkIfDeviceConnected());
    // A marker text: if it is still there afterwards, the step returned without writing a message.
    // The exit flag can be set although the thread was never started.
    worker.errorMessage = "untouched";
    worker.signalThreadShouldExit();

    EXPECT_FALSE (worker.restartInBtlModeIfNeeded());
    EXPECT_EQ (worker.errorMessage, "untouched");
}

//==============================================================================
TEST_F (WorkerTest, LeavingTheBootloaderWaitsForTheMIDIPorts)
{
    world.addUnit (inBootloader (UnitSetup::tikkaII (tikka27)));
    ASSERT_TRUE (worker.checkIfDeviceConnected());

    bool back = false;
    // Starts with a value other than the expected one, so that RESULT_OK must have been written by
    // the call.
    auto result = BootloaderComm::RESULT_TIMEOUT;
    // The wait for the MIDI ports runs on a helper thread, so that this thread can go on
    // delivering messages meanwhile.
    runOffMessageThread ([&] { back = worker.restartToNormalFirmware (true, &result); });

    EXPECT_TRUE (back);
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (world.getUnit (0).getState(), UnitState::firmware);
    EXPECT_EQ (world.transcript().countUsbCommands (Wire::cmdRestartToFirmware), 1);

    const auto values = progressValues();
    ASSERT_GE (values.size(), 2u);
    EXPECT_EQ (values[0], 0.0);
    // After the 0.0 set on entry, the first poll reports 0.1. The number of further polls depends
    // on timing, so only these two values are fixed.
    EXPECT_EQ (values[1], 0.1);
}

// The bootloader restarts once its reply has left; a host that lost or misread that reply finds
// no device on its next attempt, and must still wait for the firmware instead of calling it a failure.
TEST_F (WorkerTest, LeavingTheBootloaderWaitsForTheFirmwareWhenTheRestartReplyIsLost)
{
    struct Case { const char* what; UsbFault fault; };
    const Case cases[] = {
        { "reply timed out",  UsbFault::timeout() },
        { "reply cut short",  UsbFault::shortTransfer (2) },
        { "reply damaged",    UsbFault::flipBit (0, 4) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        world.addUnit (inBootloader (UnitSetup::tikkaII (tikka27)));
        // Every row adds a unit to the same world, so the index of the newest one is taken from
        // the count and not assumed to be 0.
        const int unit = world.getNumUnits() - 1;
        ASSERT_TRUE (worker.checkIfDeviceConnected());
        world.faults().addUsbFault (UsbTrigger::onReplyTo (Wire::cmdRestartToFirmware, -1), c.fault);

        bool back = false;
        auto result = BootloaderComm::RESULT_TIMEOUT;
        runOffMessageThread ([&] { back = worker.restartToNormalFirmware (true, &result); });

        EXPECT_TRUE (back);
        // The result is RESULT_OK although the reply was lost or damaged: the device has left its
        // bootloader, and that counts as an accepted restart.
        EXPECT_EQ (result, BootloaderComm::RESULT_OK);
        EXPECT_EQ (world.getUnit (unit).getState(), UnitState::firmware);
        // Unplugged so that the next row's check finds only its own unit.
        world.getUnit (unit).unplug();
    }
}

TEST_F (WorkerTest, LeavingTheBootloaderReportsTheLastFailedRestartCommand)
{
    world.addUnit (inBootloader (UnitSetup::tikkaII (tikka27)));
    ASSERT_TRUE (worker.checkIfDeviceConnected());
    // The command never reaches the device, so it stays in its bootloader for every attempt.
    world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdRestartToFirmware, -1).withTimes (3), UsbFault::timeout());
    worker.errorMessage = "untouched";

    // Starts as RESULT_OK, so the timeout seen below must come from the failed command.
    auto result = BootloaderComm::RESULT_OK;
    EXPECT_FALSE (worker.restartToNormalFirmware (true, &result));

    EXPECT_EQ (result, BootloaderComm::RESULT_TIMEOUT);
    EXPECT_EQ (world.transcript().countUsbCommands (Wire::cmdRestartToFirmware, true), 3);
    EXPECT_EQ (world.getUnit (0).getState(), UnitState::bootloader);
    EXPECT_EQ (progressValues(), std::vector<double> ({ 0.0 }));   // no poll was made
    // The step reports this failure through its return value and the result, and leaves
    // errorMessage alone.
    EXPECT_EQ (worker.errorMessage, "untouched");
}

TEST_F (WorkerTest, LeavingTheBootloaderGivesUpAfterThirtyPollsWithAnAcceptedCommand)
{
    auto setup = inBootloader (UnitSetup::tikkaII (tikka27));
    setup.restartToFirmwareDelayMs = 60000;   // never back within the wait
    world.addUnit (setup);
    ASSERT_TRUE (worker.checkIfDeviceConnected());

    auto result = BootloaderComm::RESULT_TIMEOUT;
    EXPECT_FALSE (worker.restartToNormalFirmware (true, &result));
    // The return value is false while the result is RESULT_OK, so a caller can tell a device that
    // never came back from one that did not take the command.
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);

    std::vector<double> expected { 0.0 };

    // Poll 0 gives 0.1 and poll 29 gives 29 / 30 * 0.89 + 0.1, about 0.9603. The values are
    // compared as exact doubles, so the expression has to round the same way as the worker's
    // calculation.
    for (int poll = 0; poll < 30; ++poll)
        expected.push_back (poll / 30.0 * 0.89 + 0.1);

    EXPECT_EQ (progressValues(), expected);
    EXPECT_NEAR (expected.back(), 0.96, 0.001);
}

TEST_F (WorkerTest, LeavingTheBootloaderWithoutProgressOrResultLeavesTheBarAlone)
{
    world.addUnit (inBootloader (UnitSetup::tikkaII (tikka27)));
    ASSERT_TRUE (worker.checkIfDeviceConnected());

    bool back = false;
    // A null result pointer is accepted. With progress turned off, not even the 0.0 on entry is
    // reported.
    runOffMessageThread ([&] { back = worker.restartToNormalFirmware (false, nullptr); });

    EXPECT_TRUE (back);
    EXPECT_TRUE (progressValues().empty());
}

//==============================================================================
TEST (UpgradeLauncher, SelectsTheFirstExactMatchAndStartsTheWorkerEvenWithoutOne)
{
    // The index refers to the list as given; -1 means no match.
    struct Case { std::vector<const char*> listed; juce::String version; int expectedIndex; };

    // Text must match exactly: a different letter case or a leading space gives -1, and
    // \"3.0-beta\" does not stop at \"3.0\". With \"2.7\" listed at 1 and 2, the first one, 1, is
    // chosen.
    const Case cases[] = {
        { { "3.0", "3.0-beta", "2.7" }, "3.0-beta", 1 },
        { { "3.0", "2.7", "2.7" }, "2.7", 1 },
        { { "3.0-beta" }, "3.0-BETA", -1 },
        { { "2.7" }, " 2.7", -1 },
        { {}, "2.7", -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.version);
        QuenrowSim::SimWorld world;   // no device: every job ends at its first check
        QuenrowTest::RecordingDesktop desktop;
        Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, { "https://127.0.0.1:1/", "https://quenrow.test" } };
        // Declared before the upgrader, whose callback writes to it by reference, so it is still
        // there while the upgrader is destroyed.
        std::vector<std::pair<bool, juce::String>> completions;
        Quenrow::Upgrader upgrader ([&] (bool success, juce::String message) { completions.emplace_back (success, message); }, services);

        // The list is filled directly, so the match does not depend on a downloaded one.
        for (auto* text : c.listed)
            upgrader.getWorker().firmwareDownloader.firmwareList.add ({ Quenrow::FirmwareVersion (text), juce::String::repeatedString ("0", 64) });

        upgrader.launchUpgrade (c.version);

        // Read right after the launch, so the selection has to be made before launchUpgrade
        // returns.
        EXPECT_EQ (upgrader.getWorker().selectedVersionIndex, c.expectedIndex);

        // The job runs on its own thread, so messages are pumped until the completion arrives or
        // 5000 ms have passed.
        QuenrowTest::pumpUntil ([&] { return ! completions.empty(); }, 5000);

        ASSERT_EQ (completions.size(), 1u);
        // Rows with index -1 end with the same message as the others, which shows that a missing
        // version does not keep the worker from starting.
        EXPECT_EQ (completions[0], std::make_pair (false, juce::String ("The device was disconnected")));
    }
}

//==============================================================================
/** A worker whose job ignores the request to exit for a while, like a long network read. */
class SlowToStopWorker : public FirmwareUpgrader
{
public:
    // Keeps a reference to the flag, so the caller's atomic must outlive the worker and its job.
    SlowToStopWorker (Quenrow::PlatformServices& s, int ignoreExitForMs, std::atomic<bool>& finished)
        : FirmwareUpgrader (nullptr, s), stubbornMs (ignoreExitForMs), jobFinished (finished) {}

    // Worker thread.
    void run() override
    {
        // Only locals after the loop: the derived part is already gone when the base destructor waits.
        const auto ms = stubbornMs;
        // Binds to the caller's atomic itself, not to the member, so it stays usable after the
        // derived members are gone.
        auto& finished = jobFinished;

        while (! threadShouldExit())
            wait (10);

        // Uses a plain sleep because the exit request has already been made and the job is meant
        // to ignore it for this long.
        juce::Thread::sleep (ms);
        finished = true;
    }

private:
    const int stubbornMs;
    std::atomic<bool>& jobFinished;
};

TEST_F (WorkerTest, DestroyingTheWorkerWaitsForTheJobInsteadOfKillingIt)
{
    for (const int stubbornMs : { 0, 1200 })
    {
        // Declared before the worker, so it is destroyed after it and the job can still write to
        // it.
        std::atomic<bool> finished { false };
        auto slow = std::make_unique<SlowToStopWorker> (services, stubbornMs, finished);
        slow->startThread();
        // Gives the job time to start and copy its members into locals before destruction begins.
        juce::Thread::sleep (50);

        // Runs the destructor right here, which has to ask the job to exit and then wait for it.
        slow = nullptr;

        // The flag is set only after the stubborn sleep, so it would still be false if the thread
        // had been killed or the destructor had returned early.
        EXPECT_TRUE (finished) << "ignoring the exit request for " << stubbornMs << " ms";
    }
}

} // namespace
