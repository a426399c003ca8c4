#pragma once

#include <FirmwareUpdateApplication.h>
#include "Walkthrough.h"

class SimulatorPlatform;

/**
    The simulator edition: the product's shell on a simulated Tikka II and a loopback
    firmware server. Unlike the product it reads its command line: "--walkthrough <folder>"
    drives the window through a whole upgrade, saves pictures into the folder and quits with
    0 only when the device ends on the new firmware; "--port-names linux|windows-classic|
    windows-midi-services|wine" names the device's MIDI ports as that system does (by default
    as this one does).
*/
class SimulatorApplication : public FirmwareUpdateApplication
{
public:
    SimulatorApplication() = default;
    ~SimulatorApplication() override;

    const juce::String getApplicationName() override    { return "Quenrow Firmware Update Simulator"; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    /** Message thread: the walkthrough goes before the window it drives. */
    void shutdown() override;

protected:
    std::unique_ptr<PlatformBundle> createPlatform() override;

    /** Message thread, right after the window is shown: starts the walkthrough when asked for. */
    void windowShown (MainWindow& window) override;

private:
    /** Message thread: prints the verdict and quits with its exit status. */
    void walkthroughFinished (const Walkthrough::Outcome& outcome);

    SimulatorPlatform* simulator = nullptr;   // owned by the base class
    std::unique_ptr<Walkthrough> walkthrough;
};
