#include "../MidiDeviceLister.h"

namespace Quenrow
{

// WinMM lists its devices without opening anything, so JUCE's own listing serves as it is.
struct MidiDeviceLister::Native
{
};

MidiDeviceLister::MidiDeviceLister() : native (std::make_unique<Native>()) {}
MidiDeviceLister::~MidiDeviceLister() = default;

void MidiDeviceLister::list (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    inputs = juce::MidiInput::getAvailableDevices();
    outputs = juce::MidiOutput::getAvailableDevices();
}

bool MidiDeviceLister::canOpenPorts() const noexcept
{
    return true;
}

} // namespace Quenrow
