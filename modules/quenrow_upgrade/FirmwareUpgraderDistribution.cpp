/*
 * Chooses where firmware comes from: the server, or an offline package once firmwareFolder is set.
 * Both sources fill the same firmwareDownloader and answer with the same outcome types, so the job
 * does not need to know which one was used. selectVersion needs a list that updateFWList has
 * already filled.
 */
#include "FirmwareUpgrader.h"
#include "FirmwareFolder.h"

namespace Quenrow
{

bool FirmwareUpgrader::updateFWList()
{
    const auto outcome = firmwareFolder == juce::File()
                           ? FirmwareList::download (httpClient, settings.firmwareServerURL, deviceID, firmwareDownloader)
                           : FirmwareFolder::readList (firmwareFolder, deviceID, firmwareDownloader, HttpClient::writeToDiagnosticOutput);

    if (outcome == FirmwareList::Outcome::valid)
        return true;

    errorMessage = FirmwareList::getMessageForOutcome (outcome);
    return false;
}

// Leaves errorMessage alone; the caller turns the outcome into text with getMessageForFileOutcome.
FirmwareUpgrader::FileOutcome FirmwareUpgrader::downloadAndVerifyFirmware (const FirmwareListEntry& entry)
{
    if (firmwareFolder != juce::File())
        return FirmwareFolder::readAndVerify (firmwareFolder, entry, firmwareDownloader, HttpClient::writeToDiagnosticOutput);

    return FirmwareFile::downloadAndVerify (httpClient, settings.firmwareServerURL, entry, firmwareDownloader);
}

void FirmwareUpgrader::selectVersion (const juce::String& version)
{
    juce::StringArray versions;

    for (const auto& entry : firmwareDownloader.firmwareList)
        versions.add (entry.version.versionString);

    // Case-sensitive, whole text, first match.
    selectedVersionIndex = versions.indexOf (version, false);
    // A miss clears the earlier choice too. With 1.3 and 1.2 listed, 1.2 gives index 1, while 1.4
    // gives -1 and an empty text, which runUpgradeProcess refuses.
    selectedVersionText = selectedVersionIndex >= 0 ? version : juce::String();
}

juce::String FirmwareUpgrader::getMessageForFileOutcome (FileOutcome outcome, const juce::String& versionText)
{
    switch (outcome)
    {
        case FileOutcome::downloadFailed:
            return "Failed to download firmware '" + versionText + "', please check your internet connection";

        case FileOutcome::invalid:
            return "The firmware '" + versionText + "' seems to be invalid, please try again and contact support";

        case FileOutcome::newerFormat:
            return "The firmware '" + versionText + "' is using a newer file format - please update this software first";

        // Listed rather than left to a default, so that a compiler can warn when a new outcome has
        // no message.
        case FileOutcome::valid:
            break;
    }

    return {};
}

} // namespace Quenrow
