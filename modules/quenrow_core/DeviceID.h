#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/** The device model. A stored value only ever holds one of these three. */
enum class DeviceID : juce::int32
{
    INVALID = 0,
    CADENZOR = 0x0001,
    TIKKA_II = 0x0010
};

/** 1 and 16 name the two models; every other code is DeviceID::INVALID. */
DeviceID deviceIDFromCode (int code) noexcept;

/** The display name, as shown to the user and used in MIDI port names. */
juce::String getDeviceName (DeviceID id);

/** The lower-case word used in firmware download paths. */
juce::String getDeviceServerName (DeviceID id);

/** The numeric code of a model. */
inline int getDeviceCode (DeviceID id) noexcept   { return static_cast<int> (id); }

} // namespace Quenrow
