#pragma once

#include <quenrow_upgrade/Upgrader.h>

/** The window's content: the two buttons, the device check and the completion report. */
class MainComponent : public juce::Component
{
public:
    explicit MainComponent (Quenrow::PlatformServices& services);
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** "Check for updates...": runs on the message thread inside the button's click handler. */
    void refreshDeviceAndFW();

    /** Called on the message thread through the worker's completion callback. */
    void upgradeFinishedCallback (bool success, juce::String errorMessage);

    // Constructed first and destroyed last: the worker outlives every other member.
    Quenrow::Upgrader upgrader;
    juce::TextButton checkButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };
    juce::String deviceName;
    Quenrow::FirmwareVersion currentFW;
    Quenrow::FirmwareVersion latestFW;

private:
    /** A box with the single button "Close" and no handler. */
    void showMessage (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);

    /** A handler that opens the page under the web site when button 0 is pressed. */
    std::function<void (int)> makePageHandler (const char* path) const;

    static void openWebSitePage (Quenrow::DesktopServices& desktop, const juce::String& webSiteURL, const char* path);

    Quenrow::PlatformServices& platform;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
