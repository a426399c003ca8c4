#include "gui/BootloaderAccessCases.h"

// Linux, libusb on usbfs: a device node this user may not write (ACCESS), an interface another
// program or a kernel driver holds (BUSY).
std::vector<QuenrowTest::BootloaderRefusal> QuenrowTest::bootloaderRefusals()
{
    using QuenrowSim::UsbCall;

    return {
        { "no access to the device node", UsbCall::open, LIBUSB_ERROR_ACCESS,
          "This user may not open your device in bootloader mode: install the udev rule that comes with this application "
          "(its Debian package does) or start the application in your desktop session, then try again" },
        { "interface held by another program", UsbCall::claimInterface, LIBUSB_ERROR_BUSY,
          "Your device in bootloader mode is in use by another program: close it (for example another copy of this "
          "application) and try again" },
        { "an I/O error stays an internal error", UsbCall::open, LIBUSB_ERROR_IO, "An internal error happened" },
        { "no driver means nothing on Linux", UsbCall::open, LIBUSB_ERROR_NOT_SUPPORTED, "An internal error happened" },
    };
}
