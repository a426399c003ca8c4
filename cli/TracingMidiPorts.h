#pragma once

#include "TraceSink.h"
#include <quenrow_core/MidiPorts.h>
#include <map>
#include <mutex>

/**
    The MIDI seam with a support trace: every call goes to the real one unchanged, and what it
    did is written to the trace. The port lists whenever they change (names, identifiers), the
    place the system gave each port, each port opened or not, every SysEx sent to a unit and
    every SysEx delivered from one (in hex), and the device-list notifications. Other MIDI
    messages (a unit's clock and notes) are not traced.

    It makes no call of its own. Called on the message thread (lists, notifications), the job's
    thread (opening, sending) and the MIDI input thread (delivery).
*/
class TracingMidiPorts : public Quenrow::MidiPorts
{
public:
    TracingMidiPorts (Quenrow::MidiPorts& real, TraceSink& trace);

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
    Quenrow::MidiPortNames getPortNames() const override;
    std::optional<Quenrow::UnitPlace> getPlaceOf (const juce::String& identifier) override;
    Quenrow::MidiDeviceListConnection addDeviceListListener (std::function<void()> callback) override;
    std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<Quenrow::MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;

private:
    class TracingOutput;
    class TracingInput;

    void noteListing (const char* which, const juce::Array<juce::MidiDeviceInfo>& devices, juce::String& last);
    juce::String nameOf (const juce::String& identifier);

    Quenrow::MidiPorts& real;
    TraceSink& trace;
    std::mutex lock;
    std::map<juce::String, juce::String> names;          // identifier -> name, from the lists
    std::map<juce::String, juce::String> placesTraced;   // identifier -> the place last traced
    juce::String lastInputs, lastOutputs;

    JUCE_DECLARE_NON_COPYABLE (TracingMidiPorts)
};
