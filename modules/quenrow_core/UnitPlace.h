#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <vector>

namespace Quenrow
{

/**
    Where a unit is plugged in: its USB bus and the chain of hub ports from the bus's root hub
    down to the unit. The unit has no serial number, so this is its identity; it stays the same
    while the unit restarts between its firmware and its bootloader on the same port.

    Written "<bus>-<port>[.<port>...]", the name Linux's sysfs gives a USB device ("1-2.4": bus 1,
    port 4 of the hub on port 2), as libusb reads it (libusb_get_bus_number, libusb_get_port_numbers)
    on every system.
*/
class UnitPlace
{
public:
    /** USB allows five tiers of hubs below the root hub: at most seven port numbers. */
    static constexpr int maxDepth = 7;

    /** Nothing when a number is outside 1..255 or there are no ports or more than maxDepth. */
    static std::optional<UnitPlace> fromNumbers (int bus, const std::vector<int>& ports);

    /** Parses "<bus>-<port>[.<port>...]": decimal numbers 1..255 without signs, spaces or leading
        zeros; nothing for any other text (as typed by a user or read from sysfs). */
    static std::optional<UnitPlace> fromString (const juce::String& text);

    juce::String toString() const;

    int getBus() const noexcept                           { return bus; }
    const std::vector<int>& getPorts() const noexcept     { return ports; }

    bool operator== (const UnitPlace& other) const noexcept   { return bus == other.bus && ports == other.ports; }
    bool operator!= (const UnitPlace& other) const noexcept   { return ! operator== (other); }

    /** Bus first, then the ports in order: the order a listing shows. */
    bool operator< (const UnitPlace& other) const noexcept;

private:
    UnitPlace (int busNumber, std::vector<int> portNumbers) : bus (busNumber), ports (std::move (portNumbers)) {}

    int bus = 0;
    std::vector<int> ports;
};

/** The place's text, or "unknown" where the system gave none. */
juce::String describePlace (const std::optional<UnitPlace>& place);

} // namespace Quenrow
