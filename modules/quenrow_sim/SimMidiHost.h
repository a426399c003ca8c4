#pragma once

#include "SimFaults.h"
#include "SimLatency.h"
#include "SimPlace.h"
#include "SimPortNames.h"
#include "SimScheduler.h"
#include "SimTranscript.h"
#include "SimUnit.h"
#include <quenrow_core/GatedMidiInput.h>
#include <map>
#include <memory>
#include <mutex>

namespace QuenrowSim
{

/**
    A simulated MIDI service behind the MIDI ports seam. Every attached unit whose firmware
    runs shows its ports, named as the host's PortNaming has it: with commandPortsOnly (the
    default), or when the unit's setup names its ports, just its command output (by default
    "<Model> Commands") and its reply input (by default "<Model>"); otherwise an output and an
    input for each of the unit's jacks, as that system names them. Unrelated ports are listed
    as added. Identifiers are what JUCE would give on that system: on Linux (alsa,
    commandPortsOnly) the ALSA "client-port", a unit being one sequencer client (20, 21, ... by
    unit index) with a port per jack, unrelated ports clients from 128; through WinMM the
    device-interface path of the unit's MIDI function, the same for all its ports, and for
    unrelated ports their names; under Wine the names. Where JUCE lists through WinMM, a
    repeated name and a repeated identifier get "-2", "-3".

    Places: every unit is plugged in somewhere (SimPlace), and getPlaceOf tells it for its
    listed ports, as the system would: on Linux through the client's card and sysfs, on
    Windows through the interface path; under Wine nothing (no interface path).

    SysEx sent to any of a unit's outputs goes to the unit at once; its replies are delivered
    to the unit's open inputs of the first cable and of the request's cable, on this host's own
    delivery thread (never the sender's), after SimLatency::sysExReplyMs and any SysEx fault.
    The callback's source argument is nullptr.
    A port opened before its unit restarted or was unplugged is dead: sends go nowhere and
    nothing arrives.

    Inputs behave as JUCE 7.0.5's ALSA inputs do (openRawInput): the host has one client
    that lives as long as any port is open, with one input thread that runs while any input
    is started. Stopping the last input only tells the thread to end, which takes up to
    100 ms; a start meanwhile revives nothing, so the inputs stay deaf until stopped and
    started again. Messages that arrive while no thread runs wait in the client's queue and
    are delivered, stale, when a thread next starts. The inputs of the seam (openInput) are
    the product's GatedMidiInput over such an input: started once, gated by start() and
    stop(); stop() and the port's destructor wait for a callback in progress.

    Device-list listeners are called on the message thread: synchronously when the change
    happens on the message thread, else posted with juce::MessageManager::callAsync.

    Thread-safe. Ports handed out may outlive the host safely (they go dead).
*/
class SimMidiHost : public Quenrow::MidiPorts
{
public:
    SimMidiHost (SimFaults& faults, SimTranscript& transcript);
    ~SimMidiHost() override;

    /** How units' ports are named; set before the first unit is attached. */
    void setPortNaming (PortNaming naming);
    PortNaming getPortNaming() const;

    /** Adds a unit, plugged in at `place`; its ports are listed while its firmware runs. Listeners are told. */
    void attachUnit (SimUnit& unit, int unitIndex, SimPlace place);

    /** Where the unit's cable is plugged in (SimWorld moves a unit only while it is not listed). */
    void setPlace (int unitIndex, SimPlace place);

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
    Quenrow::MidiPortNames getPortNames() const override;   // the system's whose names it gives
    std::optional<Quenrow::UnitPlace> getPlaceOf (const juce::String& identifier) override;
    Quenrow::MidiDeviceListConnection addDeviceListListener (std::function<void()> callback) override;
    std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<Quenrow::MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;

    /** Opens an input as the platform gives it, ungated and stopped (see above). */
    std::unique_ptr<Quenrow::GatedMidiInput::Source> openRawInput (const juce::String& identifier, juce::MidiInputCallback* callback);

    //==============================================================================
    // Inspection, for tests.
    int getNumOpenInputs() const;
    int getNumStartedInputs() const;   // seam inputs whose gate is open
    int getNumOpenOutputs() const;
    int getNumListeners() const;

    /** SysEx messages sent to units so far (the next request's index). */
    int getSysExRequestCount() const;

    /** Every port opened so far, by the name it was listed by, in order. */
    juce::StringArray getOpenedPortNames() const;


    /** Shared with the ports it hands out; public only so they can name it. */
    struct Core;

private:
    std::shared_ptr<Core> core;   // owns the delivery thread

    JUCE_DECLARE_NON_COPYABLE (SimMidiHost)
};

} // namespace QuenrowSim
