/*
 * Builds the desk and keeps both hosts in step with the units on it. A unit reports its state
 * changes to handleStateChange, which writes the transcript, applies a cable move waiting for that
 * restart, hands a delayed restart to the clock and tells the MIDI host when a unit enters or
 * leaves its firmware. Places and latency are kept here under their own locks and also passed to
 * both hosts, after the lock is released. The waiting functions poll.
 */
#include "SimWorld.h"

namespace QuenrowSim
{

SimWorld::SimWorld (bool typicalUnrelatedDevices, PortNaming naming)
{
    midi.setPortNaming (naming);

    if (typicalUnrelatedDevices)
    {
        usbHost.addUnrelatedDevice (0x1D6B, 0x0002, SimPlace::at (1, {}));   // the root hub the units are on
        usbHost.addUnrelatedDevice (0x046D, 0xC52B);                         // a wireless receiver, on another bus

        if (naming == PortNaming::windowsClassic || naming == PortNaming::windowsMidiServices)
        {
            midi.addUnrelatedOutput ("Microsoft GS Wavetable Synth");
        }
        else
        {
            // Under Wine too: "Midi Through - Midi Through Port-0" is too long for a WinMM name.
            midi.addUnrelatedInput ("Midi Through Port-0");
            midi.addUnrelatedOutput ("Midi Through Port-0");
        }
    }
}

SimWorld::~SimWorld()
{
    // The listeners capture this world, and the clock, the hosts and the place lock are destroyed
    // before the units, so a late state change must not call back.
    for (auto& unit : units)
        unit->setStateListener (nullptr);
}

SimUnit& SimWorld::addUnit (const UnitSetup& setup)
{
    return addUnit (setup, SimPlace::at (1, { (int) units.size() + 1 }));
}

SimUnit& SimWorld::addUnit (const UnitSetup& setup, SimPlace place)
{
    const auto index = (int) units.size();
    // Each unit is allocated on its own, so references to it stay valid when the vector grows.
    units.push_back (std::make_unique<SimUnit> (setup));
    auto& unit = *units.back();

    {
        // The place is stored before the listener is set, because handleStateChange may write to
        // places at this index.
        std::lock_guard<std::mutex> l (placeLock);
        places.push_back (place);
    }

    unit.setStateListener ([this, index, &unit] (const UnitStateChange& change) { handleStateChange (index, unit, change); });
    usbHost.attachUnit (unit, index, place);
    midi.attachUnit (unit, index, place);
    return unit;
}

SimPlace SimWorld::getPlace (int index) const
{
    std::lock_guard<std::mutex> l (placeLock);
    jassert (juce::isPositiveAndBelow (index, (int) places.size()));
    return places[(size_t) index];
}

void SimWorld::moveUnit (int index, SimPlace place)
{
    auto& unit = getUnit (index);
    const auto state = unit.getState();
    // Decided once, before unplugging changes the state, so unplug and plugIn happen as a pair. A
    // unit that is restarting or unplugged only has its place changed.
    const bool running = state == UnitState::firmware || state == UnitState::bootloader;

    // Out of the old port, into the new one: a new enumeration there.
    if (running)
        unit.unplug();

    {
        std::lock_guard<std::mutex> l (placeLock);
        places[(size_t) index] = place;
    }

    usbHost.setPlace (index, place);
    midi.setPlace (index, place);

    if (running)
        unit.plugIn();
}

void SimWorld::moveUnitWhenItRestarts (int index, SimPlace place)
{
    std::lock_guard<std::mutex> l (placeLock);
    // A second call before the restart replaces the first. A restart in either direction, to the
    // bootloader or to the firmware, uses the entry up.
    movesAtRestart[index] = std::move (place);
}

SimUnit& SimWorld::getUnit (int index)
{
    jassert (juce::isPositiveAndBelow (index, (int) units.size()));
    return *units[(size_t) index];
}

int SimWorld::getNumUnits() const                                   { return (int) units.size(); }
void SimWorld::addUnrelatedUsbDevice (uint16_t vendorId, uint16_t productId)  { usbHost.addUnrelatedDevice (vendorId, productId); }
void SimWorld::addUnrelatedMidiInput (const juce::String& name)     { midi.addUnrelatedInput (name); }
void SimWorld::addUnrelatedMidiOutput (const juce::String& name)    { midi.addUnrelatedOutput (name); }

void SimWorld::setLatency (const SimLatency& newLatency)
{
    {
        std::lock_guard<std::mutex> l (latencyLock);
        latency = newLatency;
    }

    usbHost.setLatency (newLatency);
    midi.setLatency (newLatency);
}

SimLatency SimWorld::getLatency() const
{
    std::lock_guard<std::mutex> l (latencyLock);
    return latency;
}

// Called on whichever thread caused the change: the application's, a host's or the clock's.
void SimWorld::handleStateChange (int unitIndex, SimUnit& unit, const UnitStateChange& change)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::stateChange;
    e.unitIndex = unitIndex;
    e.from = change.from;
    e.to = change.to;

    if (change.delayMs > 0)
        e.text = "for " + juce::String (change.delayMs) + " ms";

    // Logged first, so this entry comes before the one for a cable move made below.
    log.add (std::move (e));

    const bool restarting = change.to == UnitState::restartingToBootloader || change.to == UnitState::restartingToFirmware;

    // Moved while it restarts: neither host lists it now, and each shows the new place from its next appearance.
    if (restarting)
    {
        // Copied out so that the hosts are called without placeLock held.
        std::optional<SimPlace> moved;

        {
            std::lock_guard<std::mutex> l (placeLock);

            if (auto found = movesAtRestart.find (unitIndex); found != movesAtRestart.end())
            {
                moved = found->second;
                places[(size_t) unitIndex] = found->second;
                movesAtRestart.erase (found);
            }
        }

        if (moved)
        {
            usbHost.setPlace (unitIndex, *moved);
            midi.setPlace (unitIndex, *moved);

            TranscriptEntry m;
            m.kind = TranscriptEntry::Kind::fault;
            m.unitIndex = unitIndex;
            m.text = "cable moved to " + moved->toString();
            log.add (std::move (m));
        }
    }

    // Scheduled after the move, so this timer cannot bring the unit back at its old place. With a
    // delay of 0 nothing is scheduled here.
    if (restarting && change.delayMs > 0)
    {
        // The raw pointer relies on units being declared before clock, which is therefore
        // destroyed first.
        auto* unitToWake = &unit;
        const auto token = change.restartToken;
        clock.schedule (change.delayMs, [unitToWake, token] { unitToWake->completeRestart (token); });
    }

    // True only when firmware is entered or left: firmware to restartingToBootloader notifies,
    // restartingToBootloader to bootloader does not.
    if ((change.from == UnitState::firmware) != (change.to == UnitState::firmware))
        midi.notifyDeviceListChanged();
}

bool SimWorld::runUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    for (;;)
    {
        // Tested before the deadline, so a timeout of 0 still checks once and a condition met
        // during the last pause counts.
        if (condition())
            return true;

        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;

        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (2);
        else
            juce::Thread::sleep (1);
    }
}

// The state is sampled every millisecond or two, so one that the unit passes through faster can be
// missed.
bool SimWorld::waitForState (int unitIndex, UnitState state, int timeoutMs)
{
    auto& unit = getUnit (unitIndex);
    return runUntil ([&unit, state] { return unit.getState() == state; }, timeoutMs);
}

} // namespace QuenrowSim
