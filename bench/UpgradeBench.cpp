// Speed of the upgrade against the simulated device: the CRC over one page, the device check
// (presence check and firmware list, as "Check for updates..." runs them on the message thread),
// writing a verified image into the bootloader, and a whole job from list download to the
// confirmed version. Run under xvfb-run when there is no display: the worker owns a progress window.

#include "BenchDesk.h"
#include <benchmark/benchmark.h>
#include <quenrow_core/CRC32.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_upgrade/FirmwareList.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>

namespace
{

namespace Wire = QuenrowSim::Wire;
using QuenrowSim::ContainerBuilder;

using QuenrowBench::Desk;
using QuenrowBench::makeCatalogue;

void pageCRC (benchmark::State& state)
{
    juce::Array<juce::uint32> page;
    for (juce::uint32 i = 0; i < 256; ++i)
        page.add (i * 0x9E3779B9u);

    for (auto _ : state)
        benchmark::DoNotOptimize (Quenrow::CRC32::calculate (page));

    state.SetBytesProcessed (state.iterations() * 1024);
}

/** The check of the main window against a device and a loopback server that answer at once. */
void deviceCheck (benchmark::State& state)
{
    Desk desk (0);
    Quenrow::FirmwareUpgrader worker { nullptr, desk.services };

    for (auto _ : state)
        if (! (worker.checkIfDeviceConnected() && worker.updateFWList()))
            state.SkipWithError (worker.errorMessage.toRawUTF8());
}

/** The firmware list alone over HTTPS from a loopback server, a new TLS connection each time. */
void listOverHttps (benchmark::State& state)
{
    QuenrowSim::FirmwareServer server { makeCatalogue() };
    Quenrow::HttpClient client;

    if (! server.start())
    {
        state.SkipWithError ("could not start the HTTPS server");
        return;
    }

    client.setCertificateAuthorities (server.getCertificateAuthority());

    for (auto _ : state)
    {
        Quenrow::FirmwareDownloader record;

        if (Quenrow::FirmwareList::download (client, server.getBaseURL(), Quenrow::DeviceID::TIKKA_II, record)
              != Quenrow::FirmwareList::Outcome::valid)
            state.SkipWithError (client.getLastFailure().toRawUTF8());
    }

    server.stop();
}

/** upgradeToFirmware alone: IV, version erase, 21 pages sent, checked and programmed, empty pages, version record. */
void flashWriting (benchmark::State& state)
{
    Desk desk ((int) state.range (0), 0, QuenrowSim::UnitState::bootloader);
    Quenrow::FirmwareUpgrader worker { nullptr, desk.services };

    const auto file = ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 24).build();
    Quenrow::FirmwareListEntry entry { Quenrow::FirmwareVersion ("3.0"), ContainerBuilder::digestOf (file) };
    worker.firmwareDownloader.targetDevice = Quenrow::DeviceID::TIKKA_II;
    worker.firmwareDownloader.imageData = file;

    // The presence check comes first, as in a job: its open waits out what the unit may hold.
    if (Quenrow::FirmwareFile::verify (worker.firmwareDownloader, entry) != Quenrow::FirmwareFile::Outcome::valid
         || ! worker.checkIfDeviceConnected() || ! worker.inBootloaderMode)
    {
        state.SkipWithError ("could not prepare the device");
        return;
    }

    for (auto _ : state)
        if (! worker.upgradeToFirmware ("3.0"))
            state.SkipWithError (worker.errorMessage.toRawUTF8());

    state.counters["transfers"] = benchmark::Counter ((double) desk.world.usb().getTransferCount() / (double) state.iterations());
}

/** The whole job on the worker thread, switching between 2.7 and 3.0 so every iteration writes the flash. */
void wholeJob (benchmark::State& state)
{
    Desk desk ((int) state.range (0), (int) state.range (1));
    Quenrow::FirmwareUpgrader worker { nullptr, desk.services };
    juce::String next ("3.0");

    for (auto _ : state)
    {
        state.PauseTiming();
        const bool checked = worker.checkIfDeviceConnected() && worker.updateFWList();
        worker.selectedVersionText = next;
        state.ResumeTiming();

        if (! checked)
        {
            state.SkipWithError (worker.errorMessage.toRawUTF8());
            break;
        }

        worker.startThread();

        // Device-list changes of the simulated MIDI host arrive on this (message) thread.
        desk.world.runUntil ([&worker] { return ! worker.isThreadRunning(); }, 120000);

        if (! worker.jobSucceeded)
        {
            state.SkipWithError (worker.errorMessage.toRawUTF8());
            break;
        }

        next = next == "3.0" ? "2.7" : "3.0";
    }
}

} // namespace

BENCHMARK (pageCRC);
BENCHMARK (deviceCheck)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (listOverHttps)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (flashWriting)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (wholeJob)->Args ({ 0, 0 })->Args ({ 1, 500 })->Iterations (2)->Unit (benchmark::kMillisecond)->UseRealTime();

namespace
{
    juce::JUCEApplicationBase* noApplication()   { return nullptr; }
}

int main (int argc, char** argv)
{
    // Makes JUCE install its tolerant X error handler on a bare X server.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juce;

    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
