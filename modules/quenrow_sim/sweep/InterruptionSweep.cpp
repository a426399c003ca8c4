#include "InterruptionSweep.h"
#include "ProgramUsb.h"
#include "SilentDesktop.h"
#include <quenrow_sim/SimCrc32.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include <mutex>
#include <type_traits>

namespace QuenrowSim
{

namespace
{
    constexpr int firstImagePage = 4;
    constexpr int lastImagePage = 6;      // three pages: every kind of step shows up, and the job stays short
    constexpr int lastCodePage = 31;      // the code range of an image up to 4.0
    constexpr int jobTimeLimitMs = 120000;
    const char* const targetVersion = "3.0";
    constexpr int maxAttempts = 3;

    bool isDownloadFailure (const juce::String& message)
    {
        return message.startsWith ("Failed to download");
    }

    ContainerBuilder targetImage()
    {
        return ContainerBuilder (Wire::modelTikkaII, juce::String (targetVersion)).withCodePages (firstImagePage, lastImagePage);
    }

    FirmwareCatalogue makeCatalogue()
    {
        FirmwareCatalogue catalogue;
        catalogue.publish (ContainerBuilder (Wire::modelTikkaII, juce::String ("2.7")).withCodePages (4, 8));
        catalogue.publish (targetImage());
        return catalogue;
    }

    bool isPrefixMessage (const juce::String& text)
    {
        return text.endsWith ("(support info: ") || text.endsWith (": ");
    }

    bool matches (const juce::String& message, const juce::String& accepted)
    {
        if (! isPrefixMessage (accepted))
            return message == accepted;

        if (! message.startsWith (accepted))
            return false;

        // A message with a support part closes it; a nested step message is checked by its own entry.
        return ! accepted.endsWith ("(support info: ") || message.endsWith (")");
    }

    juce::String pageMismatch (const SimUnit& unit)
    {
        const auto image = targetImage();

        for (int p = firstImagePage; p <= lastImagePage; ++p)
        {
            const auto expected = image.patternFor ((juce::uint32) p);

            if (unit.getPage (p) != std::vector<juce::uint32> (expected.begin(), expected.end()))
                return "page " + juce::String (p) + " differs from the image";
        }

        for (int p = lastImagePage + 1; p <= lastCodePage; ++p)
            if (! unit.isPageErased (p))
                return "code page " + juce::String (p) + " is not erased";

        if (unit.getVersionRecord() != Wire::versionBlob (3, 0))
            return "version record is 0x" + juce::String::toHexString (unit.getVersionRecord());

        return {};
    }

    // Only the target image is ever flashed here, so its pattern is what every page should hold.
    juce::String unverifiedProgram (const SimUnit& unit)
    {
        const auto image = targetImage();

        for (const auto& programmed : unit.getProgramLog())
        {
            const auto data = image.patternFor ((juce::uint32) programmed.pageNumber);

            if (programmed.matchedCrc != SimCrc32::ofWords (data.data(), data.size()))
                return "page " + juce::String (programmed.pageNumber)
                     + (programmed.matchedCrc.has_value() ? " was programmed after a verdict on other data"
                                                          : " was programmed without a CRC check answered 0xC7 right before");
        }

        return {};
    }

    juce::String noReconnectMessage()
    {
        return "Update was successful, but failed to reconnect to the device after restarting";
    }
}

//==============================================================================
/** One simulated desk with the real worker, as the application wires it. */
struct InterruptionSweep::Job
{
    explicit Job (const FirmwareServer& server)
        : services { world.midiPorts(), firstProgram, desktop, { server.getBaseURL(), "https://quenrow.test", server.getCertificateAuthority() } }
    {
        world.setLatency ({});
        auto& unit = world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
        const std::vector<juce::uint32> oldCode (Wire::pageWords, 0x5A5A0F0Fu);

        for (int page = Wire::firstWritablePage; page < Wire::numPages; ++page)
            unit.setPage (page, oldCode);

        worker = std::make_unique<Quenrow::FirmwareUpgrader> (nullptr, services);

        // Called on the job's thread, which is the one that runs the job's presence checks.
        worker->progressObserver = [this] (double) { watchDevice(); };
    }

    ~Job()
    {
        worker = nullptr;
    }

    SimUnit& unit()   { return world.getUnit (0); }

    /** The program that ran the job has quit: the user starts it again, a worker with a link of
        its own on the same unit. */
    void startNextProgram()
    {
        worker = nullptr;
        nextServices = std::make_unique<Quenrow::PlatformServices> (Quenrow::PlatformServices { world.midiPorts(), world.usb(), desktop, services.settings });
        worker = std::make_unique<Quenrow::FirmwareUpgrader> (nullptr, *nextServices);
        worker->progressObserver = [this] (double) { watchDevice(); };

        std::lock_guard<std::mutex> l (watchLock);
        lastSeen = {};
    }

    /** What "Check for updates..." does before it offers the upgrade: find the device, then,
        as the list is fetched, make sure it is still the one found. */
    bool checkForUpdates (juce::String& why)
    {
        pump (5);

        if (! worker->checkIfDeviceConnected())
        {
            watchDevice();
            why = "check for updates failed: " + worker->errorMessage;
            return false;
        }

        watchDevice();
        versionAtCheck = unit().getVersionRecord();
        const bool listed = worker->checkIfDeviceIsStillConnected() && worker->updateFWList();
        watchDevice();

        if (! listed)
        {
            why = "check for updates failed: " + worker->errorMessage;
            return false;
        }

        return true;
    }

    /** Compares the device the worker's last presence check found with the unit as it is,
        each time that finding changes. Called on the thread that just ran a check, or from
        the job's progress, so the unit has not moved on since the finding was made. */
    void watchDevice()
    {
        const Seen now { Quenrow::getDeviceCode (worker->deviceID), worker->firmwareVersionBlob,
                         worker->inBootloaderMode, worker->deviceConnected };
        std::lock_guard<std::mutex> l (watchLock);

        if (now == lastSeen)
            return;

        lastSeen = now;

        if (! now.connected || misread.isNotEmpty())
            return;

        const auto model = now.inBootloader ? unit().getBootloaderModelCode() : unit().getModelCode();
        const auto version = unit().getVersionRecord();
        const juce::String where (now.inBootloader ? "in its bootloader" : "over USB-MIDI");

        if (now.model != Quenrow::getDeviceCode (Quenrow::deviceIDFromCode (model)))
            misread = "the model was read " + where + " as " + juce::String (now.model) + ", the unit's is " + juce::String (model);
        else if (now.version != version)
            misread = "the version was read " + where + " as 0x" + juce::String::toHexString (now.version)
                    + ", the unit holds 0x" + juce::String::toHexString (version);
    }

    /** The first finding that the unit contradicted, if any. */
    juce::String takeMisread()
    {
        std::lock_guard<std::mutex> l (watchLock);
        return std::exchange (misread, {});
    }

    /** "Upgrade" pressed: the job runs on the worker's thread while this thread pumps the
        message loop and cuts the worker's poll waits short, so no time passes for nothing. */
    bool runUpgrade()
    {
        juce::StringArray versions;

        for (const auto& entry : worker->firmwareDownloader.firmwareList)
            versions.add (entry.version.versionString);

        worker->selectedVersionIndex = versions.indexOf (targetVersion);
        worker->selectedVersionText = worker->selectedVersionIndex >= 0 ? juce::String (targetVersion) : juce::String();

        worker->startThread();
        const auto end = juce::Time::getMillisecondCounterHiRes() + jobTimeLimitMs;

        while (worker->isThreadRunning())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
            {
                worker->signalThreadShouldExit();
                worker->notify();
                worker->stopThread (-1);
                return false;
            }

            pump (1);
            worker->notify();
        }

        return true;
    }

    static void pump (int ms)
    {
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (ms);
        else
            juce::Thread::sleep (ms);
    }

    SimWorld world;
    SilentDesktop desktop;
    ProgramUsb firstProgram { world.usb() };
    Quenrow::PlatformServices services;
    std::unique_ptr<Quenrow::PlatformServices> nextServices;
    std::unique_ptr<Quenrow::FirmwareUpgrader> worker;
    uint16_t versionAtCheck = Wire::erasedVersion;

private:
    struct Seen
    {
        int model = -1;
        juce::uint16 version = 0;
        bool inBootloader = false, connected = false;

        bool operator== (const Seen& other) const
        {
            return model == other.model && version == other.version && inBootloader == other.inBootloader && connected == other.connected;
        }
    };

    std::mutex watchLock;
    Seen lastSeen;
    juce::String misread;
};

//==============================================================================
InterruptionSweep::InterruptionSweep()
    : server (makeCatalogue())
{
}

InterruptionSweep::~InterruptionSweep() = default;

bool InterruptionSweep::prepare (juce::String& error)
{
    transfers.clear();

    if (! server.isRunning() && ! server.start())
    {
        error = "the loopback firmware server did not start";
        return false;
    }

    Job job (server);

    if (! job.checkForUpdates (error))
        return false;

    if (! job.runUpgrade() || ! job.worker->jobSucceeded)
    {
        error = "the clean job failed: " + job.worker->errorMessage;
        return false;
    }

    if (const auto why = pageMismatch (job.unit()); why.isNotEmpty())
    {
        error = "the clean job left the wrong flash: " + why;
        return false;
    }

    transfers.resize ((size_t) job.world.usb().getTransferCount());

    for (size_t i = 0; i < transfers.size(); ++i)
        transfers[i].index = (int) i;

    for (const auto& e : job.world.transcript().getEntries())
    {
        const bool isOut = e.kind == TranscriptEntry::Kind::usbOut;

        if ((isOut || e.kind == TranscriptEntry::Kind::usbIn) && juce::isPositiveAndBelow (e.transferIndex, (int) transfers.size()))
        {
            auto& t = transfers[(size_t) e.transferIndex];
            t.isOut = isOut;
            t.commandCode = e.commandCode;
            t.numWords = (int) e.words.size();
        }
    }

    // Phases follow the order of the commands sent.
    auto phase = Phase::bootloaderEntry;

    for (auto& t : transfers)
    {
        if (t.isOut)
        {
            const auto code = t.commandCode;

            if (phase == Phase::bootloaderEntry && (code == Wire::cmdCheckCrc || (code >= Wire::cmdFirstChunk && code <= Wire::cmdLastChunk)))
                phase = Phase::testTransfer;
            else if (phase == Phase::testTransfer && code == Wire::cmdSetIv)
                phase = Phase::flashing;
            else if (phase == Phase::flashing && code == Wire::cmdRestartToFirmware)
                phase = Phase::restart;
            else if (phase == Phase::restart && code != Wire::cmdRestartToFirmware)
                phase = Phase::afterRestart;
        }

        t.phase = phase;
    }

    return ! transfers.empty();
}

//==============================================================================
InterruptionSweep::Result InterruptionSweep::run (Kind kind, int transferIndex)
{
    // The loopback server is real: on a loaded machine a request can miss the list's 500 ms
    // connection time-out. A run whose download failed before its fault says nothing about
    // the device, so it is made again.
    Result result;

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        bool repeat = false;
        result = runOnce (kind, transferIndex, repeat);

        if (! repeat)
            break;
    }

    return result;
}

InterruptionSweep::Result InterruptionSweep::runOnce (Kind kind, int transferIndex, bool& repeat)
{
    Result result;
    result.kind = kind;
    result.transferIndex = transferIndex;

    jassert (juce::isPositiveAndBelow (transferIndex, getNumTransfers()));
    const auto& transfer = transfers[(size_t) transferIndex];

    Job job (server);
    auto& worker = *job.worker;

    juce::String why;

    if (! job.checkForUpdates (why))
    {
        repeat = isDownloadFailure (worker.errorMessage);
        result.outcome = Outcome::bricked;
        result.detail = "before the fault, " + why;
        return result;
    }

    // Garbling alternates between a flipped bit 4 (0xC7 <-> 0xD7, 0xC0 <-> 0xD0) and bit 0
    // (0xC0 <-> 0xC1); on an OUT block it is the last word that arrives damaged.
    const int garbledBit = (transferIndex % 4) < 2 ? 4 : 0;
    UsbFault fault;

    switch (kind)
    {
        case Kind::unplug:        fault = UsbFault::disconnect(); break;
        case Kind::powerLoss:     fault = UsbFault::powerLoss(); break;
        case Kind::timeout:       fault = UsbFault::timeout(); break;
        case Kind::garbledReply:  fault = UsbFault::flipBit (transfer.isOut ? juce::jmax (0, transfer.numWords - 1) : 0, garbledBit); break;
        case Kind::lateReply:     fault = UsbFault::lateReply(); break;
        case Kind::lateReply1500: fault = UsbFault::lateReplyBy (1500); break;
        case Kind::lateReply3000: fault = UsbFault::lateReplyBy (3000); break;
        case Kind::twoLateReplies: fault = UsbFault::lateReplies (1600, 700); break;
        case Kind::twoRepliesLate2500: fault = UsbFault::lateReplies (2500, 2500); break;
        case Kind::neverAnswers:  fault = UsbFault::silence(); break;
        case Kind::shortTransfer: fault = UsbFault::shortTransfer (2); break;
        case Kind::stall:         fault = UsbFault::stall(); break;
        case Kind::replyLeftQueued: break;
    }

    if (kind == Kind::replyLeftQueued)
        job.firstProgram.quitAt (transferIndex);
    else
        job.world.faults().addUsbFault (UsbTrigger::atTransfer (transferIndex), fault);

    const auto busBefore = job.world.usb().getBusTimeMs();
    const bool ended = job.runUpgrade();
    job.watchDevice();
    result.jobSucceeded = ended && worker.jobSucceeded;
    result.message = worker.jobSucceeded ? juce::String() : worker.errorMessage;
    result.busSeconds = (job.world.usb().getBusTimeMs() - busBefore) / 1000.0;

    // A program that quit tells its user nothing more.
    const bool programQuit = job.firstProgram.hasQuit();

    if (! ended)
    {
        result.outcome = Outcome::bricked;
        result.detail = "the interrupted job did not end";
        return result;
    }

    if (! result.jobSucceeded && isDownloadFailure (result.message) && job.world.usb().getTransferCount() <= transferIndex)
    {
        repeat = true;
        result.outcome = Outcome::wrongMessage;
        result.detail = "the job's download failed before the fault: " + result.message;
        return result;
    }

    if (result.jobSucceeded)
    {
        auto mismatch = pageMismatch (job.unit());

        if (mismatch.isEmpty() && job.unit().getState() != UnitState::firmware)
            mismatch = "the unit is left " + juce::String (toString (job.unit().getState()));

        if (mismatch.isNotEmpty())
        {
            result.outcome = Outcome::falseSuccess;
            result.detail = "reported success but " + mismatch;
            return result;
        }
    }

    if (const auto unverified = unverifiedProgram (job.unit()); unverified.isNotEmpty())
    {
        result.outcome = Outcome::unverifiedProgram;
        result.detail = unverified;
        return result;
    }

    if (const auto misread = job.takeMisread(); misread.isNotEmpty())
    {
        result.outcome = Outcome::misreadValue;
        result.detail = misread;
        return result;
    }

    juce::String wrongMessage;

    if (! result.jobSucceeded && ! programQuit)
    {
        const auto accepted = acceptableMessages (kind, transfer);
        bool found = false;

        for (const auto& text : accepted)
            found = found || matches (result.message, text);

        if (! found)
            wrongMessage = "message \"" + result.message + "\" is not the failure table's for "
                         + getName (kind) + " at " + describe (transfer);
        else if (const auto untrue = contradiction (result.message, job.unit(), job.versionAtCheck); untrue.isNotEmpty())
            wrongMessage = "message \"" + result.message + "\" contradicts the unit: " + untrue;
    }

    // The user's way back: plug the unit in again if it was pulled or stopped answering, start
    // the program again if it quit, check, upgrade.
    job.world.faults().clear();

    if (job.unit().isSilent())
        job.unit().unplug();

    if (job.unit().getState() == UnitState::unplugged)
        job.unit().plugIn();

    if (programQuit)
        job.startNextProgram();

    auto& recoveringWorker = *job.worker;

    // As a user would, a check or an upgrade whose download failed is simply tried again.
    bool checked = false;

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        why.clear();
        checked = job.checkForUpdates (why);

        if (checked || ! isDownloadFailure (recoveringWorker.errorMessage))
            break;
    }

    if (! checked)
    {
        result.outcome = Outcome::bricked;
        result.detail = why + " (unit " + toString (job.unit().getState()) + ")";
        return result;
    }

    bool upgraded = false;

    for (int attempt = 0; attempt < maxAttempts && ! upgraded; ++attempt)
    {
        upgraded = job.runUpgrade() && recoveringWorker.jobSucceeded;

        if (! upgraded && ! isDownloadFailure (recoveringWorker.errorMessage))
            break;
    }

    if (! upgraded)
    {
        result.outcome = Outcome::bricked;
        result.detail = "the second upgrade failed: " + recoveringWorker.errorMessage + " (unit " + toString (job.unit().getState()) + ")";
        return result;
    }

    if (const auto mismatch = pageMismatch (job.unit()); mismatch.isNotEmpty() || recoveringWorker.firmwareVersionBlob != Wire::versionBlob (3, 0))
    {
        result.outcome = Outcome::bricked;
        result.detail = "the second upgrade succeeded but " + (mismatch.isNotEmpty() ? mismatch : juce::String ("the device reports another version"));
        return result;
    }

    if (const auto unverified = unverifiedProgram (job.unit()); unverified.isNotEmpty())
    {
        result.outcome = Outcome::unverifiedProgram;
        result.detail = "in the second upgrade, " + unverified;
        return result;
    }

    job.watchDevice();

    if (const auto misread = job.takeMisread(); misread.isNotEmpty())
    {
        result.outcome = Outcome::misreadValue;
        result.detail = "in the recovery, " + misread;
        return result;
    }

    if (wrongMessage.isNotEmpty())
    {
        result.outcome = Outcome::wrongMessage;
        result.detail = wrongMessage;
        return result;
    }

    result.outcome = Outcome::recovered;
    return result;
}

//==============================================================================
juce::String InterruptionSweep::contradiction (const juce::String& message, const SimUnit& unit, uint16_t versionAtCheck)
{
    // A misread answer shows as a device that seems to have changed under the user's hands.
    // Here it is always the same unit, and only the job writes its version record.
    if (message == "The device has changed - please start over")
        return "it says the device changed, but it is the same unit";

    if (message == "The device firmware version has changed - please start over" && unit.getVersionRecord() == versionAtCheck)
        return "it says the firmware version changed, but the unit still holds the one the check found";

    if (message == "Unknown device connected, please contact support"
        && Quenrow::deviceIDFromCode (unit.getBootloaderModelCode()) != Quenrow::DeviceID::INVALID)
        return "it says the device is unknown, but its bootloader reports model " + juce::String (unit.getBootloaderModelCode());

    if (message == "It seems the bootloader of your device is corrupt, please contact support"
        && unit.getBootloaderModelCode() == unit.getModelCode())
        return "it says the bootloader is corrupt, but it reports the unit's own model";

    // These say that the flash and the version record hold the update.
    if (message.startsWith ("Update was successful") || message.startsWith ("Upgrade was successful"))
        if (const auto mismatch = pageMismatch (unit); mismatch.isNotEmpty())
            return "it says the update was written, but " + mismatch;

    // Restarts are instant here and the MIDI host has no faults: a unit that restarted into
    // its firmware while the job waited for it was found at the first poll. One that runs its
    // firmware now was never restarted by the job (an old 0xC0 was taken for the restart's
    // answer, and the job's own recovery restarted it later), or was there and missed.
    if (message == noReconnectMessage() && unit.getState() == UnitState::firmware)
        return "it says the device did not come back, but the unit runs its firmware";

    return {};
}

juce::StringArray InterruptionSweep::acceptableMessages (Kind kind, const Transfer& transfer) const
{
    const juce::String disconnected ("The device disconnected during communication, please check your USB connection");
    const juce::String noBootloader ("Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?");
    const juce::String noDevice ("No device found");
    const juce::String noMidiAnswer ("Failed to communicate with the device via USB-MIDI");
    const juce::String timedOut ("Timed out while communicating with device, please check your USB connection (support info: ");
    const juce::String internalError ("An internal error happened (support info: ");
    const juce::String unexpected ("Unexpected response from the device (support info: ");
    const juce::String invalidImage ("The firmware '" + juce::String (targetVersion) + "' seems to be invalid, please try again and contact support");
    const juce::String invalidCRC ("An error occured while writing the firmware (invalid CRC), please try again (support info: ");
    const juce::String restartFailed ("Upgrade was successful, but failed to restart the device: ");
    const juce::String noReconnect (noReconnectMessage());

    const bool deviceGone = kind == Kind::unplug || kind == Kind::powerLoss;
    const bool answersLate = kind == Kind::lateReply1500 || kind == Kind::lateReply3000 || kind == Kind::twoLateReplies
                          || kind == Kind::twoRepliesLate2500;
    const bool neverAnswers = kind == Kind::neverAnswers;

    switch (transfer.phase)
    {
        // The queries that prove the bootloader are not retried.
        case Phase::bootloaderEntry:
            if (deviceGone)                     return { noDevice, noBootloader, disconnected };
            if (kind == Kind::timeout || neverAnswers) return { timedOut };
            if (kind == Kind::shortTransfer)    return { internalError };
            if (kind == Kind::stall)            return { internalError };
            if (kind == Kind::garbledReply)     return { internalError, unexpected };
            if (answersLate)                    return { timedOut };
            return { timedOut, internalError, unexpected };

        // Every step is retried, so one lost or damaged transfer costs an attempt, not the job;
        // a CRC verdict turned into a mismatch ends the test transfer before anything is erased.
        // A reply 3 s late outlasts two attempts; the third may read it where a different word
        // was due (the last chunk's 0xC0 for the first chunk's 0xC1), and the step ends there.
        case Phase::testTransfer:
            if (deviceGone)                     return { disconnected };
            if (neverAnswers)                   return { timedOut };
            if (kind == Kind::twoRepliesLate2500) return { timedOut };
            if (kind == Kind::garbledReply)     return { invalidImage };
            if (kind == Kind::lateReply)        return { invalidImage, unexpected, timedOut };
            if (kind == Kind::lateReply3000)    return { unexpected, timedOut };
            return {};

        case Phase::flashing:
            if (deviceGone)                     return { disconnected };
            if (neverAnswers)                   return { timedOut };
            if (kind == Kind::twoRepliesLate2500) return { timedOut };
            if (kind == Kind::lateReply)        return { unexpected, timedOut, invalidCRC };
            if (kind == Kind::lateReply3000)    return { unexpected, timedOut };
            return {};

        // A restart whose reply never arrived leaves a device that is gone, as a restarting one
        // is: the job waits for the firmware and says so only if it does not come back.
        case Phase::restart:
            if (deviceGone)                     return { noReconnect };
            if (neverAnswers)                   return { restartFailed + timedOut };
            if (kind == Kind::twoRepliesLate2500) return { restartFailed + timedOut };
            if (kind == Kind::lateReply)        return { restartFailed + unexpected, restartFailed + timedOut };
            return {};

        // Only the stale bootloader handle is tried here; the unit answers over USB-MIDI.
        case Phase::afterRestart:
            if (deviceGone)                     return { noDevice, noMidiAnswer };
            return {};
    }

    return {};
}

std::vector<int> InterruptionSweep::getSampleIndexes() const
{
    std::vector<int> sample;
    auto addFirst = [this, &sample] (Phase phase, int code, bool isOut, int occurrence)
    {
        for (const auto& t : transfers)
            if (t.phase == phase && t.commandCode == code && t.isOut == isOut && occurrence-- == 0)
            {
                sample.push_back (t.index);
                return;
            }
    };

    addFirst (Phase::bootloaderEntry, Wire::cmdReadVersion, false, 0);
    addFirst (Phase::testTransfer, Wire::cmdFirstChunk + 5, true, 1);
    addFirst (Phase::testTransfer, Wire::cmdCheckCrc, false, 2);
    addFirst (Phase::flashing, Wire::cmdSetIv, false, 0);
    addFirst (Phase::flashing, Wire::cmdEraseVersion, true, 0);
    addFirst (Phase::flashing, Wire::cmdLastChunk, false, 0);
    addFirst (Phase::flashing, Wire::cmdCheckCrc, false, 0);
    addFirst (Phase::flashing, Wire::cmdProgramPage, true, 2);
    addFirst (Phase::flashing, Wire::cmdErasePage, false, 10);
    addFirst (Phase::flashing, Wire::cmdWriteVersion, false, 0);
    addFirst (Phase::restart, Wire::cmdRestartToFirmware, false, 0);
    return sample;
}

//==============================================================================
juce::String InterruptionSweep::getName (Kind kind)
{
    switch (kind)
    {
        case Kind::unplug:        return "unplug";
        case Kind::powerLoss:     return "power loss";
        case Kind::timeout:       return "time-out";
        case Kind::garbledReply:  return "garbled reply";
        case Kind::lateReply:     return "late reply";
        case Kind::lateReply1500: return "late reply 1.5 s";
        case Kind::lateReply3000: return "late reply 3 s";
        case Kind::twoLateReplies: return "two late replies";
        case Kind::twoRepliesLate2500: return "two replies 2.5 s late";
        case Kind::replyLeftQueued: return "reply left queued";
        case Kind::neverAnswers:  return "never answers again";
        case Kind::shortTransfer: return "short transfer";
        case Kind::stall:         return "stall";
    }

    return {};
}

juce::String InterruptionSweep::getName (Outcome outcome)
{
    switch (outcome)
    {
        case Outcome::recovered:    return "recovered";
        case Outcome::falseSuccess: return "false success";
        case Outcome::unverifiedProgram: return "unverified program";
        case Outcome::misreadValue: return "misread value";
        case Outcome::bricked:      return "bricked";
        case Outcome::wrongMessage: return "wrong message";
    }

    return {};
}

juce::String InterruptionSweep::getName (Phase phase)
{
    switch (phase)
    {
        case Phase::bootloaderEntry: return "bootloader entry";
        case Phase::testTransfer:    return "test transfer";
        case Phase::flashing:        return "flashing";
        case Phase::restart:         return "restart";
        case Phase::afterRestart:    return "after restart";
    }

    return {};
}

juce::String InterruptionSweep::describe (const Transfer& t)
{
    return "transfer " + juce::String (t.index) + " (" + (t.isOut ? "OUT" : "IN") + " 0x"
         + juce::String::toHexString (t.commandCode).paddedLeft ('0', 2) + ", " + getName (t.phase) + ")";
}

} // namespace QuenrowSim
