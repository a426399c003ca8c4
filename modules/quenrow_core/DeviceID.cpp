/*
 * Maps numeric codes to device models, and models to their display and download names. Both name
 * lookups first pass their value through deviceIDFromCode(), so a number cast to DeviceID without
 * a check is named like INVALID.
 */
#include "DeviceID.h"

namespace Quenrow
{

DeviceID deviceIDFromCode (int code) noexcept
{
    // A plain cast would let an unlisted code such as 2 become a DeviceID outside the enumerators.
    switch (code)
    {
        case static_cast<int> (DeviceID::CADENZOR): return DeviceID::CADENZOR;
        case static_cast<int> (DeviceID::TIKKA_II): return DeviceID::TIKKA_II;
        default:                                    return DeviceID::INVALID;
    }
}

juce::String getDeviceName (DeviceID id)
{
    // A stray value collapses to INVALID so that no caller ever gets an empty name.
    switch (deviceIDFromCode (getDeviceCode (id)))
    {
        case DeviceID::CADENZOR: return "Cadenzor";
        case DeviceID::TIKKA_II: return "Tikka II";
        case DeviceID::INVALID:  break;
    }
    return "Invalid";
}

juce::String getDeviceServerName (DeviceID id)
{
    switch (deviceIDFromCode (getDeviceCode (id)))
    {
        case DeviceID::CADENZOR: return "cadenzor";
        case DeviceID::TIKKA_II: return "tikka2";
        case DeviceID::INVALID:  break;
    }
    return "invalid";
}

} // namespace Quenrow
