#pragma once

#include "ConnectedUnit.h"
#include "FirmwareDownloader.h"
#include "FirmwareFile.h"
#include "HttpClient.h"
#include "PlatformServices.h"
#include "UpgradeProgressSink.h"
#include <quenrow_core/MIDISysExComm.h>
#include <quenrow_bootloader/BootloaderComm.h>
#include <atomic>

namespace Quenrow
{

struct FirmwarePageRecord;

/**
    The upgrade worker: owns both device links and the firmware record and runs one job at a
    time on its own thread. The job shows its progress through a sink: the application's modal
    progress window (UpgradeProgressWindow, which also hands the outcome back on the message
    thread) or the command-line edition's console.

    Between jobs the message thread calls the presence checks and updateFWList directly;
    while a job runs only the worker thread touches the links and the record.
*/
class FirmwareUpgrader : public juce::Thread
{
public:
    using FinishedCallback = std::function<void (bool success, juce::String errorMessage)>;

    /** Outcomes of downloading and checking a firmware file. */
    using FileOutcome = FirmwareFile::Outcome;

    FirmwareUpgrader (FinishedCallback onFinished, PlatformServices& services);

    /** What the worker needs of the platform; the command-line edition has no desktop. */
    FirmwareUpgrader (FinishedCallback onFinished, MidiPorts& midiPorts, UsbApi& usb, const Settings& settings);

    /** Asks a running job to stop and waits for its thread before anything is released. */
    ~FirmwareUpgrader() override;

    /** The job: a firmware upgrade or downgrade. Called on the worker thread. */
    void run() override;

    /** Any thread: the stop a quit uses. Asks the job to end at its next step boundary and
        cuts a pause short; returns at once. */
    void askJobToStop();

    /** Any thread: the stop for a caller that must never leave the unit without firmware (a
        script's or a terminal's end, the command-line edition's first Ctrl-C). Before the flash
        write has begun it is askJobToStop(). From the moment the job commits to the write
        (right before it erases the version record) the request is not passed on: the write
        pass finishes, the unit restarts into the new firmware and the job ends as it would
        have. True when the job will stop at its next step boundary; false when the write pass
        is under way or no job runs. */
    bool askJobToStopUnlessWriting();

    /** Any thread: true while a job runs that has committed to the flash write. */
    bool hasFlashWriteBegun() const;

    /** Any thread but the worker's: when a job runs, askJobToStop, then waits graceMs for the
        job; then cancels a network read in progress (a long download does not see the request)
        and waits until the thread has ended. Never kills the thread. */
    void stopJob (int graceMs);

    /** How long a quit gives a job before it cancels a network read. */
    static constexpr int quitGraceMs = 1000;

    /** Message thread, while no job runs: where the next jobs report; nullptr for nowhere. */
    void setProgressSink (UpgradeProgressSink* sink) noexcept   { progressSink = sink; }

    /** How far a job has taken the unit, for a front end that must tell the user what state a
        stopped or failed job left it in. Set by the job at its step boundaries; after the job
        it names the last stage the job reached. */
    enum class JobStage
    {
        idle,                  // no job yet
        checkingDevice,        // the unit is untouched
        fetchingFirmware,      // list and file; the unit is untouched
        enteringBootloader,    // the unit may be in its bootloader; its flash is untouched
        testTransfer,          // in its bootloader; flash untouched
        writingFlash,          // in its bootloader; from the first command on, its firmware is partly written
        restarting             // the firmware and its version are written; the unit restarts
    };

    /** Any thread. */
    JobStage getJobStage() const noexcept          { return jobStage.load(); }

    //==============================================================================
    // Presence checks; on the message thread between jobs, on the worker thread during one.
    bool checkIfDeviceConnectedViaMIDI();
    bool checkIfDeviceConnected();
    bool checkIfDeviceIsStillConnected();

    //==============================================================================
    /** Between jobs: the unit the presence checks, the restart request and every bootloader
        command reach from now on, by its place (nothing: whichever unit the links find, as
        without places). Both links then see only the unit at that place; the bootloader a job
        opens must be there, and a unit that comes back from its restart elsewhere stops the job
        before anything is changed on it. */
    void setChosenPlace (std::optional<UnitPlace> place);
    const std::optional<UnitPlace>& getChosenPlace() const noexcept   { return chosenPlace; }

    /** Between jobs, on the message thread: every unit connected, with its place, model,
        firmware and whether it waits in its bootloader. Only the identity and version queries
        reach a unit; nothing else is sent. Leaves the chosen place as it was and the device
        fields at their reset values. */
    std::vector<ConnectedUnit> listConnectedUnits();

    /** The sentence for a unit that came back from its restart at another place than the chosen
        one (`found`: where, if the system said). */
    static juce::String getMovedUnitMessage (const UnitPlace& chosen, const std::optional<UnitPlace>& found);

    // Entering and leaving the bootloader.
    bool checkIfDeviceConnectedBtlMode();
    bool restartInBtlModeIfNeeded();
    bool restartToNormalFirmware (bool showProgress, BootloaderComm::command_result_t* result);

    // Firmware distribution: from the firmware server, or from firmwareFolder when it is set.
    bool updateFWList();
    FileOutcome downloadAndVerifyFirmware (const FirmwareListEntry& entry);
    static juce::String getMessageForFileOutcome (FileOutcome outcome, const juce::String& versionText);

    // Flash writing.
    bool upgradeToFirmware (const juce::String& versionText);
    juce::uint32 sendPageAndCheckCRC (const juce::uint32* pageWords, juce::uint32 crc, juce::String& error);

    /** Selects the list entry with exactly this version text (case-sensitive, whole text, first
        match; -1 for none) as the version the next job installs. */
    void selectVersion (const juce::String& version);

    // The job's sequence, called only by run().
    void runUpgradeProcess();

    /** The user's message for a failed bootloader result, with the link's support text. */
    juce::String getErrorMsgForResult (BootloaderComm::command_result_t result) const;

    //==============================================================================
    /** Reports to the progress sink and to progressObserver. */
    void setJobProgress (double newProgress);

    /** Replaces the status line, and reports it to the progress sink. */
    void setJobStatus (const juce::String& text);

    double getJobProgress() const noexcept          { return jobProgress.load(); }
    juce::String getJobStatus() const;

    /** Optional; called on the worker thread (or the calling thread) with every progress value. */
    std::function<void (double)> progressObserver;

    //==============================================================================
    BootloaderComm bootloaderComm;
    FirmwareDownloader firmwareDownloader;
    std::unique_ptr<MIDISysExComm> midiComm;
    FinishedCallback onFirmwareUpgradeFinished;
    int selectedVersionIndex = -1;
    juce::String selectedVersionText;   // the version the user confirmed; the job installs exactly this
    juce::File firmwareFolder;          // when set, an offline package (FirmwareFolder) stands in for the firmware server
    juce::String errorMessage;
    DeviceID deviceID = DeviceID::INVALID;
    juce::uint16 firmwareVersionBlob = 0xFFFF;
    bool inBootloaderMode = false;
    bool deviceConnected = false;
    bool jobSucceeded = true;

    /** The last job stopped because the chosen unit came back from its restart at another place
        (errorMessage says where): it waits there in its bootloader, untouched. */
    bool unitCameBackElsewhere = false;

private:
    void resetDeviceFields();
    void setJobStage (JobStage stage) noexcept     { jobStage.store (stage); }

    /** Worker thread, right before the version record is erased: false when the job is to
        stop; true once it has committed to the write (askJobToStopUnlessWriting no longer stops it). */
    bool beginFlashWrite();

    /** Sends a page and has the device check its CRC, once more after a mismatch; false with
        errorMessage set. True means the link holds this page's own 0xC7. */
    bool sendVerifiedPage (const FirmwarePageRecord& page);

    /** The "program page" step: each attempt on a fresh verdict of this page; false with errorMessage set. */
    bool programVerifiedPage (const FirmwarePageRecord& page);

    /** Before a command that changes the unit: with a chosen place, the open bootloader device
        must be there. False with errorMessage set otherwise. */
    bool bootloaderIsAtChosenPlace();

    /** While the restarting unit is awaited: a bootloader device that appeared elsewhere than at
        the chosen place since `before` was listed. */
    std::optional<std::optional<UnitPlace>> findBootloaderElsewhere (const std::vector<std::optional<UnitPlace>>& before);

    /** One entry of listConnectedUnits, the links already turned to the unit (or to every unit). */
    ConnectedUnit askUnit (bool inBootloader, std::optional<UnitPlace> place, DeviceID modelByName);

    /** The last bootloader check counted a unit but could not open it or get a usable
        answer from it; its errorMessage then says why. */
    bool btlDeviceUnreachable = false;

    std::optional<UnitPlace> chosenPlace;

    Settings settings;
    UpgradeProgressSink* progressSink = nullptr;
    std::atomic<JobStage> jobStage { JobStage::idle };
    juce::CriticalSection stopLock;      // a stop request and the commit to the write, one after the other
    bool flashWriteBegun = false;
    std::atomic<double> jobProgress { 0.0 };
    juce::CriticalSection statusLock;
    juce::String statusText;

public:
    /** All network access of the worker; the destructor cancels a read in progress through it. */
    HttpClient httpClient;

private:

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpgrader)
};

} // namespace Quenrow
