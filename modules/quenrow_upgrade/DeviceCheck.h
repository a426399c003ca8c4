#pragma once

#include "FirmwareUpgrader.h"

namespace Quenrow
{

/**
    What "Check for updates..." decides: finds the unit, refuses a missing one, several, or one
    whose bootloader is too old, fetches the firmware list for its model and compares the unit's
    firmware with the newest published one. The verdict comes with the sentences the user is
    shown; the window puts them in its dialogs, the command-line edition prints them.

    Runs on the calling thread (the message thread), with no job running. No failure here
    changes the unit; nothing is retried.
*/
class DeviceCheck
{
public:
    enum class Verdict
    {
        communicationError,    // "Failed to communicate with device"
        noDevice,              // "No device connected"
        severalDevices,        // "Multiple devices connected"
        oldBootloader,         // "Upgrade bootloader first"
        listFailure,           // "Failed to download firmware list"
        invalidFirmware,       // the unit reports no valid firmware: the newest is installed at once, unasked
        upToDate,              // "Up to date"
        newerAvailable,        // "New firmware available"
        differentAvailable     // "Different firmware available": the newest published is older
    };

    /** The unit as the presence check found it. */
    struct Presence
    {
        DeviceID model = DeviceID::INVALID;     // INVALID unless a known model was found
        FirmwareVersion version;                 // the invalid version unless found
        bool inBootloaderMode = false;
        bool communicationError = false;         // something answered, but not usably
        bool severalDevices = false;
        bool oldBootloader = false;              // an old firmware that answers only the old request
    };

    struct Result
    {
        Verdict verdict = Verdict::noDevice;
        juce::String title;                      // the dialog's title; empty for invalidFirmware
        juce::String message;                    // the dialog's message
        Presence presence;

        // Set only once the list was fetched (listFetched): what the window keeps for its
        // dialogs and its completion report.
        bool listFetched = false;
        juce::String deviceName;
        FirmwareVersion currentFW;
        FirmwareVersion latestFW;
    };

    /** The whole check. */
    static Result run (FirmwareUpgrader& worker);

    /** The presence part alone: which unit is there, in which state, and whether it is alone. */
    static Presence findDevice (FirmwareUpgrader& worker);

    /** True, with the result filled, when the presence leaves nothing to ask about: no device,
        a communication error or several devices. The worker's errorMessage is quoted. */
    static bool isUnusable (const Presence& presence, const FirmwareUpgrader& worker, Result& result);

    static constexpr const char* bootloaderInstructionsPage = "/pages/upgrade-the-cadenzor-bootloader";
    static constexpr const char* changelogPage = "/pages/tikka-firmware-changelog";
};

} // namespace Quenrow
