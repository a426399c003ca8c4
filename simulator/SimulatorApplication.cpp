/*
 * Connects the simulated platform and the walkthrough to the life cycle of the base application.
 * The platform is made first, from the command line; once the window is shown, a walkthrough may
 * start on it, and its outcome becomes the exit status. The raw platform pointer is valid only
 * between createPlatform() and the base class's shutdown.
 */
#include "SimulatorApplication.h"
#include "SimulatorPlatform.h"
#include <iostream>

namespace
{
    void printLine (const juce::String& line)
    {
        std::cout << line << std::endl;
    }
}

SimulatorApplication::~SimulatorApplication() = default;

std::unique_ptr<PlatformBundle> SimulatorApplication::createPlatform()
{
    const auto args = getCommandLineParameterArray();
    SimulatorPlatform::Setup setup;

    if (const auto flag = args.indexOf ("--port-names"); flag >= 0)
    {
        // StringArray returns an empty string past its end, so a flag without a word is refused
        // like an unknown one.
        if (const auto naming = SimulatorPlatform::portNamingCalled (args[flag + 1]))
            setup.portNaming = *naming;
        else
            printLine ("--port-names takes linux, windows-classic, windows-midi-services or wine; using this system's names");
    }

    auto bundle = std::make_unique<SimulatorPlatform> (setup);
    // Kept before ownership moves to the caller, because the base class knows the bundle only by
    // its general type.
    simulator = bundle.get();

    if (args.contains ("--walkthrough"))
        simulator->getDesktop().setOpensPages (false);

    printLine ("Simulated " + simulator->describeDevice() + "; firmware server " + simulator->getServices().settings.firmwareServerURL);
    return bundle;
}

void SimulatorApplication::shutdown()
{
    // The walkthrough holds references to the main component and the platform's desktop, so it is
    // destroyed while both still exist. The platform pointer is cleared last, as its object
    // belongs to the base class.
    walkthrough = nullptr;
    FirmwareUpdateApplication::shutdown();
    simulator = nullptr;
}

void SimulatorApplication::windowShown (MainWindow& window)
{
    const auto args = getCommandLineParameterArray();
    const auto flag = args.indexOf ("--walkthrough");

    if (flag < 0)
        return;

    auto* mainComponent = dynamic_cast<MainComponent*> (window.getContentComponent());
    const auto folderArg = args[flag + 1];
    // getChildFile() accepts an absolute path as it is; a relative one is resolved against the
    // working directory.
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (folderArg.isNotEmpty() ? folderArg : "screenshots");

    if (mainComponent == nullptr || simulator == nullptr)
    {
        // Status 2 means the walkthrough could not start, as opposed to 1 for one that ran and
        // failed.
        setApplicationReturnValue (2);
        quit();
        return;
    }

    walkthrough = std::make_unique<Walkthrough> (*mainComponent, simulator->getDesktop(), folder, Walkthrough::Plan(),
                                                 printLine,
                                                 [this] (const Walkthrough::Outcome& outcome) { walkthroughFinished (outcome); });
    walkthrough->start();
}

void SimulatorApplication::walkthroughFinished (const Walkthrough::Outcome& outcome)
{
    const auto expected = simulator->getNewestVersionForDevice();
    const auto onNewVersion = simulator->deviceRunsVersion (expected);

    printLine ("Device now: " + simulator->describeDevice());

    // Both are needed: the dialogs can all come as planned while the device still holds another
    // version.
    const bool success = outcome.completed && onNewVersion;

    if (success)
        printLine ("Walkthrough succeeded: the device runs FW " + expected + ".");
    else if (outcome.completed)
        printLine ("Walkthrough failed: the device does not run FW " + expected + ".");
    else
        printLine ("Walkthrough failed: " + outcome.failure);

    setApplicationReturnValue (success ? 0 : 1);
    quit();
}
