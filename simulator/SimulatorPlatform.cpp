/*
 * Builds the simulated surroundings from one Setup and answers questions about the device in them.
 * The constructor fills the world, starts the server with a catalogue made from the setup, and
 * only then bundles the services, whose settings need the running server's address and certificate
 * authority. The version queries turn releases and device records into text through the same
 * ReleaseNames function, so that their results can be compared as strings.
 */
#include "SimulatorPlatform.h"
#include <quenrow_sim/server/ReleaseNames.h>

namespace
{
    int releaseRank (const SimulatorPlatform::Release& r)
    {
        // Release above beta above alpha, as the list orders them.
        const int tagRank = r.tag == 0 ? 2 : (r.tag == 1 ? 1 : 0);
        // The factor 4 leaves room for the tag below the version, so the tag decides only between
        // equal versions: 3.0 release gives 384 * 4 + 2 = 1538, 3.0 beta 1537 and 2.7 release 263
        // * 4 + 2 = 1054. The order holds while minor stays below 128.
        return (r.major * 128 + r.minor) * 4 + tagRank;
    }
}

SimulatorPlatform::SimulatorPlatform (const Setup& setupToUse)
    : setup (setupToUse),
      world (true, setupToUse.portNaming),
      server (makeCatalogue (setupToUse))
{
    QuenrowSim::UnitSetup unit;
    unit.modelCode = setup.modelCode;
    unit.versionRecord = setup.deviceVersion;
    unit.restartToBootloaderDelayMs = setup.restartDelayMs;
    unit.restartToFirmwareDelayMs = setup.restartDelayMs;
    // getDevice() reads unit 0, so this unit has to stay the first one added.
    world.addUnit (unit);

    // Other things people have plugged in; the application must look past them.
    world.addUnrelatedMidiInput ("Digital Piano");
    world.addUnrelatedMidiOutput ("Digital Piano");
    world.addUnrelatedUsbDevice (0x046D, 0xC52B);

    QuenrowSim::SimLatency latency;
    latency.usbTransferMs = setup.transferLatencyMs;
    latency.sysExReplyMs = setup.transferLatencyMs;
    world.setLatency (latency);

    // Must precede the services below, which read the server's base URL while they are built.
    server.start();

    services = std::make_unique<Quenrow::PlatformServices> (Quenrow::PlatformServices { world.midiPorts(), world.usb(), desktop,
                                                                                         Quenrow::Settings { server.getBaseURL(), setup.webSiteURL,
                                                                                                            server.getCertificateAuthority() } });
}

SimulatorPlatform::~SimulatorPlatform()
{
    server.stop();
}

juce::String SimulatorPlatform::versionText (const Release& release)
{
    return QuenrowSim::ReleaseNames::versionText (QuenrowSim::Wire::versionBlob (release.major, release.minor, release.tag));
}

QuenrowSim::FirmwareCatalogue SimulatorPlatform::makeCatalogue (const Setup& setup)
{
    QuenrowSim::FirmwareCatalogue catalogue;

    // Each release is published once per model, so the three default releases make six containers.
    // This is also why the newest version can be found without looking at the device's model.
    for (auto model : { (int) QuenrowSim::Wire::modelCadenzor, (int) QuenrowSim::Wire::modelTikkaII })
        for (const auto& release : setup.catalogue)
            catalogue.publish (QuenrowSim::ContainerBuilder (model, QuenrowSim::Wire::versionBlob (release.major, release.minor, release.tag))
                                   .withCodePages (4, release.lastPage));

    return catalogue;
}

juce::String SimulatorPlatform::getNewestVersionForDevice() const
{
    const Release* newest = nullptr;

    // Compares ranks instead of relying on the order of the list; of two equal ranks the earlier
    // entry stays. An empty catalogue leaves the pointer null and gives an empty text.
    for (const auto& release : setup.catalogue)
        if (newest == nullptr || releaseRank (release) > releaseRank (*newest))
            newest = &release;

    return newest != nullptr ? versionText (*newest) : juce::String();
}

bool SimulatorPlatform::deviceRunsVersion (const juce::String& text)
{
    auto& device = getDevice();
    // The record alone is not enough: a device in any other state, such as its bootloader, counts
    // as not running the version even when the text matches.
    return device.getState() == QuenrowSim::UnitState::firmware
        && QuenrowSim::ReleaseNames::versionText (device.getVersionRecord()) == text;
}

std::optional<QuenrowSim::PortNaming> SimulatorPlatform::portNamingCalled (const juce::String& word)
{
    using QuenrowSim::PortNaming;

    // The comparison is exact, including case, so "Linux" yields nothing and the caller keeps its
    // default.
    if (word == "linux")                   return PortNaming::alsa;
    if (word == "windows-classic")         return PortNaming::windowsClassic;
    if (word == "windows-midi-services")   return PortNaming::windowsMidiServices;
    if (word == "wine")                    return PortNaming::wine;

    return {};
}

juce::String SimulatorPlatform::describeDevice()
{
    auto& device = getDevice();
    const auto record = device.getVersionRecord();

    // An erased record is named as such, since it holds no version to convert to text.
    return device.getModelName() + " in state '" + QuenrowSim::toString (device.getState()) + "', version record "
         + (record == QuenrowSim::Wire::erasedVersion ? juce::String ("erased") : QuenrowSim::ReleaseNames::versionText (record))
         + ", MIDI ports named as on " + QuenrowSim::toString (setup.portNaming);
}
