#include "../BootloaderAccess.h"
#include <libusb.h>

namespace Quenrow
{

// usbfs refuses to open a device node this user may not write (EACCES: no udev rule, or a
// session without the seat), and refuses a claim on an interface another program or a kernel
// driver holds (EBUSY).
juce::String describeUnopenableBootloader (int libusbCode, const juce::String& supportInfo)
{
    if (libusbCode == LIBUSB_ERROR_ACCESS)
        return "This user may not open your device in bootloader mode: install the udev rule that comes with this application "
               "(its Debian package does) or start the application in your desktop session, then try again (support info: "
               + supportInfo + ")";

    if (libusbCode == LIBUSB_ERROR_BUSY)
        return "Your device in bootloader mode is in use by another program: close it (for example another copy of this "
               "application) and try again (support info: " + supportInfo + ")";

    return {};
}

} // namespace Quenrow
