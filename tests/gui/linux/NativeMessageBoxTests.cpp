/*
 * Drives the real main window and JUCE's own alert boxes against simulated MIDI, USB and a local
 * firmware server. One test walks through the results of a device check, then a whole upgrade,
 * pressing each button by its text and saving pictures of the boxes. Clicks and boxes depend on
 * the message loop, so each press is followed by pumping until the expected box shows or goes. The
 * simulated world and the list of opened pages carry over from step to step, so the order matters.
 */
#include <gtest/gtest.h>
#include <MainComponent.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_upgrade/NativeDesktopServices.h>
#include "support/GuiTestHelpers.h"

// The real message boxes on screen. On Linux JUCE draws them itself (AlertWindow), so the test
// finds and presses them in-process; Windows' boxes are task dialogs with a modal loop of their
// own, which the simulator edition's walkthrough drives instead.
using QuenrowSim::FirmwareCatalogue;
using QuenrowSim::UnitSetup;
namespace Wire = QuenrowSim::Wire;
using QuenrowTest::publishing;
using QuenrowTest::pumpUntil;

namespace
{

const juce::String webSite ("https://quenrow.test");
// Lies under webSite, which the services receive as their site, so the comparison also checks the
// path added to it.
const juce::String changelogURL ("https://quenrow.test/pages/tikka-firmware-changelog");

constexpr int tikka = Wire::modelTikkaII;

//==============================================================================
/** The real message boxes; only the browser is kept from opening. */
class NativeBoxesWithoutBrowser : public Quenrow::NativeDesktopServices
{
public:
    bool openWebPage (const juce::URL& url) override
    {
        openedPages.add (url.toString (true));
        return true;
    }

    // Grows over the whole test and is never cleared; expected lists are therefore cumulative.
    juce::StringArray openedPages;
};

// Searches the modal stack from index 0, the front-most, and skips modal components that are
// hidden or not alert windows. Null when none is on screen.
juce::AlertWindow* findShownAlertWindow()
{
    auto* modal = juce::ModalComponentManager::getInstance();

    for (int i = 0; i < modal->getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal->getModalComponent (i)))
            if (alert->isShowing())
                return alert;

    return nullptr;
}

juce::File saveSnapshot (juce::Component& component, const juce::String& fileName)
{
    juce::File dir (QUENROW_TEST_ARTEFACTS_DIR);
    dir.createDirectory();
    auto file = dir.getChildFile (fileName);
    // FileOutputStream appends to an existing file, so a picture left by an earlier run has to go
    // first.
    file.deleteFile();

    const auto image = component.createComponentSnapshot (component.getLocalBounds());
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
    // The stream closes as the function returns, so a caller asking for the size sees the complete
    // file.
    return file;
}

TEST (DeviceCheckOnScreen, RealWindowShowsTheRealMessageBoxes)
{
    QuenrowSim::SimWorld world;
    QuenrowSim::FirmwareServer server (publishing (tikka, { "2.7" }));
    ASSERT_TRUE (server.start());
    NativeBoxesWithoutBrowser desktop;
    Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, { server.getBaseURL(), webSite, server.getCertificateAuthority() } };

    auto content = std::make_unique<MainComponent> (services);
    // The window takes ownership below; this pointer stays valid as long as the window does. The
    // window is declared last, so it and its content are destroyed before the services, server and
    // world.
    auto* main = content.get();
    juce::DocumentWindow window ("Quenrow Firmware Update", juce::Colours::darkgrey, juce::DocumentWindow::allButtons);
    window.setContentOwned (content.release(), true);
    window.centreWithSize (window.getWidth(), window.getHeight());
    window.setVisible (true);

    struct Step
    {
        const char* fileName;
        std::function<void()> arrange;
        juce::String title;
        juce::String buttonToPress;
        juce::StringArray expectedPages;
    };

    // Each step builds on the previous world: no unit, then one with 2.5 against the published
    // 2.7, then that one unplugged and replaced by one with 2.7. The last step expects the
    // changelog twice because the second step already opened it once.
    const Step steps[] = {
        { "message-box-no-device-connected.png", [] {}, "No device connected", "Close", {} },
        { "message-box-new-firmware-available.png",
          [&] { world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 5))); },
          "New firmware available", "See Changelog", juce::StringArray (changelogURL) },
        { "message-box-up-to-date.png",
          [&] { world.getUnit (0).unplug(); world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7))); },
          "Up to date", "See Changelog", juce::StringArray (changelogURL, changelogURL) },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.title);
        step.arrange();

        // triggerClick only posts the click; nothing happens until the loop below pumps messages.
        main->checkButton.triggerClick();
        pumpUntil ([] { return findShownAlertWindow() != nullptr; }, 10000);

        auto* alert = findShownAlertWindow();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), step.title);

        const auto file = saveSnapshot (*alert, step.fileName);
        EXPECT_GT (file.getSize(), 1000);

        alert->triggerButtonClick (step.buttonToPress);
        // The old box must be gone before the next step, whose wait for any box would otherwise
        // end at once on this one.
        pumpUntil ([] { return findShownAlertWindow() == nullptr; }, 5000);

        EXPECT_EQ (findShownAlertWindow(), nullptr);
        EXPECT_EQ (desktop.openedPages, step.expectedPages);
    }

    // "Upgrade" in the real box: the progress window, the job against the simulated unit,
    // then the real completion report.
    world.getUnit (1).unplug();
    // Third unit added; the one unplugged above, index 1, is the 2.7 unit from the last step.
    auto& unit = world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 5)));

    main->checkButton.triggerClick();
    pumpUntil ([] { return findShownAlertWindow() != nullptr; });
    ASSERT_NE (findShownAlertWindow(), nullptr);
    ASSERT_EQ (findShownAlertWindow()->getName(), "New firmware available");
    findShownAlertWindow()->triggerButtonClick ("Upgrade");

    // Matches by title, since the progress window and the report are alert windows too and waiting
    // for just any box could stop at the wrong one.
    const auto isShowing = [] (const juce::String& title)
    {
        auto* alert = findShownAlertWindow();
        return alert != nullptr && alert->getName() == title;
    };

    pumpUntil ([&] { return isShowing ("Firmware update in progress"); });
    ASSERT_TRUE (isShowing ("Firmware update in progress"));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (250);   // let the bar and status move
    saveSnapshot (*findShownAlertWindow(), "progress-window.png");

    pumpUntil ([&] { return isShowing ("Firmware update successful"); }, 60000);
    ASSERT_TRUE (isShowing ("Firmware update successful"));
    saveSnapshot (*findShownAlertWindow(), "message-box-firmware-update-successful.png");
    // The unit began at 2.5, so this record shows that the upgrade reached the device and not just
    // the screen.
    EXPECT_EQ (unit.getVersionRecord(), Wire::versionBlob (2, 7));

    findShownAlertWindow()->triggerButtonClick ("Close");
    pumpUntil ([] { return findShownAlertWindow() == nullptr; }, 5000);
    EXPECT_FALSE (main->upgrader.getWorker().isThreadRunning());
    // Still the two pages from the changelog buttons: neither upgrading nor closing the report
    // opened another.
    EXPECT_EQ (desktop.openedPages.size(), 2);
}

} // namespace
