#include "Bootloader.h"
#include "BootloaderCommands.h"
#include <vector>

namespace Quenrow
{

Bootloader::Bootloader (UsbApi& usbApi)
    : usb (usbApi)
{
    lastUsbResult = usb.init();
    usbInitFailed = (lastUsbResult != 0);
}

BootloaderComm::command_result_t Bootloader::sendOrReceiveData (juce::uint32* words, int numWords,
                                                                LowLevelUSB::transmit_action direction)
{
    // Recorded before any refusal, so the support text names the block even when nothing moved.
    if (direction == LowLevelUSB::RECEIVE)
    {
        hasReplyWord = false;
        lastReplyWord = 0;
    }
    else if (numWords > 0)
    {
        lastCommandCode = (words[0] >> 8) & 0xFF;
    }

    if (usbInitFailed)
        return BootloaderComm::RESULT_USB_ERROR;

    if (! isOpen)
        return BootloaderComm::RESULT_DISCONNECTED;

    if (handle == nullptr)
    {
        isOpen = false;
        return BootloaderComm::RESULT_DISCONNECTED;
    }

    clearHaltedEndpoints();

    // The device answers in order and a reply does not say to which block: a block sent while
    // another block's reply may still come would be answered by that reply.
    if (direction == LowLevelUSB::SEND && step.mustResynchroniseBefore (words, numWords))
        if (const auto result = resynchronise(); result != BootloaderComm::RESULT_OK)
            return result;

    const auto numBytes = 4 * juce::jmax (0, numWords);
    std::vector<unsigned char> bytes ((size_t) numBytes);

    // The wire is little-endian whatever the host is.
    if (direction == LowLevelUSB::SEND)
    {
        for (int i = 0; i < numWords; ++i)
            for (int b = 0; b < 4; ++b)
                bytes[(size_t) (4 * i + b)] = (unsigned char) (words[i] >> (8 * b));
    }

    const auto endpoint = direction == LowLevelUSB::SEND ? BTL_USB_ENDPOINT_OUT : BTL_USB_ENDPOINT_IN;
    int transferred = 0;
    auto code = usb.bulkTransfer (handle, endpoint, bytes.data(), numBytes, &transferred, BTL_TRANSFER_TIMEOUT_MS);

    // A read that gives up has waited its whole time-out since its block went.
    if (code == LIBUSB_ERROR_TIMEOUT && direction == LowLevelUSB::RECEIVE)
        step.waited (BTL_TRANSFER_TIMEOUT_MS);

    // libusb reports the bytes a transfer moved whatever its status: one that completed while
    // it was being cancelled at its time-out comes back as LIBUSB_ERROR_TIMEOUT with every
    // byte moved (Linux and WinUSB alike). The block went, or the reply came: it counts.
    if (code == LIBUSB_ERROR_TIMEOUT && numBytes > 0 && transferred == numBytes)
        code = 0;

    if (code == 0 && transferred != numBytes)
        code = LIBUSB_ERROR_OTHER;

    lastUsbResult = code;

    if (code == 0)
    {
        if (direction == LowLevelUSB::SEND)
        {
            step.blockSent (words, numWords);
        }
        else
        {
            for (int i = 0; i < numWords; ++i)
                words[i] = juce::ByteOrder::littleEndianInt (bytes.data() + 4 * i);

            hasReplyWord = true;
            step.replyRead();
        }

        return BootloaderComm::RESULT_OK;
    }

    if (code == LIBUSB_ERROR_NO_DEVICE)
    {
        forgetDevice();
        return BootloaderComm::RESULT_DISCONNECTED;
    }

    if (code == LIBUSB_ERROR_PIPE)
        (direction == LowLevelUSB::SEND ? outEndpointHalted : inEndpointHalted) = true;

    // A read that moved nothing leaves its reply on its way: the step holds that already. A send
    // that timed out with nothing moved left the device nothing to answer. Anything else may
    // have moved the block, or part of a reply.
    if (code != LIBUSB_ERROR_TIMEOUT || transferred > 0)
    {
        if (direction == LowLevelUSB::SEND)
            step.blockMayHaveGone();
        else
            step.readWentWrong();
    }

    return code == LIBUSB_ERROR_TIMEOUT ? BootloaderComm::RESULT_TIMEOUT
                                        : BootloaderComm::RESULT_USB_ERROR;
}

BootloaderComm::command_result_t Bootloader::resynchronise()
{
    unsigned char packet[BTL_RESYNC_BUFFER_BYTES];
    int dropped = 0, stalls = 0;

    // Every reply that may still come is due within the deadline of the last block, and the
    // endpoint hands them over in order: once a read finds nothing at or after that deadline,
    // every one of them has been dropped or is lost.
    while (! step.isInStep())
    {
        clearHaltedEndpoints();

        if (inEndpointHalted)
        {
            lastUsbResult = LIBUSB_ERROR_PIPE;
            return BootloaderComm::RESULT_USB_ERROR;
        }

        // Never 0: libusb would wait for ever.
        const auto waitMs = juce::jlimit (1u, BTL_TRANSFER_TIMEOUT_MS, step.quietStillNeededMs());
        int transferred = 0;
        const auto code = usb.bulkTransfer (handle, BTL_USB_ENDPOINT_IN, packet, (int) sizeof (packet), &transferred, waitMs);

        // Quiet only when the read waited its whole time-out and nothing came, not even as it
        // was being cancelled.
        if (code == LIBUSB_ERROR_TIMEOUT && transferred == 0)
        {
            step.waited (waitMs);

            if (step.quietStillNeededMs() == 0)
                step.resynchronised();

            continue;
        }

        if (code == 0 || code == LIBUSB_ERROR_TIMEOUT)
        {
            if (++dropped <= BTL_MAX_DROPPED_WORDS)
                continue;

            // More than any queue of replies holds: the support text shows the last word.
            lastUsbResult = LIBUSB_ERROR_OVERFLOW;
            lastReplyWord = juce::ByteOrder::littleEndianInt (packet);
            hasReplyWord = transferred >= 4;
            return BootloaderComm::RESULT_USB_ERROR;
        }

        lastUsbResult = code;

        if (code == LIBUSB_ERROR_NO_DEVICE)
        {
            forgetDevice();
            return BootloaderComm::RESULT_DISCONNECTED;
        }

        // It may have taken part of a word: even a retry now waits for the quiet.
        step.readWentWrong();

        // A stall is cleared before the next read; one that comes again ends it.
        if (code == LIBUSB_ERROR_PIPE)
            inEndpointHalted = true;

        if (code != LIBUSB_ERROR_PIPE || ++stalls > 1)
            return BootloaderComm::RESULT_USB_ERROR;
    }

    return BootloaderComm::RESULT_OK;
}

void Bootloader::forgetDevice()
{
    // Whatever the device had queued or halted went with it; the next open decides afresh.
    outEndpointHalted = inEndpointHalted = false;
    isOpen = false;
    releaseAndClose();
}

void Bootloader::clearHaltedEndpoints()
{
    // libusb_clear_halt blocks for a control request (up to 5 s on Linux). Its result is not
    // trusted either way: on Windows any WinUSB failure reads as LIBUSB_ERROR_NO_DEVICE.
    if (outEndpointHalted && usb.clearHalt (handle, BTL_USB_ENDPOINT_OUT) == 0)
        outEndpointHalted = false;

    if (inEndpointHalted && usb.clearHalt (handle, BTL_USB_ENDPOINT_IN) == 0)
        inEndpointHalted = false;
}

void Bootloader::releaseAndClose()
{
    if (handle != nullptr)
    {
        usb.releaseInterface (handle, BTL_USB_INTERFACE);
        usb.close (handle);
        handle = nullptr;
    }
}

} // namespace Quenrow
