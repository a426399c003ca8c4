#pragma once

#include "MidiBackend.h"
#include "MidiDeviceLister.h"

namespace Quenrow
{

/**
    JUCE's MidiInput and MidiOutput, with the device lists read by the platform's lister (see
    MidiDeviceLister; on Linux a sequencer client of our own). Nothing is opened through JUCE
    while the platform has no MIDI service (no ALSA sequencer): JUCE would only print errors.
    Not thread-safe (see MidiBackend).
*/
class JuceMidiBackend : public MidiBackend
{
public:
    JuceMidiBackend() = default;

    void listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs) override;
    std::optional<UnitPlace> placeOf (const juce::String& identifier) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<GatedMidiInput::Source> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;

private:
    MidiDeviceLister lister;

    JUCE_DECLARE_NON_COPYABLE (JuceMidiBackend)
};

} // namespace Quenrow
