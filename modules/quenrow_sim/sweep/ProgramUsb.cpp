/*
 * Passes USB calls on to the simulated host until one chosen bulk transfer, then behaves as if the
 * program had ended there. bulkTransfer() spots that transfer and calls endProgram(), which sets
 * `quit` and gives back the handles recorded by open(). From then on the device list is empty, and
 * opening a device or using a handle fails with LIBUSB_ERROR_NO_DEVICE, while descriptor, bus and
 * port queries still reach the host.
 */
#include "ProgramUsb.h"

namespace QuenrowSim
{

ProgramUsb::ProgramUsb (SimUsbHost& h) : host (h) {}

int ProgramUsb::init()              { return host.init(); }
void ProgramUsb::exit()             { host.exit(); }

ssize_t ProgramUsb::getDeviceList (libusb_device*** list)
{
    if (quit)
    {
        *list = emptyList;
        return 0;
    }

    return host.getDeviceList (list);
}

void ProgramUsb::freeDeviceList (libusb_device** list, int unrefDevices)
{
    // The list handed out after the quit did not come from the host, so it must not go back there
    // to be freed.
    if (list != emptyList)
        host.freeDeviceList (list, unrefDevices);
}

int ProgramUsb::getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor)
{
    return host.getDeviceDescriptor (device, descriptor);
}

uint8_t ProgramUsb::getBusNumber (libusb_device* device)  { return host.getBusNumber (device); }

int ProgramUsb::getPortNumbers (libusb_device* device, uint8_t* portNumbers, int portNumbersLength)
{
    return host.getPortNumbers (device, portNumbers, portNumbersLength);
}

int ProgramUsb::open (libusb_device* device, libusb_device_handle** handle)
{
    if (quit)
        return LIBUSB_ERROR_NO_DEVICE;

    const auto result = host.open (device, handle);

    if (result == 0)
    {
        std::lock_guard<std::mutex> l (lock);
        // Only handles the host really opened are recorded, so endProgram() knows what to close.
        openHandles.insert (*handle);
    }

    return result;
}

void ProgramUsb::close (libusb_device_handle* handle)
{
    {
        std::lock_guard<std::mutex> l (lock);

        // Closed by the kernel when the program ended.
        if (openHandles.erase (handle) == 0)
            return;
    }

    // Reached once per recorded handle, because the erase above lets only the first close through;
    // the lock is already released here.
    host.close (handle);
}

int ProgramUsb::claimInterface (libusb_device_handle* handle, int interfaceNumber)
{
    return quit ? (int) LIBUSB_ERROR_NO_DEVICE : host.claimInterface (handle, interfaceNumber);
}

int ProgramUsb::releaseInterface (libusb_device_handle* handle, int interfaceNumber)
{
    return quit ? (int) LIBUSB_ERROR_NO_DEVICE : host.releaseInterface (handle, interfaceNumber);
}

int ProgramUsb::getConfiguration (libusb_device_handle* handle, int* configuration)
{
    return quit ? (int) LIBUSB_ERROR_NO_DEVICE : host.getConfiguration (handle, configuration);
}

int ProgramUsb::setConfiguration (libusb_device_handle* handle, int configuration)
{
    return quit ? (int) LIBUSB_ERROR_NO_DEVICE : host.setConfiguration (handle, configuration);
}

int ProgramUsb::setAutoDetachKernelDriver (libusb_device_handle* handle, int enable)
{
    return quit ? (int) LIBUSB_ERROR_NO_DEVICE : host.setAutoDetachKernelDriver (handle, enable);
}

int ProgramUsb::clearHalt (libusb_device_handle* handle, unsigned char endpoint)
{
    return quit ? (int) LIBUSB_ERROR_NO_DEVICE : host.clearHalt (handle, endpoint);
}

const char* ProgramUsb::errorText (int code)   { return host.errorText (code); }

int ProgramUsb::bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                              int length, int* transferred, unsigned int timeoutMs)
{
    *transferred = 0;

    if (quit)
        return LIBUSB_ERROR_NO_DEVICE;

    // With quitIndex 5, the transfer requested while the host's count reads 5 is the one that ends
    // the program.
    if (host.getTransferCount() != quitIndex)
        return host.bulkTransfer (handle, endpoint, data, length, transferred, timeoutMs);

    // A block on its way reaches the unit; a read that was about to start never does.
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0)
        host.bulkTransfer (handle, endpoint, data, length, transferred, timeoutMs);

    endProgram();
    *transferred = 0;
    return LIBUSB_ERROR_NO_DEVICE;
}

void ProgramUsb::endProgram()
{
    std::set<libusb_device_handle*> handles;

    {
        std::lock_guard<std::mutex> l (lock);
        quit = true;
        // Emptying the set under the lock turns a later close() of these handles into a no-op, so
        // the host is not asked to close them twice.
        handles.swap (openHandles);
    }

    // usbfs releases the claims of a closed file and sends the device nothing.
    for (auto* h : handles)
    {
        // Goes straight to the host, since releaseInterface() of this class already refuses once
        // `quit` is set.
        host.releaseInterface (h, 0);
        host.close (h);
    }
}

} // namespace QuenrowSim
