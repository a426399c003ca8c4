#pragma once

#include "UnitPlace.h"
#include <juce_audio_devices/juce_audio_devices.h>
#include <memory>

namespace Quenrow
{

/**
    Reads the computer's MIDI device lists for the real MIDI seam, with identifiers that
    juce::MidiInput/MidiOutput::openDevice accept. Each OS has its own (native/):
    on Linux a sequencer client of our own (AlsaMidiDeviceLister), on Windows JUCE's own listing.

    Not thread-safe: its owner serialises the calls.
*/
class MidiDeviceLister
{
public:
    MidiDeviceLister();
    ~MidiDeviceLister();

    /** Replaces both lists with the ports others can send to us (inputs) and we can send to (outputs), in the system's order. */
    void list (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs);

    /** Where the USB device behind a listed port is plugged in: on Linux through the port's
        sequencer client, its sound card and sysfs; on Windows through the device-interface path
        JUCE puts in the identifier and the Configuration Manager. Opens nothing. */
    std::optional<UnitPlace> placeOf (const juce::String& identifier);

    /** False while the platform's MIDI service is missing, so that nothing is opened through JUCE. */
    bool canOpenPorts() const noexcept;

private:
    struct Native;
    std::unique_ptr<Native> native;

    JUCE_DECLARE_NON_COPYABLE (MidiDeviceLister)
};

} // namespace Quenrow
