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
    configuration change while the interface is claimed (usbfs refuses it), no transfer on a
    halted endpoint that the link did not try to clear first, and no block sent while a reply to
    another block may still come. The device answers in order (each word it sends answers the
    oldest block not yet answered), so a block may go out only when every block sent has been
    answered, or when the ones still owed are copies of this very block sent in a row, or when
    the link has waited quietly (reads that timed out with nothing moved) for the replies'
    deadline, 3000 ms, since its last block; a transfer that failed in a way that may have moved
    a block or part of a word leaves only the last way open.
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

        // Gone from the list: when it is back, it is a new enumeration that owes nothing.
        if ((listFlags & 1) != 0)
        {
            owedReplies = 0;
            uncertain = false;
        }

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

        // A reply is one word; a resynchronisation reads a whole packet. No wait is longer than
        // the transfer time-out.
        const bool isIn = endpoint == 0x81;
        check (! isIn || length == 4 || length == 64);
        check (timeoutMs > 0 && timeoutMs <= 1000);

        *transferred = 0;
        lastOutWords.clear();

        if (! isIn)
            checkBlockMayGo (data, length);

        const auto result = transfer (isIn, data, length, transferred);
        noteOutcome (isIn, result, length, *transferred, timeoutMs);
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
    static constexpr unsigned int replyDeadlineMs = 3000;

    /** Before a block goes out: no reply to another block may still come. */
    void checkBlockMayGo (const unsigned char* data, int length)
    {
        const std::vector<uint8_t> block (data, data + length);
        const bool allAnswered = owedReplies == 0 && ! uncertain;
        const bool retry = ! uncertain && owedReplies > 0 && block == owedBlock;
        const bool quietPastDeadline = passedMsSinceLastBlock >= replyDeadlineMs && lastReadFoundNothing;
        check (allAnswered || retry || quietPastDeadline);

        // Past the deadline, whatever was still owed is lost, also when this block repeats it.
        if (quietPastDeadline)
        {
            owedReplies = 0;
            uncertain = false;
        }

        pendingBlock = block;
    }

    void noteOutcome (bool isIn, int result, int length, int transferred, unsigned int timeoutMs)
    {
        const bool moved = transferred == length;

        if (! isIn)
        {
            if (moved && (result == 0 || result == LIBUSB_ERROR_TIMEOUT))
            {
                if (owedReplies == 0)
                    owedBlock = pendingBlock;

                ++owedReplies;
                passedMsSinceLastBlock = 0;
            }
            else if (! (result == LIBUSB_ERROR_TIMEOUT && transferred == 0) && result != LIBUSB_ERROR_NO_DEVICE)
            {
                // It may have reached the device all the same.
                uncertain = true;
                passedMsSinceLastBlock = 0;
            }

            return;
        }

        // A read that timed out waited its whole time-out, whatever it moved.
        if (result == LIBUSB_ERROR_TIMEOUT)
            passedMsSinceLastBlock += timeoutMs;

        lastReadFoundNothing = result == LIBUSB_ERROR_TIMEOUT && transferred == 0;

        if (lastReadFoundNothing)
            return;

        if (transferred >= 4)
            owedReplies = owedReplies > 0 ? owedReplies - 1 : 0;
        else if (result != LIBUSB_ERROR_NO_DEVICE)
            uncertain = true;
    }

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
                uncertain = false;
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
    int owedReplies = 0;                     // blocks the device took, less the words that moved since
    std::vector<uint8_t> owedBlock, pendingBlock;   // the block still owed (copies of it), the block going out
    bool uncertain = false;                  // a failed transfer may have moved a block or part of a word
    unsigned int passedMsSinceLastBlock = 0; // time-outs reads waited out since the last block
    bool lastReadFoundNothing = false;       // the last read waited its whole time-out and moved nothing
    uint8_t listFlags = 0;
    std::vector<libusb_device*> entries;
    int deviceTag = 0, handleTag = 0;
};

} // namespace QuenrowFuzz
