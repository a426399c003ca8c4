#pragma once

#include "MainComponent.h"
#include "PlatformBundle.h"

/** The application object. The product edition runs on the real platform; other editions
    supply their own platform by overriding createPlatform(). */
class FirmwareUpdateApplication : public juce::JUCEApplication
{
public:
    FirmwareUpdateApplication() = default;
    ~FirmwareUpdateApplication() override;

    const juce::String getApplicationName() override       { return "Quenrow Firmware Update"; }
    const juce::String getApplicationVersion() override    { return "1.3.0"; }
    bool moreThanOneInstanceAllowed() override             { return false; }

    /** Message thread: builds the object graph. The command line is not read. */
    void initialise (const juce::String& commandLine) override;

    /** Message thread: destroys the window and everything under it. */
    void shutdown() override;

    /** Message thread: quits at once, also while an upgrade runs. */
    void systemRequestedQuit() override;

    /** Message thread: a second launch is ignored. */
    void anotherInstanceStarted (const juce::String& commandLine) override;

    class MainWindow : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& name, std::unique_ptr<MainComponent> content);
        ~MainWindow() override;

        /** Message thread: the title bar's close button. */
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

protected:
    virtual std::unique_ptr<PlatformBundle> createPlatform();

    /** Called after the window is shown; editions may drive it from here. */
    virtual void windowShown (MainWindow&) {}

private:
    std::unique_ptr<PlatformBundle> platform;   // outlives the window
    std::unique_ptr<MainWindow> mainWindow;
};
