#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    Why a bootloader that the search found could not be opened, in words the owner can act on,
    for the libusb code of the failed call (native/BootloaderAccess_*.cpp: the codes mean
    different things on each system). Empty when the code names nothing the owner can mend; the
    caller then keeps the general message. The sentence ends with the support info, as every
    bootloader message does.
*/
juce::String describeUnopenableBootloader (int libusbCode, const juce::String& supportInfo);

} // namespace Quenrow
