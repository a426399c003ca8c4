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

    /** The device went (or the link turns to another one): closes it, and whatever it had
        queued or halted is no longer counted. */
    void forgetDevice();

    /** Reads and drops whatever waits on the IN endpoint; leaves the support-text fields alone. */
    void drainStaleReplies();

    /** The next word read may answer an earlier command: drain before the next send. */
    void markOutOfStep() noexcept      { mayHoldStaleReply = true; }

    /** A reply was given up on and may still come, so the count of owed replies may be one
        short: a data reply read now cannot be told from the one given up on. */
    bool mayBeOneReplyBehind() const noexcept   { return replyGivenUp; }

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

    /** Replies the device owes: one for every block it took, less every reply read since (the
        device answers each block once, in order). A read that timed out leaves its reply
        owed; the next send first waits for it, a whole transfer time-out, and only then counts
        it lost. Kept across reopening the same device, as its queued replies are. */
    int owedReplies = 0;

    /** A reply for an earlier command may wait on the IN endpoint (a transfer failed in a way
        that may have moved it, or a read brought a word nobody asked for): drain before the
        next send. Kept across reopening the same device, as its queued replies are. */
    bool mayHoldStaleReply = false;

    /** A reply was given up on (or a transfer failed in a way that may leave one uncounted),
        so a reply may still come later than any wait. The next read that completes may have
        brought exactly that reply: it re-arms the drain. */
    bool awaitingLateReply = false;

    /** Like awaitingLateReply, but kept until the device is gone: data replies carry nothing
        that says which query they answer, so queries stay careful (see BootloaderComm::queryDataWord). */
    bool replyGivenUp = false;

    /** Endpoints that stalled (LIBUSB_ERROR_PIPE) and stay halted until cleared. The halt
        is the device's, so it is kept across reopening. */
    bool outEndpointHalted = false;
    bool inEndpointHalted = false;

    UsbApi& usb;

private:
    /** Before a send: reads every reply still owed, each with a whole transfer time-out; one
        that does not come in that time is counted lost. Returns LIBUSB_ERROR_NO_DEVICE when the
        device went, else 0. */
    int collectOwedReplies();

    /** A reply may come that nothing counts: drain before the next send, and after the next read. */
    void expectUncountedReply() noexcept;

};

} // namespace Quenrow
