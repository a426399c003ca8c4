#pragma once

#include "FirmwareDownloader.h"
#include "FirmwareFile.h"
#include "HttpClient.h"
#include "PlatformServices.h"
#include <quenrow_core/MIDISysExComm.h>
#include <quenrow_bootloader/BootloaderComm.h>
#include <atomic>

namespace Quenrow
{

struct FirmwarePageRecord;

/**
    The upgrade worker: owns both device links and the firmware record, runs one job at a
    time on its own thread behind a modal progress window, and hands the outcome back on
    the message thread.

    Between jobs the message thread calls the presence checks and updateFWList directly;
    while a job runs only the worker thread touches the links and the record.
*/
class FirmwareUpgrader : public juce::ThreadWithProgressWindow
{
public:
    using FinishedCallback = std::function<void (bool success, juce::String errorMessage)>;

    /** Outcomes of downloading and checking a firmware file. */
    using FileOutcome = FirmwareFile::Outcome;

    FirmwareUpgrader (FinishedCallback onFinished, PlatformServices& services);

    /** Asks a running job to stop and waits for its thread before anything is released. */
    ~FirmwareUpgrader() override;

    /** The job: a firmware upgrade or downgrade. Called on the worker thread. */
    void run() override;

    /** Called on the message thread once the worker thread has ended and the window is hidden. */
    void threadComplete (bool userPressedCancel) override;

    //==============================================================================
    // Presence checks; on the message thread between jobs, on the worker thread during one.
    bool checkIfDeviceConnectedViaMIDI();
    bool checkIfDeviceConnected();
    bool checkIfDeviceIsStillConnected();

    // Entering and leaving the bootloader.
    bool checkIfDeviceConnectedBtlMode();
    bool restartInBtlModeIfNeeded();
    bool restartToNormalFirmware (bool showProgress, BootloaderComm::command_result_t* result);

    // Firmware distribution.
    bool updateFWList();
    FileOutcome downloadAndVerifyFirmware (const FirmwareListEntry& entry);
    static juce::String getMessageForFileOutcome (FileOutcome outcome, const juce::String& versionText);

    // Flash writing.
    bool upgradeToFirmware (const juce::String& versionText);
    juce::uint32 sendPageAndCheckCRC (const juce::uint32* pageWords, juce::uint32 crc, juce::String& error);

    // The job's sequence, called only by run().
    void runUpgradeProcess();

    /** The user's message for a failed bootloader result, with the link's support text. */
    juce::String getErrorMsgForResult (BootloaderComm::command_result_t result) const;

    //==============================================================================
    /** Sets the progress bar; also reported to progressObserver. */
    void setJobProgress (double newProgress);

    /** Replaces the status line under the window's lock. */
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
    juce::String errorMessage;
    DeviceID deviceID = DeviceID::INVALID;
    juce::uint16 firmwareVersionBlob = 0xFFFF;
    bool inBootloaderMode = false;
    bool deviceConnected = false;
    bool jobSucceeded = true;

private:
    void resetDeviceFields();

    /** Sends a page and has the device check its CRC, once more after a mismatch; false with
        errorMessage set. True means the link holds this page's own 0xC7. */
    bool sendVerifiedPage (const FirmwarePageRecord& page);

    /** The "program page" step: each attempt on a fresh verdict of this page; false with errorMessage set. */
    bool programVerifiedPage (const FirmwarePageRecord& page);

    /** The last bootloader check counted a unit but could not open it or get a usable
        answer from it; its errorMessage then says why. */
    bool btlDeviceUnreachable = false;

    Settings settings;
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
