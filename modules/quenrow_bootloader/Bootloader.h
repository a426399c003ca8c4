#pragma once

#include "BootloaderComm.h"

namespace Quenrow
{

/** The USB transport to the bootloader: finds and opens the device and moves word blocks. */
class Bootloader
{
public:
    explicit Bootloader (UsbApi& usb);

    /** One bulk transfer of numWords little-endian words; never opens the device itself. */
    BootloaderComm::command_result_t sendOrReceiveData (juce::uint32* words, int numWords, LowLevelUSB::transmit_action direction);

    /** Releases interface 0 and closes the handle, if there is one. */
    void releaseAndClose();

    /** Reads and drops whatever waits on the IN endpoint; leaves the support-text fields alone. */
    void drainStaleReplies();

    /** The next word read may answer an earlier command: drain before the next send. */
    void markOutOfStep() noexcept      { mayHoldStaleReply = true; }

    /** Sends CLEAR_FEATURE(ENDPOINT_HALT) to every endpoint that stalled; a failure leaves it
        marked, and the transfer that follows reports what is wrong. */
    void clearHaltedEndpoints();

    libusb_device_handle* handle = nullptr;
    bool usbInitFailed = false;
    int numDevicesFound = 0;
    int lastUsbResult = 0;
    bool isOpen = false;
    juce::uint32 lastReplyWord = 0;
    bool hasReplyWord = false;
    juce::uint32 lastCommandCode = 0;

    /** A reply for an earlier command may wait on the IN endpoint (a transfer failed, or a
        read brought a word nobody asked for): drain before the next send. Kept across
        reopening the same device, as its queued replies are. */
    bool mayHoldStaleReply = false;

    /** A transfer failed since the link was last in step, so a reply may still come later
        than any drain waits. The next read that completes may have brought exactly that
        reply: it re-arms the drain. */
    bool awaitingLateReply = false;

    /** Endpoints that stalled (LIBUSB_ERROR_PIPE) and stay halted until cleared. The halt
        is the device's, so it is kept across reopening. */
    bool outEndpointHalted = false;
    bool inEndpointHalted = false;

    UsbApi& usb;
};

} // namespace Quenrow
