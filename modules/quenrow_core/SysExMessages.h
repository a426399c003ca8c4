#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

// Bodies only: the communicator adds F0 in front and F7 behind.
constexpr juce::uint8 SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID[] = { 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A };
constexpr juce::uint8 SYSEX_COMMAND_OLD_CADZ_GET_ERROR_DATA[]   = { 0x7A, 0x2F, 0x10, 0x6B };
constexpr juce::uint8 SYSEX_COMMAND_RESTART_IN_BTL_MODE[]       = { 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62 };

} // namespace Quenrow
