#pragma once

#include "TraceSink.h"
#include <quenrow_bootloader/UsbApi.h>
#include <map>
#include <mutex>

/**
    The USB seam with a support trace: every call goes to the real one unchanged, and what it
    did is written to the trace. Each bulk block with its command, its words (page data as a
    count and a CRC-32 of its words), the transfer's result and time, and the unit's place;
    each reply with the words read and what they say; opening, claiming and closing with their
    results; a listing of the bootloader devices whenever it changes.

    It makes no call that reaches a device or that a fault could be counted on: descriptors are
    those the link read; a place the link did not ask for is read from libusb's own record of the
    device as it opens it (libusb_get_bus_number, libusb_get_port_numbers: what libusb learnt
    while listing). So a trace changes nothing on the wire. Used by one thread at a time, as the
    link is.
*/
class TracingUsbApi : public Quenrow::UsbApi
{
public:
    TracingUsbApi (Quenrow::UsbApi& real, TraceSink& trace);

    int init() override;
    void exit() override;
    ssize_t getDeviceList (libusb_device*** list) override;
    void freeDeviceList (libusb_device** list, int unrefDevices) override;
    int getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor) override;
    uint8_t getBusNumber (libusb_device* device) override;
    int getPortNumbers (libusb_device* device, uint8_t* portNumbers, int portNumbersLength) override;
    int open (libusb_device* device, libusb_device_handle** handle) override;
    void close (libusb_device_handle* handle) override;
    int claimInterface (libusb_device_handle* handle, int interfaceNumber) override;
    int releaseInterface (libusb_device_handle* handle, int interfaceNumber) override;
    int getConfiguration (libusb_device_handle* handle, int* configuration) override;
    int setConfiguration (libusb_device_handle* handle, int configuration) override;
    int setAutoDetachKernelDriver (libusb_device_handle* handle, int enable) override;
    int bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* transferred, unsigned int timeoutMs) override;
    int clearHalt (libusb_device_handle* handle, unsigned char endpoint) override;
    const char* errorText (int code) override;

    /** The bootloader's name for a command code ("check-crc", "page-data 3/18"). */
    static juce::String describeCommand (int commandCode);

    /** What a reply word says ("crc-ok", "data 0x0010"). */
    static juce::String describeReply (juce::uint32 word);

private:
    /** What the link learnt of a listed device. */
    struct Listed
    {
        int vendorId = -1, productId = -1;
        int bus = -1;
        juce::String ports;     // "2.4"; empty until read
    };

    juce::String placeOf (const Listed& device) const;
    juce::String describeResult (int code);
    juce::String describeBlock (const unsigned char* data, int length);
    void note (const juce::String& text);
    void noteListing();

    Quenrow::UsbApi& real;
    TraceSink& trace;
    std::mutex lock;
    std::map<libusb_device*, Listed> listed;                  // of the list in use
    std::map<libusb_device_handle*, juce::String> openPlaces; // the place each open handle was opened at
    juce::String lastListing;
    bool listingNoted = false;
    int lastCommandCode = -1;

    JUCE_DECLARE_NON_COPYABLE (TracingUsbApi)
};
