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

    if (direction == LowLevelUSB::SEND && mayHoldStaleReply)
        drainStaleReplies();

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

    if (code == 0 && transferred != numBytes)
        code = LIBUSB_ERROR_OTHER;

    lastUsbResult = code;

    if (code == 0)
    {
        if (direction == LowLevelUSB::RECEIVE)
        {
            for (int i = 0; i < numWords; ++i)
                words[i] = juce::ByteOrder::littleEndianInt (bytes.data() + 4 * i);

            hasReplyWord = true;

            // The device answers in order: after a lost reply, the first word that comes may be
            // that reply, late, with this exchange's own still queued behind it.
            if (std::exchange (awaitingLateReply, false))
                mayHoldStaleReply = true;
        }

        return BootloaderComm::RESULT_OK;
    }

    if (code == LIBUSB_ERROR_NO_DEVICE)
    {
        // Whatever the device had queued or halted went with it.
        mayHoldStaleReply = false;
        awaitingLateReply = false;
        outEndpointHalted = inEndpointHalted = false;
        isOpen = false;
        releaseAndClose();
        return BootloaderComm::RESULT_DISCONNECTED;
    }

    if (code == LIBUSB_ERROR_PIPE)
        (direction == LowLevelUSB::SEND ? outEndpointHalted : inEndpointHalted) = true;

    // The exchange broke off: its reply may come yet, soon or later than a drain waits.
    mayHoldStaleReply = true;
    awaitingLateReply = true;

    return code == LIBUSB_ERROR_TIMEOUT ? BootloaderComm::RESULT_TIMEOUT
                                        : BootloaderComm::RESULT_USB_ERROR;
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

        if (code != 0)
            return;
    }
}

} // namespace Quenrow
