#include "Bootloader.h"
#include "BootloaderCommands.h"
#include <utility>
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

    // The device answers in order: a block sent while a reply is still owed would be answered
    // by that reply. Waiting costs nothing when every reply was read.
    if (direction == LowLevelUSB::SEND)
    {
        if (collectOwedReplies() == LIBUSB_ERROR_NO_DEVICE)
        {
            lastUsbResult = LIBUSB_ERROR_NO_DEVICE;
            forgetDevice();
            return BootloaderComm::RESULT_DISCONNECTED;
        }

        // A stall met while waiting is cleared before the next read, not read into.
        if (mayHoldStaleReply && ! inEndpointHalted)
            drainStaleReplies();
    }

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
            ++owedReplies;
        }
        else
        {
            for (int i = 0; i < numWords; ++i)
                words[i] = juce::ByteOrder::littleEndianInt (bytes.data() + 4 * i);

            hasReplyWord = true;
            owedReplies = juce::jmax (0, owedReplies - 1);

            // After a reply was given up on, the first word that comes may be that reply, late,
            // with this exchange's own still queued behind it.
            if (std::exchange (awaitingLateReply, false))
                mayHoldStaleReply = true;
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

    if (direction == LowLevelUSB::RECEIVE)
    {
        // A read that moved nothing leaves its reply owed: the next send waits for it. Part of a
        // reply spends it, from a device that is not speaking our words.
        if (transferred > 0)
        {
            owedReplies = juce::jmax (0, owedReplies - 1);
            mayHoldStaleReply = true;
            awaitingLateReply = true;
        }
    }
    else if (code != LIBUSB_ERROR_TIMEOUT || transferred > 0)
    {
        // A send that timed out with nothing moved left the device nothing to answer. Other
        // failures do not say whether the block got there: an answer may come uncounted.
        expectUncountedReply();
    }

    return code == LIBUSB_ERROR_TIMEOUT ? BootloaderComm::RESULT_TIMEOUT
                                        : BootloaderComm::RESULT_USB_ERROR;
}

int Bootloader::collectOwedReplies()
{
    unsigned char packet[BTL_DRAIN_BUFFER_BYTES];

    while (owedReplies > 0)
    {
        int transferred = 0;
        const auto code = usb.bulkTransfer (handle, BTL_USB_ENDPOINT_IN, packet, (int) sizeof (packet), &transferred, BTL_TRANSFER_TIMEOUT_MS);

        if (code == LIBUSB_ERROR_NO_DEVICE)
            return code;

        --owedReplies;

        // It came, perhaps just as the read was being cancelled; its word answers nothing now.
        if (transferred > 0)
            continue;

        // Lost, or later than any wait: it may still come.
        replyGivenUp = true;
        awaitingLateReply = true;

        if (code == LIBUSB_ERROR_TIMEOUT)
            continue;

        // The endpoint failed: what else the device owes is anyone's guess.
        if (code == LIBUSB_ERROR_PIPE)
            inEndpointHalted = true;

        owedReplies = 0;
        mayHoldStaleReply = true;
    }

    return 0;
}

void Bootloader::expectUncountedReply() noexcept
{
    mayHoldStaleReply = true;
    awaitingLateReply = true;
    replyGivenUp = true;
}

void Bootloader::forgetDevice()
{
    // Whatever the device had queued or halted went with it.
    owedReplies = 0;
    mayHoldStaleReply = false;
    awaitingLateReply = false;
    replyGivenUp = false;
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

void Bootloader::drainStaleReplies()
{
    mayHoldStaleReply = false;
    unsigned char packet[BTL_DRAIN_BUFFER_BYTES];

    // Ends at the first read that finds nothing (or fails); a gone device shows on the send.
    for (int read = 0; read < BTL_MAX_DRAIN_READS; ++read)
    {
        int transferred = 0;
        const auto code = usb.bulkTransfer (handle, BTL_USB_ENDPOINT_IN, packet, (int) sizeof (packet), &transferred, BTL_DRAIN_TIMEOUT_MS);

        if (code == LIBUSB_ERROR_PIPE)
        {
            inEndpointHalted = true;
            awaitingLateReply = true;
        }

        // A word that came as the read was being cancelled was drained all the same.
        if (transferred == 0 || (code != 0 && code != LIBUSB_ERROR_TIMEOUT))
            return;
    }
}

} // namespace Quenrow
