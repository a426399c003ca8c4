/*
 * Checks the updater's main component and its desktop window with GoogleTest, on substitutes that
 * offer no MIDI port, USB device or working desktop service. The fixture gathers these substitutes
 * into one services object, from which each test builds its component. Tests then resize it, click
 * it or run the message loop, and read back bounds, texts and the call counters the substitutes
 * keep. Tests that expect a quit request first create an application object that counts it. The
 * last one also leaves a PNG of the window's content in the artefacts directory.
 */
#include <gtest/gtest.h>
#include <FirmwareUpdateApplication.h>
#include <quenrow_upgrade/DesktopServices.h>

namespace
{
    // A computer with no MIDI ports and no USB devices: the window must come up without touching either.
    class NoMidiPorts : public Quenrow::MidiPorts
    {
    public:
        juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override   { return {}; }
        juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override  { return {}; }
        // The listener is dropped, so a change of the device list is not reported through it.
        Quenrow::MidiDeviceListConnection addDeviceListListener (std::function<void()>) override { return {}; }
        std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String&) override { return nullptr; }
        std::unique_ptr<Quenrow::MidiInputPort> openInput (const juce::String&, juce::MidiInputCallback*) override { return nullptr; }
    };

    // init and exit have counters of their own, so a test can require one of each while otherCalls
    // stays 0. The calls that return an error without counting need a handle, and open gives none
    // out.
    class NoUsbDevices : public Quenrow::UsbApi
    {
    public:
        int init() override                                                   { ++initCalls; return 0; }
        void exit() override                                                  { ++exitCalls; }
        // Zero with a null list means an empty bus; libusb reports errors as negative counts.
        ssize_t getDeviceList (libusb_device*** list) override                { *list = nullptr; ++otherCalls; return 0; }
        void freeDeviceList (libusb_device**, int) override                   {}
        int getDeviceDescriptor (libusb_device*, libusb_device_descriptor*) override { ++otherCalls; return LIBUSB_ERROR_NOT_FOUND; }
        uint8_t getBusNumber (libusb_device*) override                       { ++otherCalls; return 0; }
        int getPortNumbers (libusb_device*, uint8_t*, int) override           { ++otherCalls; return 0; }
        int open (libusb_device*, libusb_device_handle**) override            { ++otherCalls; return LIBUSB_ERROR_NOT_FOUND; }
        void close (libusb_device_handle*) override                           {}
        int claimInterface (libusb_device_handle*, int) override              { return LIBUSB_ERROR_NOT_FOUND; }
        int releaseInterface (libusb_device_handle*, int) override            { return LIBUSB_ERROR_NOT_FOUND; }
        int getConfiguration (libusb_device_handle*, int*) override           { return LIBUSB_ERROR_NOT_FOUND; }
        int setConfiguration (libusb_device_handle*, int) override            { return LIBUSB_ERROR_NOT_FOUND; }
        int setAutoDetachKernelDriver (libusb_device_handle*, int) override   { return LIBUSB_ERROR_NOT_FOUND; }
        int bulkTransfer (libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) override { ++otherCalls; return LIBUSB_ERROR_NO_DEVICE; }
        int clearHalt (libusb_device_handle*, unsigned char) override        { ++otherCalls; return LIBUSB_ERROR_NO_DEVICE; }
        const char* errorText (int) override                                  { return "error"; }

        int initCalls = 0, exitCalls = 0, otherCalls = 0;
    };

    class NoDesktop : public Quenrow::DesktopServices
    {
    public:
        // The callback is dropped unanswered, so whatever a caller does after the user's choice
        // does not run here.
        void showMessageBox (const juce::MessageBoxOptions&, std::function<void (int)>) override { ++boxes; }
        bool openWebPage (const juce::URL&) override                                          { return false; }
        int boxes = 0;
    };

    /** Stands in for the running application so that a quit request can be observed. */
    class QuitRecorder : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override     { return "test"; }
        const juce::String getApplicationVersion() override  { return "0"; }
        void initialise (const juce::String&) override       {}
        void shutdown() override                             {}
        // JUCE's own version would quit the message loop; counting instead lets the test carry on.
        void systemRequestedQuit() override                  { ++quitRequests; }
        int quitRequests = 0;
    };

    // GoogleTest builds a new fixture for each test, so the counters start at 0.
    struct MainWindowFixture : public testing::Test
    {
        NoMidiPorts midi;
        NoUsbDevices usb;
        NoDesktop desktop;
        // Members are initialised in the order declared, so the three substitutes must stay above
        // services.
        Quenrow::PlatformServices services { midi, usb, desktop, { "https://firmware.test/", "https://www.test" } };

        // Delivers queued messages for about ms milliseconds; without it, posted work such as a
        // triggered click would not run.
        void pump (int ms = 50)   { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
    };

    juce::File artefactsDir()
    {
        juce::File dir (QUENROW_TEST_ARTEFACTS_DIR);
        // Succeeds when the directory already exists. The result is not checked here, but a
        // missing directory makes opening the screenshot fail.
        dir.createDirectory();
        return dir;
    }
}

TEST_F (MainWindowFixture, InitialLayoutIsTwoButtonsOf180By40)
{
    MainComponent main (services);

    EXPECT_EQ (main.getWidth(), 330);
    EXPECT_EQ (main.getHeight(), 170);
    EXPECT_EQ (main.checkButton.getBounds(), juce::Rectangle<int> (75, 35, 180, 40));
    EXPECT_EQ (main.closeButton.getBounds(), juce::Rectangle<int> (75, 95, 180, 40));
    EXPECT_EQ (main.checkButton.getButtonText(), "Check for updates...");
    EXPECT_EQ (main.closeButton.getButtonText(), "Close");
    EXPECT_EQ (main.getIndexOfChildComponent (&main.checkButton), 0);
    EXPECT_EQ (main.getIndexOfChildComponent (&main.closeButton), 1);
    // No message loop has run yet, so these are the values construction leaves.
    EXPECT_EQ (main.currentFW.versionBlob, 0xFFFF);
    EXPECT_EQ (main.latestFW.versionString, "Invalid firmware");
    EXPECT_TRUE (main.deviceName.isEmpty());
}

TEST_F (MainWindowFixture, ResizingStretchesButtonsAndNeverMakesThemNegative)
{
    MainComponent main (services);

    struct Case { int w, h, buttonW, buttonH; };
    // Expected size is width - 150 by height - 130, each held at 0: 500x300 gives 350x170, while
    // 149x200 gives -1, so 0, by 70. Each size differs from the one before, because JUCE calls
    // resized() just when the size changes.
    const Case cases[] = { { 500, 300, 350, 170 }, { 150, 130, 0, 0 }, { 149, 200, 0, 70 },
                           { 400, 100, 250, 0 }, { 0, 0, 0, 0 } };

    for (const auto& c : cases)
    {
        main.setSize (c.w, c.h);
        EXPECT_EQ (main.checkButton.getBounds(), juce::Rectangle<int> (75, 35, c.buttonW, c.buttonH)) << c.w << "x" << c.h;
        EXPECT_EQ (main.closeButton.getBounds(), juce::Rectangle<int> (75, 95, c.buttonW, c.buttonH)) << c.w << "x" << c.h;
    }
}

TEST_F (MainWindowFixture, StartUpTouchesNeitherDeviceNorNetwork)
{
    {
        MainComponent main (services);
        // Gives work posted during construction a chance to run, so that the counts below include
        // it.
        pump();
        EXPECT_EQ (usb.initCalls, 1);
        EXPECT_EQ (usb.otherCalls, 0);
        EXPECT_EQ (desktop.boxes, 0);
    }
    // Checked outside the block, because the component must be destroyed first; its exit then
    // balances the one init.
    EXPECT_EQ (usb.exitCalls, 1);
}

TEST_F (MainWindowFixture, CloseButtonAsksTheApplicationToQuit)
{
    // JUCE registers an application object as the current instance on construction, so it must
    // exist before the click.
    QuitRecorder app;
    MainComponent main (services);

    // triggerClick posts a message rather than calling the handler, hence the pump before the
    // check.
    main.closeButton.triggerClick();
    pump();

    EXPECT_EQ (app.quitRequests, 1);
}

TEST_F (MainWindowFixture, WindowIsResizableCentredAndSavesAScreenshot)
{
    QuitRecorder app;
    // The window takes over the component, so the test reaches it through getContentComponent().
    // Declared after app, the window is also destroyed before it.
    FirmwareUpdateApplication::MainWindow window ("Quenrow Firmware Update", std::make_unique<MainComponent> (services));
    pump (200);

    EXPECT_EQ (window.getName(), "Quenrow Firmware Update");
    EXPECT_TRUE (window.isUsingNativeTitleBar());
    EXPECT_TRUE (window.isResizable());
    EXPECT_TRUE (window.isVisible());
    ASSERT_NE (window.getPeer(), nullptr);
    const int nativeButtons = juce::ComponentPeer::windowHasCloseButton | juce::ComponentPeer::windowHasMinimiseButton
                            | juce::ComponentPeer::windowHasMaximiseButton;
    EXPECT_EQ (window.getPeer()->getStyleFlags() & nativeButtons, nativeButtons);
    ASSERT_NE (window.getContentComponent(), nullptr);
    EXPECT_EQ (window.getContentComponent()->getWidth(), 330);
    EXPECT_EQ (window.getContentComponent()->getHeight(), 170);

    const auto display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (display, nullptr);
    // Compares horizontal centres within the area free of task bars; halving odd widths in
    // integers can shift a centre by a pixel.
    EXPECT_LE (std::abs (window.getScreenBounds().getCentreX() - display->userArea.getCentreX()), 2);

    // Called directly, so the request must be counted without a pump. The window survives it,
    // which the snapshot below relies on.
    window.closeButtonPressed();
    EXPECT_EQ (app.quitRequests, 1);

    const auto image = window.getContentComponent()->createComponentSnapshot (window.getContentComponent()->getLocalBounds());
    const auto file = artefactsDir().getChildFile ("main-window.png");
    // FileOutputStream appends to an existing file, so without this a second run would write its
    // PNG behind the old one.
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
}
