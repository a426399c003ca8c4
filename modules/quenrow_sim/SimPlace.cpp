/*
 * Spells a bus and its port path as one sysfs name.
 */
#include "SimPlace.h"

namespace QuenrowSim
{

juce::String SimPlace::toString() const
{
    // No ports means the root hub: bus 2 gives "usb2".
    if (ports.empty())
        return "usb" + juce::String (bus);

    juce::StringArray numbers;

    for (auto port : ports)
        numbers.add (juce::String (port));

    // Bus 3 with ports 1, 4 gives "3-1.4".
    return juce::String (bus) + "-" + numbers.joinIntoString (".");
}

} // namespace QuenrowSim
