#include "gui/BootloaderAccessCases.h"

// Windows, libusb 1.0.26 on WinUSB: a unit without WinUSB bound is listed but not opened
// (NOT_SUPPORTED); WinUSB lets one process open it (ACCESS for the second).
std::vector<QuenrowTest::BootloaderRefusal> QuenrowTest::bootloaderRefusals()
{
    using QuenrowSim::UsbCall;
    const juce::String inUse ("Your device in bootloader mode is in use by another program: close it (for example another copy "
                              "of this application) and try again");

    return {
        { "no WinUSB driver bound", UsbCall::open, LIBUSB_ERROR_NOT_SUPPORTED,
          "Windows has no driver for your device in bootloader mode: it needs the WinUSB driver. If you have just connected "
          "it, wait until Windows has set it up and try again; otherwise install WinUSB for it as the Troubleshooting section "
          "of the README describes" },
        { "opened by another program", UsbCall::open, LIBUSB_ERROR_ACCESS, inUse },
        { "interface claimed elsewhere", UsbCall::claimInterface, LIBUSB_ERROR_BUSY, inUse },
        { "an I/O error stays an internal error", UsbCall::open, LIBUSB_ERROR_IO, "An internal error happened" },
    };
}
