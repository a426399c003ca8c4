#pragma once

#include "AlsaMidiDeviceLister.h"
#include "MidiBackend.h"

namespace Quenrow
{

/**
    JUCE's MidiInput and MidiOutput, with the device lists read by a sequencer client of our
    own (see AlsaMidiDeviceLister). Nothing is opened through JUCE while there is no
    sequencer: JUCE would only print ALSA errors. Not thread-safe (see MidiBackend).
*/
class JuceMidiBackend : public MidiBackend
{
public:
    JuceMidiBackend() = default;

    void listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<GatedMidiInput::Source> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;

private:
    AlsaMidiDeviceLister lister;

    JUCE_DECLARE_NON_COPYABLE (JuceMidiBackend)
};

} // namespace Quenrow
