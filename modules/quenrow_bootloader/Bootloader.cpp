#include "Bootloader.h"
#include "BootloaderCommands.h"

namespace Quenrow
{

Bootloader::Bootloader (UsbApi& usbApi)
    : usb (usbApi)
{
    lastUsbResult = usb.init();
    usbInitFailed = (lastUsbResult != 0);
}

} // namespace Quenrow
