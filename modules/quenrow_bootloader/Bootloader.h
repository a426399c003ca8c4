#pragma once

#include "BootloaderComm.h"
#include "LinkStep.h"

namespace Quenrow
{

/** The USB transport to the bootloader: finds and opens the device and moves word blocks. */
class Bootloader
{
public:
    explicit Bootloader (UsbApi& usb);

    /** One bulk transfer of numWords little-endian words; never opens the device itself. A block
        goes out only when no reply to another block can still arrive: out of step, the link
        first resynchronises (see LinkStep). */
    BootloaderComm::command_result_t sendOrReceiveData (juce::uint32* words, int numWords, LowLevelUSB::transmit_action direction);

    /** Releases interface 0 and closes the handle, if there is one. */
    void releaseAndClose();

    /** The device went (or the link turns to another one): closes it, and whatever it had
        queued or halted is no longer counted; the next open decides afresh. */
    void forgetDevice();

    /** A session of the device begins on the open handle. */
    void sessionOpened (bool newEnumeration) noexcept   { step.opened (newEnumeration); }

    /** The word just read is not the one its command expects. */
    void unexpectedReply() noexcept                     { step.unexpectedWord(); }

    bool isInStep() const noexcept                      { return step.isInStep(); }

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

    /** Endpoints that stalled (LIBUSB_ERROR_PIPE) and stay halted until cleared. The halt
        is the device's, so it is kept across reopening. */
    bool outEndpointHalted = false;
    bool inEndpointHalted = false;

    UsbApi& usb;

private:
    /** Reads and drops words until the unit has been quiet up to the deadline of every reply
        that may still come; then the link is in step. Leaves the support-text fields alone
        unless it fails, which leaves the link out of step. */
    BootloaderComm::command_result_t resynchronise();

    LinkStep step;
};

} // namespace Quenrow
