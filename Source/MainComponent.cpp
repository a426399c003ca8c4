#include "MainComponent.h"
#include <quenrow_upgrade/MessageBoxes.h>

MainComponent::MainComponent (Quenrow::PlatformServices& services)
    : upgrader ([this] (bool success, juce::String message) { upgradeFinishedCallback (success, std::move (message)); },
                services),
      platform (services)
{
    checkButton.setName ("Check for updates...");
    closeButton.setName ("Close");

    addAndMakeVisible (checkButton);
    addAndMakeVisible (closeButton);

    // Both click handlers run on the message thread.
    checkButton.onClick = [this] { refreshDeviceAndFW(); };
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplication::getInstance())
            app->systemRequestedQuit();
    };

    setSize (330, 170);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

void MainComponent::resized()
{
    const int buttonWidth = juce::jmax (0, getWidth() - 150);
    const int buttonHeight = juce::jmax (0, getHeight() - 130);

    checkButton.setBounds (75, 35, buttonWidth, buttonHeight);
    closeButton.setBounds (75, 95, buttonWidth, buttonHeight);
}

void MainComponent::refreshDeviceAndFW()
{
    using Quenrow::DeviceID;
    using Icon = juce::MessageBoxIconType;

    auto& worker = upgrader.getWorker();
    auto& midiComm = *worker.midiComm;

    Quenrow::FirmwareVersion deviceVersion;
    auto model = DeviceID::INVALID;
    bool communicationError = false;
    bool severalDevices = false;
    bool oldBootloader = false;

    if (! worker.checkIfDeviceConnected())
    {
        communicationError = worker.errorMessage != "No device found";
    }
    else
    {
        model = Quenrow::deviceIDFromCode (Quenrow::getDeviceCode (worker.deviceID));

        // An old firmware answered only the old error-data request.
        oldBootloader = worker.deviceConnected && ! worker.inBootloaderMode
                          && midiComm.portsOpen && midiComm.versionReceived && midiComm.oldBootloaderDetected;

        deviceVersion.initFromBlob (worker.firmwareVersionBlob);

        if (worker.inBootloaderMode)
            severalDevices = worker.bootloaderComm.getNumDevicesFound() > 1
                               || worker.checkIfDeviceConnectedViaMIDI();   // a second unit still running its firmware
        else
            severalDevices = midiComm.numDevicesFound >= 2;
    }

    if (model == DeviceID::INVALID)
    {
        if (communicationError)
            showMessage (Icon::WarningIcon, "Failed to communicate with device",
                         "A Quenrow device was detected with errors:\n" + worker.errorMessage
                           + "\n\nPlease try restarting this application.\n\nSee also the Tikka manual for more troubleshooting information.");
        else
            showMessage (Icon::WarningIcon, "No device connected",
                         "No Quenrow device detected over USB. Please make sure your device is connected.\n\n"
                         "See the Tikka manual for more troubleshooting information.");
        return;
    }

    if (severalDevices)
    {
        showMessage (Icon::WarningIcon, "Multiple devices connected",
                     "Multiple Quenrow devices are connected, please connect one device only.");
        return;
    }

    if (oldBootloader)
    {
        // Names the first model whatever was found: only it shipped the old bootloader.
        platform.desktop.showMessageBox (Quenrow::makeOptionsOkCancel (Icon::InfoIcon, "Upgrade bootloader first",
                                                                       "Your Cadenzor has an old bootloader, please upgrade it first, "
                                                                       "then go back here to update the firmware.",
                                                                       "Bootloader Upgrade Instructions", "Close"),
                                         makePageHandler (bootloaderInstructionsPage));
        return;
    }

    if (! worker.checkIfDeviceIsStillConnected() || ! worker.updateFWList())
    {
        showMessage (Icon::WarningIcon, "Failed to download firmware list",
                     "The list of available firmwares for your device could not be retrieved: " + worker.errorMessage);
        return;
    }

    juce::StringArray versions;

    for (const auto& entry : worker.firmwareDownloader.firmwareList)
        versions.add (entry.version.versionString);

    deviceName = Quenrow::getDeviceName (model);
    currentFW.initFromBlob (deviceVersion.versionBlob);
    latestFW.initFromStr (versions[0]);

    if (currentFW.versionBlob == Quenrow::FirmwareVersion::invalidBlob)
    {
        // Left so by an interrupted upgrade: nothing to ask, install the newest.
        upgrader.launchUpgrade (latestFW.versionString);
        return;
    }

    if (currentFW.versionBlob == latestFW.versionBlob)
    {
        platform.desktop.showMessageBox (Quenrow::makeOptionsOkCancel (Icon::InfoIcon, "Up to date",
                                                                       "Your " + deviceName + " already has the latest firmware.\n\n"
                                                                       "Current firmware version: FW " + currentFW.versionString,
                                                                       "See Changelog", "Close"),
                                         makePageHandler (changelogPage));
        return;
    }

    const bool downgrade = currentFW > latestFW;

    const auto title = downgrade ? juce::String ("Different firmware available") : juce::String ("New firmware available");
    const auto message = downgrade
        ? "The current firmware of your " + deviceName + " is FW " + currentFW.versionString
            + ". The latest public firmware available is version " + latestFW.versionString
            + ".\n\nDo you want to DOWNGRADE your device to FW " + latestFW.versionString + "?"
        : "The current firmware of your " + deviceName + " is FW " + currentFW.versionString
            + "\n\nNew firmware available: FW " + latestFW.versionString;

    // Called on the message thread when the user answers; reads latestFW as it is then.
    platform.desktop.showMessageBox (Quenrow::makeOptionsYesNoCancel (Icon::InfoIcon, title, message,
                                                                      downgrade ? "Downgrade" : "Upgrade", "See Changelog", "Close"),
                                     [this] (int button)
                                     {
                                         if (button == 0)
                                             upgrader.launchUpgrade (latestFW.versionString);
                                         else if (button == 1)
                                             openWebSitePage (platform.desktop, platform.settings.webSiteURL, changelogPage);
                                     });
}

void MainComponent::upgradeFinishedCallback (bool success, juce::String errorMessage)
{
    const auto title = success ? juce::String ("Firmware update successful") : juce::String ("Firmware update failed");
    const auto message = success
        ? "Your " + deviceName + " has been successfully updated to FW " + latestFW.versionString + "."
        : "The update of your " + deviceName + " to FW " + latestFW.versionString
            + " failed, please try again or contact support.\n\nError: " + errorMessage;

    showMessage (success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon, title, message);
}

//==============================================================================
void MainComponent::showMessage (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
{
    platform.desktop.showMessageBox (Quenrow::makeOptionsOk (icon, title, message, "Close"), nullptr);
}

std::function<void (int)> MainComponent::makePageHandler (const char* path) const
{
    // Called on the message thread when the box is answered. Holds no reference to this
    // component: the box may outlive it.
    return [&desktop = platform.desktop, webSiteURL = platform.settings.webSiteURL, path] (int button)
    {
        if (button == 0)
            openWebSitePage (desktop, webSiteURL, path);
    };
}

void MainComponent::openWebSitePage (Quenrow::DesktopServices& desktop, const juce::String& webSiteURL, const char* path)
{
    desktop.openWebPage (juce::URL (webSiteURL + path));
}
