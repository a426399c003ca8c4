#include "../MidiDeviceLister.h"
#include "AlsaMidiDeviceLister_linux.h"

namespace Quenrow
{

// JUCE's ALSA client comes and goes with its open ports; the lists come from a client of our own.
struct MidiDeviceLister::Native
{
    AlsaMidiDeviceLister alsa;
};

MidiDeviceLister::MidiDeviceLister() : native (std::make_unique<Native>()) {}
MidiDeviceLister::~MidiDeviceLister() = default;

void MidiDeviceLister::list (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    native->alsa.list (inputs, outputs);
}

bool MidiDeviceLister::canOpenPorts() const noexcept
{
    return native->alsa.hasSequencer();
}

} // namespace Quenrow
