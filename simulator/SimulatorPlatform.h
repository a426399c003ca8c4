#pragma once

#include "ObservedDesktopServices.h"
#include <PlatformBundle.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_upgrade/NativeDesktopServices.h>
#include <optional>

/**
    The platform of the simulator edition: a simulated desk with one Quenrow device and a
    few unrelated USB devices and MIDI ports, a loopback firmware server publishing a small
    catalogue for both models, and the real desktop. Transfers and restarts take a little
    real time so that the progress window can be watched.
*/
class SimulatorPlatform : public PlatformBundle
{
public:
    struct Release
    {
        int major = 0, minor = 0;
        int tag = 0;            // 0 release, 1 beta, 2 alpha
        int lastPage = 20;      // the image carries pages 4 to lastPage
    };

    struct Setup
    {
        juce::uint16 modelCode = QuenrowSim::Wire::modelTikkaII;
        juce::uint16 deviceVersion = QuenrowSim::Wire::versionBlob (2, 7);
        std::vector<Release> catalogue { { 2, 7, 0, 18 }, { 3, 0, 1, 22 }, { 3, 0, 0, 24 } };   // both models
        int transferLatencyMs = 2;
        int restartDelayMs = 2000;
        juce::String webSiteURL { "https://www.quenrow.com" };
        QuenrowSim::PortNaming portNaming = nativePortNaming();
    };

    /** How this system names a unit's MIDI ports (native/PortNaming_<os>.cpp). */
    static QuenrowSim::PortNaming nativePortNaming();

    /** The naming of "linux", "windows-classic", "windows-midi-services" or "wine"; nothing for another word. */
    static std::optional<QuenrowSim::PortNaming> portNamingCalled (const juce::String& word);

    explicit SimulatorPlatform (const Setup& setup);
    ~SimulatorPlatform() override;

    Quenrow::PlatformServices& getServices() override    { return *services; }

    QuenrowSim::SimWorld& getWorld() noexcept            { return world; }
    QuenrowSim::SimUnit& getDevice()                     { return world.getUnit (0); }
    QuenrowSim::FirmwareServer& getServer() noexcept     { return server; }
    ObservedDesktopServices& getDesktop() noexcept       { return desktop; }

    /** The text of the newest release published for the device's model, as the list orders it. */
    juce::String getNewestVersionForDevice() const;

    /** True when the device runs its firmware and its version record holds this version. */
    bool deviceRunsVersion (const juce::String& versionText);

    /** Model, state and version of the device, for people. */
    juce::String describeDevice();

    static juce::String versionText (const Release& release);

private:
    static QuenrowSim::FirmwareCatalogue makeCatalogue (const Setup& setup);

    Setup setup;
    QuenrowSim::SimWorld world;
    QuenrowSim::FirmwareServer server;
    Quenrow::NativeDesktopServices nativeDesktop;
    ObservedDesktopServices desktop { nativeDesktop };
    std::unique_ptr<Quenrow::PlatformServices> services;   // made once the server has its port

    JUCE_DECLARE_NON_COPYABLE (SimulatorPlatform)
};
