#include "Bootloader.h"
#include "BootloaderCommands.h"

namespace Quenrow
{

// Choosing a unit by its place: which bootloader devices the search may see, and where they are.

void BootloaderComm::setChosenPlace (std::optional<UnitPlace> place)
{
    if (place == chosenPlace)
        return;

    chosenPlace = std::move (place);

    // Nothing may go to a device that is no longer the chosen one, and what the link kept of the
    // last device's replies (owed, stale, halted) is not the next one's: the next search opens
    // the chosen one afresh.
    if (chosenPlace && openPlace && *openPlace != *chosenPlace)
        closeDevice();
}

void BootloaderComm::closeDevice()
{
    if (bootloader->isOpen || bootloader->handle != nullptr)
        bootloader->forgetDevice();

    openPlace.reset();
}

std::optional<UnitPlace> BootloaderComm::getOpenPlace() const
{
    return bootloader->isOpen && bootloader->handle != nullptr ? openPlace : std::nullopt;
}

std::optional<UnitPlace> BootloaderComm::placeOf (libusb_device* device) const
{
    auto& usb = bootloader->usb;
    uint8_t numbers[UnitPlace::maxDepth] = {};
    const auto depth = usb.getPortNumbers (device, numbers, UnitPlace::maxDepth);

    // 0 numbers: Linux without sysfs, or a root hub; an error: deeper than USB allows.
    if (depth <= 0 || depth > UnitPlace::maxDepth)
        return {};

    return UnitPlace::fromNumbers (usb.getBusNumber (device), std::vector<int> (numbers, numbers + depth));
}

bool BootloaderComm::isAtChosenPlace (libusb_device* device) const
{
    return ! chosenPlace || placeOf (device) == chosenPlace;
}

BootloaderComm::command_result_t BootloaderComm::listDevicePlaces (std::vector<std::optional<UnitPlace>>& places)
{
    auto& b = *bootloader;
    places.clear();

    if (b.usbInitFailed)
        return RESULT_USB_ERROR;

    libusb_device** list = nullptr;
    const auto count = b.usb.getDeviceList (&list);

    if (count < 0)
        return count == LIBUSB_ERROR_NO_DEVICE ? RESULT_DISCONNECTED : RESULT_USB_ERROR;

    auto result = RESULT_OK;

    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device_descriptor descriptor {};

        // An unreadable descriptor hides whether a unit is there, as it ends a search.
        if (b.usb.getDeviceDescriptor (list[i], &descriptor) != 0)
        {
            result = RESULT_USB_ERROR;
            break;
        }

        if (descriptor.idVendor == BTL_USB_VENDOR_ID && descriptor.idProduct == BTL_USB_PRODUCT_ID)
            places.push_back (placeOf (list[i]));
    }

    b.usb.freeDeviceList (list, 1);
    return result;
}

} // namespace Quenrow
