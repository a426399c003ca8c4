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

    libusb_device_handle* handle = nullptr;
    bool usbInitFailed = false;
    int numDevicesFound = 0;
    int lastUsbResult = 0;
    bool isOpen = false;
    juce::uint32 lastReplyWord = 0;
    bool hasReplyWord = false;
    juce::uint32 lastCommandCode = 0;

    /** A transfer timed out since the last drain: its reply may still arrive and would be
        read as the answer to the next command. Kept across reopening the same device. */
    bool mayHoldStaleReply = false;

    UsbApi& usb;
};

} // namespace Quenrow
