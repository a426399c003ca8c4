#include "FirmwareUpgrader.h"
#include "BootloaderAccess.h"
#include <quenrow_bootloader/Bootloader.h>
#include <quenrow_bootloader/BootloaderCommands.h>
#include <quenrow_core/SysExMessages.h>

namespace Quenrow
{

namespace
{
    constexpr int pollIntervalMs = 200;
    constexpr int maxBootloaderPolls = 30;
    constexpr int maxFirmwarePolls = 30;
    constexpr int maxVersionQueryTries = 3;

    // A search that found the unit but could not open it names what is in the way (no driver,
    // another program, no access) where the system can tell, rather than an internal error.
    juce::String searchFailureMessage (BootloaderComm& link, BootloaderComm::command_result_t result)
    {
        const auto info = link.getErrorInfoString();

        if (result == BootloaderComm::RESULT_USB_ERROR && link.getNumDevicesFound() > 0)
            if (const auto reason = describeUnopenableBootloader (link.getBootloader().lastUsbResult, info); reason.isNotEmpty())
                return reason;

        return getErrorMsgForResult (result, info);
    }
}

//==============================================================================
bool FirmwareUpgrader::checkIfDeviceConnectedViaMIDI()
{
    if (! midiComm->isDeviceConnected())
    {
        errorMessage = "No device found";
        return false;
    }

    for (int attempt = 0; attempt < maxVersionQueryTries; ++attempt)
        if (midiComm->getVersionAndDeviceID (firmwareVersionBlob, deviceID))
            return true;

    errorMessage = "Failed to communicate with the device via USB-MIDI";
    return false;
}

bool FirmwareUpgrader::checkIfDeviceConnected()
{
    resetDeviceFields();

    // A device sitting in its bootloader is never asked over USB-MIDI.
    if (checkIfDeviceConnectedBtlMode())
    {
        deviceConnected = true;
        return true;
    }

    // A unit that is there in its bootloader but cannot be opened or does not answer (no
    // access rights, held by another program) is not "No device found": keep why.
    const auto unreachableBootloader = btlDeviceUnreachable ? errorMessage : juce::String();

    if (checkIfDeviceConnectedViaMIDI())
    {
        deviceConnected = true;
        return true;
    }

    if (unreachableBootloader.isNotEmpty() && errorMessage == "No device found")
        errorMessage = unreachableBootloader;

    return false;
}

bool FirmwareUpgrader::checkIfDeviceIsStillConnected()
{
    const auto previousModel = deviceIDFromCode (getDeviceCode (deviceID));
    const auto previousBlob = firmwareVersionBlob;
    const auto previousBootloaderState = inBootloaderMode;

    resetDeviceFields();

    if (! checkIfDeviceConnectedBtlMode() && ! checkIfDeviceConnectedViaMIDI())
    {
        errorMessage = "The device was disconnected";
        return false;
    }

    deviceConnected = true;

    // Model first, then firmware, then mode: the first difference names the message.
    if (deviceID != previousModel)
    {
        errorMessage = "The device has changed - please start over";
        return false;
    }

    if (firmwareVersionBlob != previousBlob)
    {
        errorMessage = "The device firmware version has changed - please start over";
        return false;
    }

    if (inBootloaderMode != previousBootloaderState)
    {
        errorMessage = "The device was restarted unepxectedly - please start over";
        return false;
    }

    return true;
}

//==============================================================================
bool FirmwareUpgrader::checkIfDeviceConnectedBtlMode()
{
    btlDeviceUnreachable = false;
    const auto searchResult = bootloaderComm.isDeviceConnected();

    if (searchResult == BootloaderComm::RESULT_DISCONNECTED)
    {
        errorMessage = "No device found";
        return false;
    }

    if (searchResult != BootloaderComm::RESULT_OK)
    {
        errorMessage = searchFailureMessage (bootloaderComm, searchResult);
        btlDeviceUnreachable = bootloaderComm.getNumDevicesFound() > 0;
        return false;
    }

    // Neither query is retried. Each goes out only when nothing else can still arrive, so its
    // answer is its own (a freshly opened link first drops what the unit held).
    juce::uint16 modelCode = 0;
    const auto modelResult = bootloaderComm.queryDataWord (BTL_COMMAND_GET_DEVICE_ID, modelCode);

    if (modelResult != BootloaderComm::RESULT_OK)
    {
        errorMessage = getErrorMsgForResult (modelResult);
        btlDeviceUnreachable = modelResult != BootloaderComm::RESULT_DISCONNECTED;
        return false;
    }

    deviceID = deviceIDFromCode (modelCode);

    if (deviceID == DeviceID::INVALID)
    {
        errorMessage = "Unknown device connected, please contact support";
        return false;
    }

    juce::uint16 versionBlob = 0;
    const auto versionResult = bootloaderComm.queryDataWord (BTL_COMMAND_GET_FW_VERSION, versionBlob);

    if (versionResult != BootloaderComm::RESULT_OK)
    {
        errorMessage = getErrorMsgForResult (versionResult);
        btlDeviceUnreachable = versionResult != BootloaderComm::RESULT_DISCONNECTED;
        return false;
    }

    firmwareVersionBlob = versionBlob;
    inBootloaderMode = true;
    return true;
}

bool FirmwareUpgrader::restartInBtlModeIfNeeded()
{
    setJobProgress (0.0);

    if (inBootloaderMode)
        return true;

    // With a chosen place, the bootloaders already there are known, so that one appearing
    // elsewhere can be told: the unit came back at another port.
    std::vector<std::optional<UnitPlace>> bootloadersBefore;

    if (chosenPlace)
        bootloaderComm.listDevicePlaces (bootloadersBefore);

    // With the ports closed nothing is sent, but the wait still finds a device that is
    // already in its bootloader. Before the request, the link looks once: a bootloader it then
    // sees appear has started afresh, with nothing in its endpoint to wait for.
    if (midiComm->portsOpen)
    {
        bootloaderComm.findRestartedBootloader();
        midiComm->sendSysEx (SYSEX_COMMAND_RESTART_IN_BTL_MODE, (int) sizeof (SYSEX_COMMAND_RESTART_IN_BTL_MODE));
    }

    bool bootloaderFound = false;

    for (int poll = 0; poll < maxBootloaderPolls && ! bootloaderFound; ++poll)
    {
        wait (pollIntervalMs);

        if (threadShouldExit())
            return false;

        const auto pollProgress = 0.02 * poll;

        if (pollProgress < 0.1)
            setJobProgress (pollProgress);

        const auto searchResult = bootloaderComm.findRestartedBootloader();

        if (searchResult == BootloaderComm::RESULT_OK)
            bootloaderFound = true;
        else if (searchResult != BootloaderComm::RESULT_DISCONNECTED)
        {
            errorMessage = searchFailureMessage (bootloaderComm, searchResult);
            return false;
        }
        else if (chosenPlace)
        {
            // Never touched: it is not the chosen place, whichever unit it is.
            if (const auto elsewhere = findBootloaderElsewhere (bootloadersBefore))
            {
                errorMessage = getMovedUnitMessage (*chosenPlace, *elsewhere);
                unitCameBackElsewhere = true;
                return false;
            }
        }
    }

    if (! bootloaderFound)
    {
        errorMessage = "Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?";
        return false;
    }

    const auto previousModel = deviceIDFromCode (getDeviceCode (deviceID));

    resetDeviceFields();

    if (! checkIfDeviceConnectedBtlMode())
        return false;

    deviceConnected = true;

    // The firmware and its bootloader disagree about the model.
    if (deviceID != previousModel)
    {
        errorMessage = "It seems the bootloader of your device is corrupt, please contact support";
        return false;
    }

    if (threadShouldExit() || ! bootloaderIsAtChosenPlace())
        return false;

    setJobProgress (0.1);
    return true;
}

bool FirmwareUpgrader::restartToNormalFirmware (bool showProgress, BootloaderComm::command_result_t* result)
{
    if (showProgress)
        setJobProgress (0.0);

    if (result != nullptr)
        *result = BootloaderComm::RESULT_OK;

    const juce::uint32 restartBlock[] = { makeCommandWord (BTL_COMMAND_RESTART_TO_NORMAL) };
    auto commandResult = BootloaderComm::RESULT_OK;

    const bool accepted = runWithRetries ("restart to normal firmware", [&]
    {
        return bootloaderComm.exchangeCommand (restartBlock, 1, BTL_REPLY_OK, commandResult);
    });

    // A bootloader restarts once its reply has left, even when the host never read that
    // reply (lost, damaged, cut short): the attempt after it then finds no device. Gone is
    // what a restart looks like, so the device is awaited in its firmware all the same.
    if (! accepted && commandResult != BootloaderComm::RESULT_DISCONNECTED)
    {
        if (result != nullptr)
            *result = commandResult;

        return false;
    }

    for (int poll = 0; poll < maxFirmwarePolls; ++poll)
    {
        if (showProgress)
            setJobProgress (poll / (double) maxFirmwarePolls * 0.89 + 0.1);

        wait (pollIntervalMs);

        if (threadShouldExit())
            return false;

        if (midiComm->isDeviceConnected())
            return true;
    }

    return false;
}

} // namespace Quenrow
