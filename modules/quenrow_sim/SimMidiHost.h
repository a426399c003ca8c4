#pragma once

#include "SimFaults.h"
#include "SimLatency.h"
#include "SimScheduler.h"
#include "SimTranscript.h"
#include "SimUnit.h"
#include <quenrow_core/MidiPorts.h>
#include <map>
#include <memory>
#include <mutex>

namespace QuenrowSim
{

/**
    A simulated MIDI service behind the MIDI ports seam. Every attached unit whose firmware
    runs shows an output (the unit's command port, by default "<Model> Commands") and an
    input (by default "<Model>"); unrelated ports are listed as added. Identifiers are
    stable per port ("sim-out-0", "sim-in-0" for unit 0, "sim-out-x1" for unrelated ones).

    SysEx sent to a unit's output goes to the unit at once; its replies are delivered to
    the unit's open inputs on this host's own delivery thread (never the sender's), after
    SimLatency::sysExReplyMs and any SysEx fault. A delivery reaches only inputs that are
    started at that moment; MidiInputPort::stop() and the port's destructor wait for a
    callback in progress. The callback's source argument is nullptr. A port opened before
    its unit restarted or was unplugged is dead: sends go nowhere and nothing arrives.

    Device-list listeners are called on the message thread: synchronously when the change
    happens on the message thread, else posted with juce::MessageManager::callAsync.

    Thread-safe. Ports handed out may outlive the host safely (they go dead).
*/
class SimMidiHost : public Quenrow::MidiPorts
{
public:
    SimMidiHost (SimFaults& faults, SimTranscript& transcript);
    ~SimMidiHost() override;

    /** Adds a unit; its ports are listed while its firmware runs. Listeners are told. */
    void attachUnit (SimUnit& unit, int unitIndex);

    void addUnrelatedInput (const juce::String& name);
    void addUnrelatedOutput (const juce::String& name);

    void setLatency (const SimLatency& latency);

    /** Tells every device-list listener (on the message thread). SimWorld calls it on unit state changes. */
    void notifyDeviceListChanged();

    /** Delivers a message from the unit's input port as if the device sent it, `delayMs` from now. */
    void sendFromDevice (int unitIndex, const juce::MidiMessage& message, double delayMs = 0);

    /** Blocks until every delivery due within `horizonMs` from now has been made (not from a callback). */
    bool waitForDeliveries (int timeoutMs, double horizonMs = 0);

    //==============================================================================
    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
    Quenrow::MidiDeviceListConnection addDeviceListListener (std::function<void()> callback) override;
    std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<Quenrow::MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;

    //==============================================================================
    // Inspection, for tests.
    int getNumOpenInputs() const;
    int getNumStartedInputs() const;
    int getNumOpenOutputs() const;
    int getNumListeners() const;

    /** SysEx messages sent to units so far (the next request's index). */
    int getSysExRequestCount() const;

    static juce::String outputIdentifierFor (int unitIndex);
    static juce::String inputIdentifierFor (int unitIndex);

    /** Shared with the ports it hands out; public only so they can name it. */
    struct Core;

private:
    std::shared_ptr<Core> core;   // owns the delivery thread

    JUCE_DECLARE_NON_COPYABLE (SimMidiHost)
};

} // namespace QuenrowSim
