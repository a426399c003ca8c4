#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace Quenrow
{

/**
    What the texts Windows gives about devices say of a USB device's place. Plain text work, in
    shared code so that every system's tests read the same cases; the Configuration Manager calls
    that fetch the texts are in native/InterfacePlace_windows.cpp.

    The port numbers are read as libusb 1.0.26 reads them (os/windows_winusb.c,
    get_dev_port_number): "Port_#0002.Hub_#0001" in the location information first, then the
    last "USB(x)" of the first location path, then the device's address.
*/
struct WindowsUsbLocation
{
    /** The device-interface path in a MIDI port's identifier as JUCE 7.0.5 lists WinMM ports
        (DRV_QUERYDEVICEINTERFACE), without the "-2", "-3" JUCE appends to a repeated identifier.
        Empty when the identifier is no such path (Wine's ports are identified by their names). */
    static juce::String interfacePathOf (const juce::String& juceIdentifier);

    /** The port in "Port_#0002.Hub_#0001" (DEVPKEY_Device_LocationInfo); nothing for another form. */
    static std::optional<int> portFromLocationInformation (const juce::String& text);

    /** The number of the last "#USB(x)" in a location path such as
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)" (DEVPKEY_Device_LocationPaths). */
    static std::optional<int> portFromLocationPath (const juce::String& text);

    /** A USB device node ("USB\VID_28E9&PID_0010\..."), not one of its functions ("...&MI_01\...")
        nor a root hub. */
    static bool isUsbDevice (const juce::String& instanceId);

    /** A root hub node ("USB\ROOT_HUB30\..."): its ports are the first numbers of a place. */
    static bool isUsbRootHub (const juce::String& instanceId);

    /** Any node the USB bus driver enumerated: a device, a function of one, or a root hub. */
    static bool isUsbNode (const juce::String& instanceId);
};

} // namespace Quenrow
