#include "../BootloaderAccess.h"
#include <libusb.h>

namespace Quenrow
{

// libusb lists every USB device whatever its driver, but opens one only through WinUSB: without
// it libusb_open fails with LIBUSB_ERROR_NOT_SUPPORTED. WinUSB lets one process at a time open a
// device; a second one gets ERROR_ACCESS_DENIED, which libusb reports as LIBUSB_ERROR_ACCESS.
juce::String describeUnopenableBootloader (int libusbCode, const juce::String& supportInfo)
{
    if (libusbCode == LIBUSB_ERROR_NOT_SUPPORTED)
        return "Windows has no driver for your device in bootloader mode: it needs the WinUSB driver. If you have just "
               "connected it, wait until Windows has set it up and try again; otherwise install WinUSB for it as the "
               "Troubleshooting section of the README describes (support info: " + supportInfo + ")";

    if (libusbCode == LIBUSB_ERROR_ACCESS || libusbCode == LIBUSB_ERROR_BUSY)
        return "Your device in bootloader mode is in use by another program: close it (for example another copy of this "
               "application) and try again (support info: " + supportInfo + ")";

    return {};
}

} // namespace Quenrow
