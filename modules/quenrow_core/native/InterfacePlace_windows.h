#pragma once

#include "../UnitPlace.h"

namespace Quenrow
{

/**
    Where the USB device behind a device interface (a WinMM MIDI port's, as JUCE identifies it)
    is plugged in, read from the Configuration Manager: the interface's device node, up its
    parents to the USB device, the port number of each USB node up to the root hub, and the bus
    number libusb 1.0.26 gives that root hub's host controller (os/windows_winusb.c: the n-th
    present device with a USB host controller interface is bus n), so that the text equals what
    libusb reads for the same unit in its bootloader. Reads only; opens no device.
*/
struct InterfacePlace
{
    /** Nothing when the path names no present interface, or no USB device stands behind it. */
    static std::optional<UnitPlace> find (const juce::String& interfacePath);
};

} // namespace Quenrow
