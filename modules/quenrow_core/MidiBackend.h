#pragma once

#include "GatedMidiInput.h"

namespace Quenrow
{

/**
    The platform's MIDI functions under the real seam, as JUCE 7.0.5 offers them on Linux:
    not safe to call from two threads at once, because JUCE creates and deletes its
    process-wide ALSA client without a lock. JuceMidiPorts serialises every call, including
    sending on, starting, stopping and closing what it opened.
*/
class MidiBackend
{
public:
    virtual ~MidiBackend() = default;

    /** Replaces both lists, in the system's order. */
    virtual void listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs) = 0;

    /** Where the USB device behind a listed port is plugged in (see MidiPorts::getPlaceOf). */
    virtual std::optional<UnitPlace> placeOf (const juce::String& identifier)   { juce::ignoreUnused (identifier); return {}; }

    /** Returns nullptr when the device cannot be opened. */
    virtual std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) = 0;

    /** Returns nullptr when the device cannot be opened. The input is opened stopped, delivering to `callback`. */
    virtual std::unique_ptr<GatedMidiInput::Source> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) = 0;
};

} // namespace Quenrow
