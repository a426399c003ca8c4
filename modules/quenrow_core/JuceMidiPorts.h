#pragma once

#include "MidiPorts.h"
#include <juce_events/juce_events.h>
#include <map>

namespace Quenrow
{

/**
    The real MIDI seam: JUCE's MidiInput and MidiOutput. This JUCE has no device-list
    notification of its own, so a message-thread timer compares the lists every 250 ms.
*/
class JuceMidiPorts : public MidiPorts,
                      private juce::Timer
{
public:
    JuceMidiPorts();
    ~JuceMidiPorts() override;

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
    MidiDeviceListConnection addDeviceListListener (std::function<void()> callback) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;

private:
    /** Message thread. */
    void timerCallback() override;

    std::map<int, std::function<void()>> listeners;
    int nextListenerId = 0;
    juce::Array<juce::MidiDeviceInfo> knownInputs, knownOutputs;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (JuceMidiPorts)
};

} // namespace Quenrow
