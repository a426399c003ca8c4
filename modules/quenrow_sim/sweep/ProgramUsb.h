#pragma once

#include <quenrow_sim/SimUsbHost.h>
#include <atomic>
#include <mutex>
#include <set>

namespace QuenrowSim
{

/**
    The USB calls of one program on the simulated host, passed through until the program quits
    at a bulk transfer (quitAt): an OUT block still reaches the unit, an IN is never made, so its
    reply stays in the unit's endpoint. Then, as the kernel does for a process that ended, its
    handles are released and closed, and the program reaches the unit no more: its list is empty
    and its transfers fail with LIBUSB_ERROR_NO_DEVICE, so that whatever of it still runs ends
    quickly without touching the unit. Thread-safe as the host is; used by one program at a time.
*/
class ProgramUsb : public Quenrow::UsbApi
{
public:
    explicit ProgramUsb (SimUsbHost& host);

    /** The program quits at the host's bulk transfer with this index; -1 never. */
    void quitAt (int transferIndex)         { quitIndex = transferIndex; }

    /** True once the program has quit. */
    bool hasQuit() const                    { return quit; }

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

private:
    /** What the kernel does with the handles of a process that ended. */
    void endProgram();

    SimUsbHost& host;
    std::atomic<int> quitIndex { -1 };
    std::atomic<bool> quit { false };
    std::mutex lock;
    std::set<libusb_device_handle*> openHandles;
    libusb_device* emptyList[1] = { nullptr };

    JUCE_DECLARE_NON_COPYABLE (ProgramUsb)
};

} // namespace QuenrowSim
