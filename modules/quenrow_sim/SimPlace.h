#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace QuenrowSim
{

/**
    Where a simulated device is plugged in, as a host numbers it: the bus, and the hub ports from
    the bus's root hub down to the device ("1-2.4": port 4 of the hub on port 2 of bus 1). A root
    hub itself has no ports. Both simulated hosts show a unit at the same place, in its firmware
    and in its bootloader, as a real computer does for a unit on one port.
*/
struct SimPlace
{
    int bus = 1;
    std::vector<int> ports;

    static SimPlace at (int bus, std::vector<int> ports)   { return { bus, std::move (ports) }; }

    /** As Linux names the device in sysfs. */
    juce::String toString() const;

    bool operator== (const SimPlace& other) const noexcept   { return bus == other.bus && ports == other.ports; }
    bool operator!= (const SimPlace& other) const noexcept   { return ! operator== (other); }
};

} // namespace QuenrowSim
