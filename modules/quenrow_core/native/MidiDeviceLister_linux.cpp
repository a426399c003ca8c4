#include "../MidiDeviceLister.h"
#include "../MidiPortNames.h"
#include "AlsaMidiDeviceLister_linux.h"
#include "UsbSysfs_linux.h"

namespace Quenrow
{

// JUCE's ALSA client comes and goes with its open ports; the lists come from a client of our own.
struct MidiDeviceLister::Native
{
    AlsaMidiDeviceLister alsa;
    UsbSysfs sysfs;
};

MidiDeviceLister::MidiDeviceLister() : native (std::make_unique<Native>()) {}
MidiDeviceLister::~MidiDeviceLister() = default;

void MidiDeviceLister::list (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    native->alsa.list (inputs, outputs);
}

// A USB-MIDI unit's ports belong to the sequencer client its sound card made: client, card, sysfs.
std::optional<UnitPlace> MidiDeviceLister::placeOf (const juce::String& identifier)
{
    const auto client = MidiPortNames::alsaClientOf (identifier);

    if (! client)
        return {};

    return native->sysfs.placeOfSoundCard (native->alsa.cardOfClient (*client));
}

bool MidiDeviceLister::canOpenPorts() const noexcept
{
    return native->alsa.hasSequencer();
}

} // namespace Quenrow
