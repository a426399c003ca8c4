#include "Bootloader.h"
#include "BootloaderCommands.h"

namespace Quenrow
{

BootloaderComm::BootloaderComm (UsbApi& usb)
    : bootloader (std::make_unique<Bootloader> (usb))
{
}

BootloaderComm::~BootloaderComm()
{
    auto& b = *bootloader;

    if (! b.usbInitFailed)
    {
        if (b.handle != nullptr)
        {
            b.usb.releaseInterface (b.handle, BTL_USB_INTERFACE);
            b.usb.close (b.handle);
            b.handle = nullptr;
        }

        b.usb.exit();
    }
}

} // namespace Quenrow
