#pragma once

#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_upgrade/PlatformServices.h>

namespace QuenrowBench
{

/** Message boxes are recorded, never shown. */
class QuietDesktop : public Quenrow::DesktopServices
{
public:
    // Message thread.
    void showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)>) override
    {
        lastTitle = options.getTitle();
        ++boxes;
    }

    // Message thread.
    bool openWebPage (const juce::URL&) override     { return false; }

    juce::String lastTitle;
    int boxes = 0;
};

/** Tikka II releases 2.7 and 3.0, each carrying code pages 4 to 24. */
inline QuenrowSim::FirmwareCatalogue makeCatalogue()
{
    using QuenrowSim::ContainerBuilder;
    namespace Wire = QuenrowSim::Wire;

    QuenrowSim::FirmwareCatalogue catalogue;
    catalogue.publish (ContainerBuilder (Wire::modelTikkaII, juce::String ("2.7")).withCodePages (4, 24));
    catalogue.publish (ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 24));
    return catalogue;
}

/** A Tikka II on 2.7 (or several, at places 1-1, 1-2, ...) on the simulated hosts and a loopback
    server with 2.7 and 3.0; the latency is per USB transfer. */
struct Desk
{
    explicit Desk (int transferLatencyMs, int restartDelayMs = 0,
                   QuenrowSim::UnitState initialState = QuenrowSim::UnitState::firmware, int numUnits = 1)
    {
        auto setup = QuenrowSim::UnitSetup::tikkaII (QuenrowSim::Wire::versionBlob (2, 7));
        setup.initialState = initialState;
        setup.restartToBootloaderDelayMs = restartDelayMs;
        setup.restartToFirmwareDelayMs = restartDelayMs;

        for (int i = 0; i < numUnits; ++i)
            world.addUnit (setup);

        // With a wire latency, reads wait out their time-outs for real too, so that a link that
        // waits for a quiet unit pays for it on the wall clock as on a desk.
        QuenrowSim::SimLatency latency;
        latency.usbTransferMs = transferLatencyMs;
        latency.usbRealTimeouts = transferLatencyMs > 0;
        world.setLatency (latency);
    }

    Quenrow::Settings startServer()
    {
        server.start();
        return { server.getBaseURL(), "https://quenrow.test", server.getCertificateAuthority() };
    }

    QuenrowSim::SimWorld world;
    QuenrowSim::FirmwareServer server { makeCatalogue() };
    QuietDesktop desktop;
    Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, startServer() };
};

} // namespace QuenrowBench
