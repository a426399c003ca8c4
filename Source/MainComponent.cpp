/*
 * Shows two buttons and turns a device check into the right dialog or upgrade. A click runs the
 * check synchronously on the upgrader's worker, stores the device name and versions, and picks a
 * dialog by verdict. The dialogs' answers arrive later through handlers, which start the upgrade
 * or open a web page. When an upgrade ends, the upgrader calls back and the stored values go into
 * the report.
 */
#include "MainComponent.h"
#include <quenrow_upgrade/CompletionReport.h>
#include <quenrow_upgrade/DeviceCheck.h>
#include <quenrow_upgrade/MessageBoxes.h>

// The callback captures this while the later members are not yet constructed, so it must not be
// called before the constructor is done.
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

    // Comes last because it calls resized() at once: 330 by 170 gives both buttons 180 by 40.
    setSize (330, 170);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

void MainComponent::resized()
{
    // The width keeps a 75 px margin on both sides. Below 150 px the subtraction would go
    // negative, so it is held at 0.
    const int buttonWidth = juce::jmax (0, getWidth() - 150);
    const int buttonHeight = juce::jmax (0, getHeight() - 130);

    checkButton.setBounds (75, 35, buttonWidth, buttonHeight);
    closeButton.setBounds (75, 95, buttonWidth, buttonHeight);
}

void MainComponent::refreshDeviceAndFW()
{
    using Verdict = Quenrow::DeviceCheck::Verdict;
    using Icon = juce::MessageBoxIconType;

    const auto check = Quenrow::DeviceCheck::run (upgrader.getWorker());

    // Kept only from a check that got as far as the list: the dialogs' handlers and the
    // completion report read them later.
    if (check.listFetched)
    {
        deviceName = check.deviceName;
        currentFW = check.currentFW;
        latestFW = check.latestFW;
    }

    // There is no default case, so the compiler can warn when a new verdict is not handled here.
    // Only the two verdicts that offer a choice of version leave the switch by break.
    switch (check.verdict)
    {
        case Verdict::communicationError:
        case Verdict::noDevice:
        case Verdict::severalDevices:
        case Verdict::listFailure:
            showMessage (Icon::WarningIcon, check.title, check.message);
            return;

        case Verdict::oldBootloader:
            platform.desktop.showMessageBox (Quenrow::makeOptionsOkCancel (Icon::InfoIcon, check.title, check.message,
                                                                           "Bootloader Upgrade Instructions", "Close"),
                                             makePageHandler (Quenrow::DeviceCheck::bootloaderInstructionsPage));
            return;

        // Starts the upgrade without asking first, unlike the verdicts below that offer one.
        case Verdict::invalidFirmware:
            upgrader.launchUpgrade (latestFW.versionString);
            return;

        case Verdict::upToDate:
            platform.desktop.showMessageBox (Quenrow::makeOptionsOkCancel (Icon::InfoIcon, check.title, check.message,
                                                                           "See Changelog", "Close"),
                                             makePageHandler (Quenrow::DeviceCheck::changelogPage));
            return;

        case Verdict::newerAvailable:
        case Verdict::differentAvailable:
            break;
    }

    // Both remaining verdicts share one dialog; only the label of the first button differs.
    const bool downgrade = check.verdict == Verdict::differentAvailable;

    // Called on the message thread when the user answers; reads latestFW as it is then.
    platform.desktop.showMessageBox (Quenrow::makeOptionsYesNoCancel (Icon::InfoIcon, check.title, check.message,
                                                                      downgrade ? "Downgrade" : "Upgrade", "See Changelog", "Close"),
                                     [this] (int button)
                                     {
                                         // 0 is the first label and 1 the changelog; any other
                                         // answer does nothing.
                                         if (button == 0)
                                             upgrader.launchUpgrade (latestFW.versionString);
                                         else if (button == 1)
                                             openWebSitePage (platform.desktop, platform.settings.webSiteURL,
                                                              Quenrow::DeviceCheck::changelogPage);
                                     });
}

void MainComponent::upgradeFinishedCallback (bool success, juce::String errorMessage)
{
    // The name and version come from the last check that fetched the list, so they must not be
    // cleared while an upgrade runs.
    const auto report = Quenrow::CompletionReport::describe (success, deviceName, latestFW, errorMessage);
    showMessage (success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon, report.title, report.message);
}

//==============================================================================
void MainComponent::showMessage (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
{
    platform.desktop.showMessageBox (Quenrow::makeOptionsOk (icon, title, message, "Close"), nullptr);
}

// The URL is copied, but the desktop is captured by reference and path as a bare pointer. Both
// must therefore stay valid until the box is answered; a string constant does for path.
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
    // The two parts are joined as they are, so the slash between them has to come from one of
    // them.
    desktop.openWebPage (juce::URL (webSiteURL + path));
}
