/*
 * Works out what an update check should tell the user, as a verdict with its texts. run() takes a
 * snapshot of the unit through findDevice(), lets isUnusable() turn away one that does not
 * describe a single known unit, and only then has the worker update the firmware list and compares
 * versions. The first test that applies decides the verdict, so the order of the tests is their
 * priority. The worker's errorMessage is quoted right after a failed step, so no other worker call
 * should come in between.
 */
#include "DeviceCheck.h"

namespace Quenrow
{

DeviceCheck::Presence DeviceCheck::findDevice (FirmwareUpgrader& worker)
{
    auto& midiComm = *worker.midiComm;
    Presence presence;

    // On failure the other fields keep their defaults; the INVALID model is what isUnusable()
    // looks for.
    if (! worker.checkIfDeviceConnected())
    {
        // Absence is recognised by this exact text. If the worker's wording changes, a missing
        // unit is reported as a communication error.
        presence.communicationError = worker.errorMessage != "No device found";
        return presence;
    }

    presence.model = deviceIDFromCode (getDeviceCode (worker.deviceID));
    presence.inBootloaderMode = worker.inBootloaderMode;

    // An old firmware answered only the old error-data request.
    presence.oldBootloader = worker.deviceConnected && ! worker.inBootloaderMode
                               && midiComm.portsOpen && midiComm.versionReceived && midiComm.oldBootloaderDetected;

    presence.version.initFromBlob (worker.firmwareVersionBlob);

    // One unit in the bootloader plus one found over MIDI counts as several. The MIDI check runs
    // only when the bootloader count is not already above 1, and the model, mode and version are
    // copied beforehand, so whatever it does to the worker cannot change them.
    if (worker.inBootloaderMode)
        presence.severalDevices = worker.bootloaderComm.getNumDevicesFound() > 1
                                    || worker.checkIfDeviceConnectedViaMIDI();   // a second unit still running its firmware
    else
        presence.severalDevices = midiComm.numDevicesFound >= 2;

    return presence;
}

bool DeviceCheck::isUnusable (const Presence& presence, const FirmwareUpgrader& worker, Result& result)
{
    // Stored before any test, so the verdicts run() reaches later carry the presence too.
    result.presence = presence;

    if (presence.model == DeviceID::INVALID)
    {
        if (presence.communicationError)
        {
            result.verdict = Verdict::communicationError;
            result.title = "Failed to communicate with device";
            result.message = "A Quenrow device was detected with errors:\n" + worker.errorMessage
                               + "\n\nPlease try restarting this application.\n\nSee also the Tikka manual for more troubleshooting information.";
        }
        else
        {
            result.verdict = Verdict::noDevice;
            result.title = "No device connected";
            result.message = "No Quenrow device detected over USB. Please make sure your device is connected.\n\n"
                             "See the Tikka manual for more troubleshooting information.";
        }

        return true;
    }

    if (presence.severalDevices)
    {
        result.verdict = Verdict::severalDevices;
        result.title = "Multiple devices connected";
        result.message = "Multiple Quenrow devices are connected, please connect one device only.";
        return true;
    }

    // The verdict still holds its default, noDevice, at this point; the caller has to set one.
    return false;
}

DeviceCheck::Result DeviceCheck::run (FirmwareUpgrader& worker)
{
    Result result;
    const auto presence = findDevice (worker);

    if (isUnusable (presence, worker, result))
        return result;

    if (presence.oldBootloader)
    {
        // Names the first model whatever was found: only it shipped the old bootloader.
        result.verdict = Verdict::oldBootloader;
        result.title = "Upgrade bootloader first";
        result.message = "Your Cadenzor has an old bootloader, please upgrade it first, then go back here to update the firmware.";
        return result;
    }

    // The list is not requested once the unit has gone. Both failures share this verdict, and only
    // the quoted errorMessage tells them apart.
    if (! worker.checkIfDeviceIsStillConnected() || ! worker.updateFWList())
    {
        result.verdict = Verdict::listFailure;
        result.title = "Failed to download firmware list";
        result.message = "The list of available firmwares for your device could not be retrieved: " + worker.errorMessage;
        return result;
    }

    juce::StringArray versions;

    for (const auto& entry : worker.firmwareDownloader.firmwareList)
        versions.add (entry.version.versionString);

    result.listFetched = true;
    result.deviceName = getDeviceName (presence.model);
    result.currentFW.initFromBlob (presence.version.versionBlob);
    // FirmwareList::parse() sorts newest first, so index 0 is the newest version.
    result.latestFW.initFromStr (versions[0]);   // a fetched list is never empty

    const auto& deviceName = result.deviceName;
    const auto& currentFW = result.currentFW;
    const auto& latestFW = result.latestFW;

    // Comes before the comparisons because an invalid version has no meaningful place in the
    // order. Title and message stay empty, but listFetched and latestFW are already set for the
    // install.
    if (currentFW.versionBlob == FirmwareVersion::invalidBlob)
    {
        // Left so by an interrupted upgrade: nothing to ask, install the newest.
        result.verdict = Verdict::invalidFirmware;
        return result;
    }

    if (currentFW.versionBlob == latestFW.versionBlob)
    {
        result.verdict = Verdict::upToDate;
        result.title = "Up to date";
        result.message = "Your " + deviceName + " already has the latest firmware.\n\n"
                         "Current firmware version: FW " + currentFW.versionString;
        return result;
    }

    // With 4.2 on the unit and 4.1 at the head of the list, the user is offered a downgrade to
    // 4.1.
    if (currentFW > latestFW)
    {
        result.verdict = Verdict::differentAvailable;
        result.title = "Different firmware available";
        result.message = "The current firmware of your " + deviceName + " is FW " + currentFW.versionString
                           + ". The latest public firmware available is version " + latestFW.versionString
                           + ".\n\nDo you want to DOWNGRADE your device to FW " + latestFW.versionString + "?";
        return result;
    }

    // Neither invalid, equal nor newer, so the unit's firmware is older than the published one.
    result.verdict = Verdict::newerAvailable;
    result.title = "New firmware available";
    result.message = "The current firmware of your " + deviceName + " is FW " + currentFW.versionString
                       + "\n\nNew firmware available: FW " + latestFW.versionString;
    return result;
}

} // namespace Quenrow
