#pragma once

#include "FuzzInput.h"
#include <quenrow_bootloader/UsbApi.h>
#include <cstdlib>
#include <vector>

namespace QuenrowFuzz
{

/**
    A USB host whose one bootloader device answers whatever the fuzzer says. Input format,
    read as the link calls in:
      - every device-list read: one byte; bit 0 hides the device, bit 1 fails its descriptor,
        bit 2 fails the open, bit 3 fails claiming the interface, bit 4 reports the device
        unconfigured, bit 5 fails reading its configuration;
      - every bulk transfer: one fate byte (Fate); for a successful IN (or one that times out
        with its word moved), then the reply word, 4 bytes little-endian. A stalled endpoint
        stays halted: every transfer on it fails with LIBUSB_ERROR_PIPE, reading no input,
        until a clear-halt succeeds;
      - every clear-halt: one byte; bit 0 fails it.
    Exhausted input reads as zeros: the device is present and answers 0, so every run ends.
    Checks the link's side of the contract: the endpoints, block sizes, open handles, no
    configuration change while the interface is claimed (usbfs refuses it), no transfer
    on a halted endpoint that the link did not try to clear first, and no block sent while
    the device still owes a reply, unless the link waited a whole transfer time-out for it
    after the read that left it owed (the device answers in order: the block would get it).
*/
class FuzzedUsbHost : public Quenrow::UsbApi
{
public:
    enum Fate : uint8_t { ok = 0, timedOut = 1, noDevice = 2, shortTransfer = 3, ioError = 4, stall = 5,
                          doneAtTimeout = 6 };   // LIBUSB_ERROR_TIMEOUT with every byte moved

    explicit FuzzedUsbHost (FuzzInput& in) : input (in) {}

    int init() override                                    { return 0; }
    void exit() override                                   {}

    ssize_t getDeviceList (libusb_device*** list) override
    {
        listFlags = input.byte();
        entries.assign ({ fakeDevice(), nullptr });
        *list = entries.data();
        return (listFlags & 1) != 0 ? 0 : 1;
    }

    void freeDeviceList (libusb_device**, int) override    {}

    int getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor) override
    {
        check (device == fakeDevice());

        if ((listFlags & 2) != 0)
            return LIBUSB_ERROR_IO;

        *descriptor = {};
        descriptor->idVendor = 0x28E9;
        descriptor->idProduct = 0xA1E4;
        return 0;
    }

    // One port, on bus 1.
    uint8_t getBusNumber (libusb_device* device) override  { check (device == fakeDevice()); return 1; }

    int getPortNumbers (libusb_device* device, uint8_t* portNumbers, int portNumbersLength) override
    {
        check (device == fakeDevice() && portNumbersLength > 0);
        portNumbers[0] = 1;
        return 1;
    }

    int open (libusb_device* device, libusb_device_handle** handle) override
    {
        check (device == fakeDevice() && openHandles == 0);

        if ((listFlags & 4) != 0)
            return LIBUSB_ERROR_ACCESS;

        ++openHandles;
        *handle = fakeHandle();
        return 0;
    }

    void close (libusb_device_handle* handle) override
    {
        check (handle == fakeHandle() && openHandles == 1);
        --openHandles;
        claimed = false;
    }

    int claimInterface (libusb_device_handle* handle, int interfaceNumber) override
    {
        check (handle == fakeHandle() && interfaceNumber == 0);

        if ((listFlags & 8) != 0)
            return LIBUSB_ERROR_BUSY;

        claimed = true;
        return 0;
    }

    int releaseInterface (libusb_device_handle* handle, int) override
    {
        check (handle == fakeHandle());
        claimed = false;
        return 0;
    }

    int getConfiguration (libusb_device_handle* handle, int* configuration) override
    {
        check (handle == fakeHandle() && configuration != nullptr);

        if ((listFlags & 32) != 0)
            return LIBUSB_ERROR_IO;

        *configuration = (listFlags & 16) != 0 ? 0 : 1;
        return 0;
    }

    int setConfiguration (libusb_device_handle* handle, int configuration) override
    {
        check (handle == fakeHandle() && configuration == 1 && ! claimed);
        return 0;
    }

    int setAutoDetachKernelDriver (libusb_device_handle* handle, int) override
    {
        check (handle == fakeHandle());
        return 0;
    }

    int bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* transferred, unsigned int timeoutMs) override
    {
        check (handle == fakeHandle() && openHandles == 1);
        check (endpoint == 0x01 || endpoint == 0x81);
        check (length > 0 && length % 4 == 0 && length <= 64 && data != nullptr);

        // A reply is one word; a drain after a time-out reads a whole packet.
        const bool isIn = endpoint == 0x81;
        check (! isIn || length == 4 || length == 64);

        *transferred = 0;
        lastOutWords.clear();

        if (! isIn)
        {
            // A reply still owed must have had its whole time-out after the read that left it owed.
            check (owedReplies == 0 || fullWaitsSinceLastOut >= 2);
            owedReplies = 0;
            fullWaitsSinceLastOut = 0;
        }

        const auto result = transfer (isIn, data, length, transferred);

        if (isIn && *transferred > 0)
            owedReplies = owedReplies > 0 ? owedReplies - 1 : 0;
        else if (isIn && timeoutMs >= 1000)
            ++fullWaitsSinceLastOut;
        else if (! isIn && *transferred == length)
            ++owedReplies;

        return result;
    }

    int clearHalt (libusb_device_handle* handle, unsigned char endpoint) override
    {
        check (handle == fakeHandle() && openHandles == 1 && claimed);
        check (endpoint == 0x01 || endpoint == 0x81);

        auto& halt = halts[endpoint == 0x81 ? 1 : 0];
        halt.clearTried = true;

        if ((input.byte() & 1) != 0)
            return LIBUSB_ERROR_OTHER;

        halt.halted = false;
        return 0;
    }

    const char* errorText (int code) override              { return libusb_strerror (code); }

    /** The reply word of the last successful IN. */
    uint32_t lastReply = 0;

    /** The words of the last successful OUT. */
    std::vector<uint32_t> lastOutWords;

    /** Successful OUTs carrying "program page" (0x37). */
    int programBlocksSent = 0;

    int openHandles = 0;
    bool claimed = false;

    /** A broken contract is a finding: abort so that the fuzzer keeps the input. */
    static void check (bool condition)
    {
        if (! condition)
            std::abort();
    }

private:
    int transfer (bool isIn, unsigned char* data, int length, int* transferred)
    {
        auto& halt = halts[isIn ? 1 : 0];

        if (halt.halted)
        {
            check (halt.clearTried);
            halt.clearTried = false;
            return LIBUSB_ERROR_PIPE;
        }

        const auto fate = input.byte();

        switch (fate)
        {
            case timedOut:      return LIBUSB_ERROR_TIMEOUT;
            case ioError:       return LIBUSB_ERROR_IO;
            case shortTransfer: *transferred = length - 1; return 0;
            case stall:         halt = {}; halt.halted = true; return LIBUSB_ERROR_PIPE;

            case noDevice:
                // A device that comes back is a new enumeration: nothing of it is halted or owed.
                halts[0] = halts[1] = {};
                owedReplies = 0;
                return LIBUSB_ERROR_NO_DEVICE;

            default:            break;
        }

        const auto code = fate == doneAtTimeout ? (int) LIBUSB_ERROR_TIMEOUT : 0;

        if (isIn)
        {
            lastReply = input.word();

            for (int b = 0; b < 4; ++b)
                data[b] = (unsigned char) (lastReply >> (8 * b));

            *transferred = 4;
            return code;
        }

        for (int i = 0; i < length / 4; ++i)
            lastOutWords.push_back ((uint32_t) data[4 * i] | ((uint32_t) data[4 * i + 1] << 8)
                                    | ((uint32_t) data[4 * i + 2] << 16) | ((uint32_t) data[4 * i + 3] << 24));

        if (((lastOutWords.front() >> 8) & 0xFF) == 0x37)
            ++programBlocksSent;

        *transferred = length;
        return code;
    }

    libusb_device* fakeDevice() noexcept                   { return reinterpret_cast<libusb_device*> (&deviceTag); }
    libusb_device_handle* fakeHandle() noexcept            { return reinterpret_cast<libusb_device_handle*> (&handleTag); }

    struct Halt { bool halted = false; bool clearTried = false; };

    FuzzInput& input;
    Halt halts[2];      // OUT 0x01, IN 0x81
    int owedReplies = 0;             // blocks the device took, less the replies that moved since
    int fullWaitsSinceLastOut = 0;   // reads of a whole transfer time-out that moved nothing
    uint8_t listFlags = 0;
    std::vector<libusb_device*> entries;
    int deviceTag = 0, handleTag = 0;
};

} // namespace QuenrowFuzz
