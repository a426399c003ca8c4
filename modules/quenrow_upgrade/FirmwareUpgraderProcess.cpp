#include "FirmwareUpgrader.h"
#include "FirmwarePageRecord.h"

namespace Quenrow
{

void FirmwareUpgrader::run()
{
    jobSucceeded = false;
    unitCameBackElsewhere = false;
    setJobStage (JobStage::checkingDevice);

    if (checkIfDeviceIsStillConnected())
    {
        runUpgradeProcess();

        // A failed or interrupted job must not leave the device sitting in its bootloader.
        if (! jobSucceeded && bootloaderComm.isDeviceConnected() == BootloaderComm::RESULT_OK)
            restartToNormalFirmware (false, nullptr);
    }

    // Before the thread counts as ended: a stop asked of the next job is never taken for this one's.
    const juce::ScopedLock sl (stopLock);
    flashWriteBegun = false;
}

void FirmwareUpgrader::runUpgradeProcess()
{
    auto& downloader = firmwareDownloader;
    setJobStage (JobStage::fetchingFirmware);

    if (! updateFWList())
        return;

    // The job installs the version the user confirmed, wherever the fresh list now puts it;
    // an index into a list that changed meanwhile could name a version nobody chose.
    const FirmwareListEntry* chosen = nullptr;

    if (selectedVersionText.isNotEmpty())
    {
        for (const auto& entry : downloader.firmwareList)
        {
            if (entry.version.versionString == selectedVersionText)
            {
                chosen = &entry;
                break;
            }
        }
    }

    if (chosen == nullptr)
    {
        errorMessage = "This firmware version is invalid, please select a valid version";
        return;
    }

    const auto entry = *chosen;
    const auto versionText = entry.version.versionString;

    if (threadShouldExit())
        return;

    setJobStatus ("Downloading firmware " + versionText + "...");
    setJobProgress (0.0);

    const auto outcome = downloadAndVerifyFirmware (entry);

    if (outcome != FileOutcome::valid)
    {
        errorMessage = getMessageForFileOutcome (outcome, versionText);
        return;
    }

    setJobProgress (1.0);

    if (threadShouldExit())
        return;

    setJobStatus ("Verifying firmware " + versionText + "...");
    setJobStage (JobStage::enteringBootloader);

    if (! restartInBtlModeIfNeeded())
        return;

    setJobStage (JobStage::testTransfer);

    // The page data is the first block that changes anything on the unit.
    if (! bootloaderIsAtChosenPlace())
        return;

    // The file checks refuse an image without pages; the loop below would still send one.
    if (downloader.numPages < 1)
    {
        errorMessage = getMessageForFileOutcome (FileOutcome::invalid, versionText);
        return;
    }

    // Every page crosses once and has its CRC confirmed by the device before anything is erased.
    const double step = 0.9 / downloader.numPages;
    downloader.currentPageIndex = 0;
    int pagesSent = 0;

    for (;;)
    {
        if (threadShouldExit())
            return;

        FirmwarePageRecord page;

        if (! page.readFrom (downloader.imageData, downloader.currentPageIndex))
        {
            errorMessage = getMessageForFileOutcome (FileOutcome::invalid, versionText);
            return;
        }

        juce::String pageError;
        const auto verdict = sendPageAndCheckCRC (page.words, page.crc, pageError);

        if (verdict != BTL_REPLY_CRC_OK)
        {
            errorMessage = verdict == 0 ? pageError
                                        : "The firmware '" + versionText + "' seems to be invalid, please try again and contact support";
            return;
        }

        const int index = downloader.currentPageIndex;

        if (index < downloader.numPages - 1)
            ++downloader.currentPageIndex;

        ++pagesSent;
        setJobProgress (pagesSent * step + 0.1);

        if (index >= downloader.numPages - 1)
            break;
    }

    setJobProgress (1.0);

    if (threadShouldExit())
        return;

    setJobStatus ("Updating device firmware to " + versionText + "...");
    setJobStage (JobStage::writingFlash);

    if (! upgradeToFirmware (versionText) || threadShouldExit())
        return;

    setJobStatus ("Waiting for device to restart...");
    setJobStage (JobStage::restarting);

    auto restartResult = BootloaderComm::RESULT_OK;
    const bool restarted = restartToNormalFirmware (true, &restartResult);

    if (threadShouldExit())
        return;

    if (restarted)
    {
        if (! checkIfDeviceConnected())
        {
            if (threadShouldExit() || ! checkIfDeviceConnected())
                return;
        }

        if (firmwareVersionBlob == FirmwareVersion (versionText).versionBlob)
        {
            setJobProgress (1.0);
            jobSucceeded = true;
        }
        else
        {
            errorMessage = "Update was successful, but the device did not restart with the correct firmware version";
        }
    }
    else if (restartResult != BootloaderComm::RESULT_OK)
    {
        errorMessage = "Upgrade was successful, but failed to restart the device: " + getErrorMsgForResult (restartResult);
    }
    else
    {
        errorMessage = "Update was successful, but failed to reconnect to the device after restarting";
    }
}

} // namespace Quenrow
