/*
 * Builds the platform bundle, then the main window on its services, and takes both down in reverse
 * order. Closing the window goes through the application's systemRequestedQuit(), which only stops
 * the message loop; JUCE then calls shutdown(), where the objects are destroyed. createPlatform()
 * and windowShown() are the two points where a derived application can step in.
 */
#include "FirmwareUpdateApplication.h"
#include "AppIcon.h"
#include "ProductPlatform.h"

FirmwareUpdateApplication::~FirmwareUpdateApplication() = default;

void FirmwareUpdateApplication::initialise (const juce::String&)
{
    platform = createPlatform();
    mainWindow = std::make_unique<MainWindow> (getApplicationName(),
                                               std::make_unique<MainComponent> (platform->getServices()));
    windowShown (*mainWindow);
}

void FirmwareUpdateApplication::shutdown()
{
    // The window's content holds a reference to the platform's services, so it has to be gone
    // before the platform is.
    mainWindow = nullptr;
    platform = nullptr;
}

void FirmwareUpdateApplication::systemRequestedQuit()
{
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void FirmwareUpdateApplication::anotherInstanceStarted (const juce::String&)
{
}

std::unique_ptr<PlatformBundle> FirmwareUpdateApplication::createPlatform()
{
    return std::make_unique<ProductPlatform>();
}

//==============================================================================
FirmwareUpdateApplication::MainWindow::MainWindow (const juce::String& name, std::unique_ptr<MainComponent> content)
    : DocumentWindow (name,
                      juce::Desktop::getInstance().getDefaultLookAndFeel()
                          .findColour (juce::ResizableWindow::backgroundColourId),
                      DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    // The window takes ownership of the content and, through the second argument, sizes itself to
    // it; centreWithSize() below relies on that size.
    setContentOwned (content.release(), true);
    setResizable (true, true);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);

    // The native title bar takes its icon from the window's peer, which exists once visible.
    if (auto* peer = getPeer())
        peer->setIcon (loadAppIcon());
}

FirmwareUpdateApplication::MainWindow::~MainWindow() = default;

void FirmwareUpdateApplication::MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
