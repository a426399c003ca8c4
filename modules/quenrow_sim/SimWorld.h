#pragma once

#include "SimFaults.h"
#include "SimLatency.h"
#include "SimMidiHost.h"
#include "SimScheduler.h"
#include "SimTranscript.h"
#include "SimUnit.h"
#include "SimUsbHost.h"
#include <map>
#include <memory>
#include <vector>

namespace QuenrowSim
{

/**
    A whole simulated desk: units, the USB host and the MIDI host around them, one fault
    plan, one transcript and a clock thread for delayed restarts.

        QuenrowSim::SimWorld world;
        auto& unit = world.addUnit (QuenrowSim::UnitSetup::tikkaII (QuenrowSim::Wire::versionBlob (2, 7)));
        Quenrow::MIDISysExComm comm (world.midiPorts());
        Quenrow::BootloaderComm link (world.usb());

    Unit state changes are written to the transcript, restart delays are timed here, and
    the MIDI host's listeners are told whenever a unit's ports appear or vanish.
    Add units from the message thread (or before anything else runs). Everything else is
    thread-safe. Must outlive the application objects that use its hosts.
*/
class SimWorld
{
public:
    /**
        With `typicalUnrelatedDevices`, a USB root hub, a USB receiver and the MIDI ports every
        such system has are present too: "Midi Through Port-0" in and out, or on Windows the
        output "Microsoft GS Wavetable Synth". `naming`: how the units' MIDI ports are named.
    */
    explicit SimWorld (bool typicalUnrelatedDevices = true, PortNaming naming = PortNaming::commandPortsOnly);
    ~SimWorld();

    /** Adds a unit; its index is its position (0, 1, ...). Without a place it is plugged into
        port index + 1 of bus 1 ("1-1", "1-2", ...). */
    SimUnit& addUnit (const UnitSetup& setup = {});
    SimUnit& addUnit (const UnitSetup& setup, SimPlace place);

    /** The cable goes into another port: a unit that runs comes back there as after being
        plugged in (it boots from its flash); one that is restarting or unplugged shows up there
        when it next appears. */
    void moveUnit (int index, SimPlace place);

    /** The cable is moved while the unit next restarts: it comes back at `place` (a fault of the desk). */
    void moveUnitWhenItRestarts (int index, SimPlace place);

    SimPlace getPlace (int index) const;
    SimUnit& getUnit (int index);
    int getNumUnits() const;

    void addUnrelatedUsbDevice (uint16_t vendorId, uint16_t productId);
    void addUnrelatedMidiInput (const juce::String& name);
    void addUnrelatedMidiOutput (const juce::String& name);

    SimMidiHost& midiPorts()        { return midi; }
    SimUsbHost& usb()               { return usbHost; }
    SimFaults& faults()             { return faultPlan; }
    SimTranscript& transcript()     { return log; }

    void setLatency (const SimLatency& latency);
    SimLatency getLatency() const;

    /**
        Waits until `condition` holds or `timeoutMs` passed, pumping the message loop when
        called on the message thread (so posted device-list notifications run).
    */
    bool runUntil (std::function<bool()> condition, int timeoutMs);

    /** runUntil the unit is in that state. */
    bool waitForState (int unitIndex, UnitState state, int timeoutMs);

private:
    /** Any thread: whichever caused the change. */
    void handleStateChange (int unitIndex, SimUnit& unit, const UnitStateChange& change);

    SimFaults faultPlan;
    SimTranscript log;
    std::vector<std::unique_ptr<SimUnit>> units;
    SimUsbHost usbHost { faultPlan, log };
    SimMidiHost midi { faultPlan, log };
    SimScheduler clock { "Sim device clock" };
    mutable std::mutex latencyLock;
    SimLatency latency;
    mutable std::mutex placeLock;
    std::vector<SimPlace> places;                        // by unit index
    std::map<int, SimPlace> movesAtRestart;              // by unit index

    JUCE_DECLARE_NON_COPYABLE (SimWorld)
};

} // namespace QuenrowSim
