#include "LibusbApi.h"

namespace Quenrow
{

int LibusbApi::init()                                                       { return libusb_init (nullptr); }
void LibusbApi::exit()                                                      { libusb_exit (nullptr); }
ssize_t LibusbApi::getDeviceList (libusb_device*** list)                    { return libusb_get_device_list (nullptr, list); }
void LibusbApi::freeDeviceList (libusb_device** list, int unrefDevices)     { libusb_free_device_list (list, unrefDevices); }
int LibusbApi::getDeviceDescriptor (libusb_device* d, libusb_device_descriptor* desc) { return libusb_get_device_descriptor (d, desc); }
uint8_t LibusbApi::getBusNumber (libusb_device* d)                          { return libusb_get_bus_number (d); }
int LibusbApi::getPortNumbers (libusb_device* d, uint8_t* ports, int length) { return libusb_get_port_numbers (d, ports, length); }
int LibusbApi::open (libusb_device* d, libusb_device_handle** h)            { return libusb_open (d, h); }
void LibusbApi::close (libusb_device_handle* h)                             { libusb_close (h); }
int LibusbApi::claimInterface (libusb_device_handle* h, int i)              { return libusb_claim_interface (h, i); }
int LibusbApi::releaseInterface (libusb_device_handle* h, int i)            { return libusb_release_interface (h, i); }
int LibusbApi::getConfiguration (libusb_device_handle* h, int* c)           { return libusb_get_configuration (h, c); }
int LibusbApi::setConfiguration (libusb_device_handle* h, int c)            { return libusb_set_configuration (h, c); }
int LibusbApi::setAutoDetachKernelDriver (libusb_device_handle* h, int e)   { return libusb_set_auto_detach_kernel_driver (h, e); }
int LibusbApi::clearHalt (libusb_device_handle* h, unsigned char endpoint)  { return libusb_clear_halt (h, endpoint); }
const char* LibusbApi::errorText (int code)                                 { return libusb_strerror (code); }

// A transfer that times out may still have moved some bytes, so transferred matters even when the
// return code is an error.
int LibusbApi::bulkTransfer (libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                             int length, int* transferred, unsigned int timeoutMs)
{
    return libusb_bulk_transfer (h, endpoint, data, length, transferred, timeoutMs);
}

} // namespace Quenrow
