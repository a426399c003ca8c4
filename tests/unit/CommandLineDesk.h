#pragma once

// The command-line edition in-process: the real edition, worker, check and job against the
// simulated hosts and the loopback HTTPS server, with the edition's own streams captured.
#include <gtest/gtest.h>
#include <CommandLineEdition.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <nlohmann/json.hpp>
#include <atomic>
#include <sstream>

namespace CommandLineDesk
{

using QuenrowSim::ContainerBuilder;
using QuenrowSim::FirmwareCatalogue;
using QuenrowSim::SysExFault;
using QuenrowSim::SysExRequest;
using QuenrowSim::SysExTrigger;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
using QuenrowSim::UsbFault;
using QuenrowSim::UsbTrigger;
namespace Wire = QuenrowSim::Wire;

inline constexpr auto v27 = Wire::versionBlob (2, 7);
inline constexpr auto v30 = Wire::versionBlob (3, 0);
inline constexpr int tikka = Wire::modelTikkaII;

inline const std::vector<juce::uint32> oldCode (Wire::pageWords, 0x5A5A0F0Fu);

inline FirmwareCatalogue makeCatalogue()
{
    FirmwareCatalogue catalogue;

    for (auto* version : { "2.7", "3.0-beta", "3.0" })
        catalogue.publish (ContainerBuilder (tikka, juce::String (version)).withCodePages (4, 12));

    return catalogue;
}

inline UnitSetup inBootloader (UnitSetup setup)
{
    setup.initialState = UnitState::bootloader;
    return setup;
}

/** Ctrl-C and end requests as the test decides: what is scripted reaches the edition once
    `when` holds (read from the transcript, which any thread may read), and from then on. */
class ScriptedInterrupts : public ConsoleInterrupts
{
public:
    void startCounting() override    { counting = true; }
    void stopCounting() override     { counting = false; }
    void jobEnded() override         { ++jobsEnded; }

    // Main thread, from the edition's loop.
    Requests getRequests() const override
    {
        if (! counting)
            return {};

        if (! reached && (when == nullptr || when()))
            reached = true;

        return reached ? scripted : Requests();
    }

    /** For the next run: these requests, once `condition` holds (nullptr: at once). */
    void script (Requests requests, std::function<bool()> condition = nullptr)
    {
        scripted = requests;
        when = std::move (condition);
        reached = false;
    }

    static Requests ctrlC (int presses)         { return { presses, 0 }; }
    static Requests endRequests (int count)     { return { 0, count }; }

    int jobsEnded = 0;

private:
    Requests scripted;
    std::function<bool()> when;
    mutable bool reached = false;
    std::atomic<bool> counting { false };
};

/** A desk with a simulated world, a loopback server, and the edition's streams. */
struct Desk
{
    explicit Desk (FirmwareCatalogue catalogue = makeCatalogue())
        : server (std::move (catalogue))
    {
    }

    QuenrowSim::SimUnit& addUnit (UnitSetup setup = UnitSetup::tikkaII (v27))
    {
        auto& unit = world.addUnit (setup);

        for (int page = Wire::firstWritablePage; page < Wire::numPages; ++page)
            unit.setPage (page, oldCode);

        return unit;
    }

    int run (const juce::StringArray& arguments, const std::string& input = {}, bool errIsTerminal = false)
    {
        return run (ProgramArguments::of (arguments), input, errIsTerminal);
    }

    int run (const ProgramArguments& arguments, const std::string& input = {}, bool errIsTerminal = false)
    {
        out.str ({});
        err.str ({});
        return runWith (arguments, out, err, errIsTerminal, input);
    }

    /** As run(), the edition's output going to these streams. */
    int runWith (const ProgramArguments& arguments, std::ostream& outStream, std::ostream& errStream,
                 bool errIsTerminal, const std::string& input = {})
    {
        std::istringstream in (input);
        world.transcript().clear();
        CommandLineEdition edition ({ world.midiPorts(), world.usb(), settings, workingFolderReadable },
                                    { outStream, errStream, in, errIsTerminal, false }, interrupts);
        const auto status = edition.run (arguments);
        quitAtOnce = edition.mustQuitAtOnce();
        return status;
    }

    /** Standard output as the one JSON object it must be; the test fails unless a strict parser takes it. */
    juce::var json() const
    {
        const auto text = out.str();
        EXPECT_TRUE (nlohmann::json::accept (text)) << text;
        return juce::JSON::parse (juce::String (text));
    }

    juce::String field (const char* name) const    { return json()[name].toString(); }

    /** Nothing but queries reached the unit: no restart into the bootloader, and of a unit in
        its bootloader only its model and version asked. */
    bool unitUntouched()
    {
        const std::vector<uint8_t> restart { Wire::sysExStart, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, Wire::sysExEnd };

        for (const auto& message : world.transcript().getSysExToDevice())
            if (message == restart)
                return false;

        for (auto code : world.transcript().getUsbCommandCodes())
            if (code != Wire::cmdIdentify && code != Wire::cmdReadVersion)
                return false;

        return true;
    }

    /** Each bulk transfer takes this long, so that a job lasts long enough to be interrupted. */
    void slowWire (int milliseconds)
    {
        QuenrowSim::SimLatency latency;
        latency.usbTransferMs = milliseconds;
        world.setLatency (latency);
    }

    bool imageInstalled (const char* version)
    {
        const ContainerBuilder image (tikka, juce::String (version));
        auto& unit = world.getUnit (0);

        for (int page = 4; page <= 12; ++page)
        {
            const auto expected = image.patternFor ((juce::uint32) page);

            if (unit.getPage (page) != std::vector<juce::uint32> (expected.begin(), expected.end()))
                return false;
        }

        return unit.getVersionRecord() == image.getVersionBlob() && unit.getState() == UnitState::firmware;
    }

    Quenrow::Settings startServer()
    {
        EXPECT_TRUE (server.start());
        return { server.getBaseURL(), "https://quenrow.test", server.getCertificateAuthority() };
    }

    QuenrowSim::SimWorld world;
    QuenrowSim::FirmwareServer server;
    Quenrow::Settings settings = startServer();
    ScriptedInterrupts interrupts;
    bool workingFolderReadable = true;
    std::ostringstream out, err;
    bool quitAtOnce = false;
};

} // namespace CommandLineDesk
