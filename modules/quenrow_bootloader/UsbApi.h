#pragma once

#include <libusb.h>

namespace Quenrow
{

/**
    The libusb calls the bootloader link makes, with libusb's own types, return codes
    and error texts. The product calls libusb-1.0 on its default context; tests and the
    simulator edition use a simulated USB host whose devices stand behind the same
    opaque pointers.
*/
class UsbApi
{
public:
    virtual ~UsbApi() = default;

    virtual int init() = 0;
    virtual void exit() = 0;
    virtual ssize_t getDeviceList (libusb_device*** list) = 0;
    virtual void freeDeviceList (libusb_device** list, int unrefDevices) = 0;
    virtual int getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor) = 0;

    /** Where a listed device is plugged in: libusb_get_bus_number and libusb_get_port_numbers
        (the hub ports from the root hub down; 0 numbers where the system does not tell). */
    virtual uint8_t getBusNumber (libusb_device* device) = 0;
    virtual int getPortNumbers (libusb_device* device, uint8_t* portNumbers, int portNumbersLength) = 0;

    virtual int open (libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close (libusb_device_handle* handle) = 0;
    virtual int claimInterface (libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface (libusb_device_handle* handle, int interfaceNumber) = 0;
    virtual int getConfiguration (libusb_device_handle* handle, int* configuration) = 0;
    virtual int setConfiguration (libusb_device_handle* handle, int configuration) = 0;
    virtual int setAutoDetachKernelDriver (libusb_device_handle* handle, int enable) = 0;
    virtual int bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                              int length, int* transferred, unsigned int timeoutMs) = 0;
    virtual int clearHalt (libusb_device_handle* handle, unsigned char endpoint) = 0;
    virtual const char* errorText (int code) = 0;
};

} // namespace Quenrow
