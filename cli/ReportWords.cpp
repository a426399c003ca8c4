#include "ReportWords.h"
#include "ExitCode.h"

using Quenrow::DeviceCheck;
using Quenrow::DeviceID;
using Quenrow::FirmwareVersion;
using Verdict = Quenrow::DeviceCheck::Verdict;

juce::String ReportWords::modelWord (DeviceID model)
{
    return model == DeviceID::CADENZOR ? "cadenzor" : (model == DeviceID::TIKKA_II ? "tikka-ii" : "");
}

bool ReportWords::parseModel (const juce::String& word, DeviceID& model)
{
    const auto w = word.trim().toLowerCase();
    model = w == "cadenzor" ? DeviceID::CADENZOR
                            : ((w == "tikka-ii" || w == "tikka2") ? DeviceID::TIKKA_II : DeviceID::INVALID);
    return model != DeviceID::INVALID;
}

bool ReportWords::parseVersion (const juce::String& text, FirmwareVersion& version)
{
    return version.initFromStr (text.trim().toLowerCase());
}

juce::var ReportWords::versionOrNull (const FirmwareVersion& version)
{
    return version.versionBlob == FirmwareVersion::invalidBlob ? juce::var() : juce::var (version.versionString);
}

juce::String ReportWords::describeFirmware (const FirmwareVersion& version)
{
    return version.versionBlob == FirmwareVersion::invalidBlob ? juce::String ("no valid firmware")
                                                               : "firmware " + version.versionString;
}

juce::String ReportWords::outcomeOf (Verdict verdict)
{
    switch (verdict)
    {
        case Verdict::communicationError:  return "communication-error";
        case Verdict::noDevice:            return "no-device";
        case Verdict::severalDevices:      return "several-devices";
        case Verdict::oldBootloader:       return "old-bootloader";
        case Verdict::listFailure:         return "list-failure";
        case Verdict::invalidFirmware:     return "invalid-firmware";
        case Verdict::upToDate:            return "up-to-date";
        case Verdict::newerAvailable:      return "newer-available";
        case Verdict::differentAvailable:  return "different-available";
    }

    return {};
}

int ReportWords::exitCodeOf (Verdict verdict)
{
    switch (verdict)
    {
        case Verdict::communicationError:  return ExitCode::deviceFailure;
        case Verdict::noDevice:            return ExitCode::noDevice;
        case Verdict::severalDevices:      return ExitCode::severalDevices;
        case Verdict::oldBootloader:       return ExitCode::oldBootloader;
        case Verdict::listFailure:         return ExitCode::networkOrFile;
        case Verdict::upToDate:            return ExitCode::upToDate;
        case Verdict::invalidFirmware:
        case Verdict::newerAvailable:
        case Verdict::differentAvailable:  return ExitCode::success;
    }

    return ExitCode::success;
}

juce::String ReportWords::describeFileOutcome (Quenrow::FirmwareFile::Outcome outcome)
{
    using O = Quenrow::FirmwareFile::Outcome;

    switch (outcome)
    {
        case O::valid:          return "valid";
        case O::downloadFailed: return "download-failed";
        case O::invalid:        return "invalid";
        case O::newerFormat:    return "newer-format";
    }

    return {};
}

void ReportWords::describeUnit (const DeviceCheck::Result& check, CommandReport& report, bool wholeCheck)
{
    const auto& presence = check.presence;

    if (presence.model == DeviceID::INVALID)
    {
        report.set ("device", juce::var());
    }
    else
    {
        auto device = std::make_unique<juce::DynamicObject>();
        device->setProperty ("model", modelWord (presence.model));
        device->setProperty ("name", Quenrow::getDeviceName (presence.model));
        device->setProperty ("firmware", versionOrNull (presence.version));
        device->setProperty ("bootloader_mode", presence.inBootloaderMode);
        report.set ("device", juce::var (device.release()));

        report.say ("Device: " + Quenrow::getDeviceName (presence.model) + ", " + describeFirmware (presence.version)
                      + (presence.inBootloaderMode ? ", in its bootloader" : ""));
    }

    if (! wholeCheck)
        return;

    report.set ("newest", check.listFetched ? juce::var (check.latestFW.versionString) : juce::var());

    if (check.listFetched)
        report.say ("Newest published firmware: " + check.latestFW.versionString);
}

void ReportWords::sayTitled (CommandReport& report, const juce::String& title, const juce::String& message)
{
    report.set ("title", title);
    report.set ("message", message);

    if (report.hasAnswer())
        report.say ({});

    report.say (title);
    report.say (message);
}
