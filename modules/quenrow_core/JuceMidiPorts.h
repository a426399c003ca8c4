#pragma once

#include "MidiBackend.h"
#include <juce_events/juce_events.h>
#include <map>

namespace Quenrow
{

/**
    The real MIDI seam: JUCE's MidiInput and MidiOutput (JuceMidiBackend). This JUCE has no
    device-list notification of its own, so a message-thread timer compares the lists every
    250 ms.

    JUCE 7.0.5 creates and deletes its process-wide ALSA client without a lock, so every
    backend call (listing, opening, sending, starting, closing) goes through one lock, which
    the ports handed out share. The product makes one of these per process.

    Inputs are started once when opened and stopped only when closed; their start() and
    stop() open and close a gate (see GatedMidiInput).
*/
class JuceMidiPorts : public MidiPorts,
                      private juce::Timer
{
public:
    JuceMidiPorts();

    /** Over another backend, for tests. */
    explicit JuceMidiPorts (std::unique_ptr<MidiBackend> backend);

    ~JuceMidiPorts() override;

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
    std::optional<UnitPlace> getPlaceOf (const juce::String& identifier) override;
    MidiDeviceListConnection addDeviceListListener (std::function<void()> callback) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;

private:
    /** Message thread. */
    void timerCallback() override;

    void listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs);

    // Taken in this order only: backendLock, then the backend's own locks (JUCE's callback
    // lock), then a port's gate lock. MIDI input threads never take backendLock.
    std::shared_ptr<juce::CriticalSection> backendLock = std::make_shared<juce::CriticalSection>();
    std::unique_ptr<MidiBackend> backend;

    std::map<int, std::function<void()>> listeners;
    int nextListenerId = 0;
    juce::Array<juce::MidiDeviceInfo> knownInputs, knownOutputs;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (JuceMidiPorts)
};

} // namespace Quenrow
