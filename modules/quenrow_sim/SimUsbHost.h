#pragma once

#include <functional>

#include "SimFaults.h"
#include "SimLatency.h"
#include "SimPlace.h"
#include "SimTranscript.h"
#include "SimUnit.h"
#include "SimWireClock.h"
#include <quenrow_bootloader/UsbApi.h>
#include <map>
#include <memory>
#include <mutex>

namespace QuenrowSim
{

/**
    A simulated USB stack behind the libusb seam. Its device list holds every attached unit
    that is in its bootloader (0x28E9:0xA1E4) and the unrelated devices, in the order they
    were added. The opaque libusb_device* and libusb_device_handle* are this host's own
    objects; they stay valid for the host's life, so stale pointers fail cleanly.

    Every device has a place (SimPlace): libusb_get_bus_number and libusb_get_port_numbers read
    it as libusb does on Linux (port numbers from the root hub down; none for a root hub;
    LIBUSB_ERROR_OVERFLOW when the caller's array is too short). An enumeration keeps the place
    it was made at; a unit moved to another port shows its new place from its next enumeration.

    Return codes are libusb's: a device that restarted or was unplugged since it was listed
    or opened gives LIBUSB_ERROR_NO_DEVICE; a read with no reply held gives
    LIBUSB_ERROR_TIMEOUT at once (unless SimLatency asks for real waits); the latency of
    a run of transfers adds up to what SimLatency says (SimWireClock); opening an
    unrelated device gives LIBUSB_ERROR_ACCESS; a transfer on a closed or unknown handle
    gives LIBUSB_ERROR_INVALID_PARAM and one without interface 0 claimed LIBUSB_ERROR_IO
    (both logged as misuse); only endpoints 0x01 (OUT) and 0x81 (IN) exist
    (LIBUSB_ERROR_PIPE otherwise). An OUT of n bytes carries n / 4 little-endian words;
    an IN shorter than 4 bytes gets LIBUSB_ERROR_OVERFLOW. Every bulkTransfer call gets
    the next transfer index, failed ones included.

    Time on the bus is modelled, never waited for (unless SimLatency asks): a read that
    times out costs its whole time-out, each transfer its latency. A reply can come late
    (UsbFault::lateReply, also two in a row): it is on its way until its time on the bus, a
    read that lasts until then gets it, one that gives up earlier times out. Replies leave
    the unit in order (SimUnit), so a late one holds back every later reply, across closing
    and reopening, until it is read; a re-enumeration loses them all. A read that gets the
    reply to an earlier block than the last one sent says so in the transcript ("reply to
    #N", N that block's transfer index).

    As libusb's sync.c does on Linux and Windows alike, a transfer that completes while it
    is being cancelled at its time-out returns LIBUSB_ERROR_TIMEOUT with the bytes it moved
    (UsbFault::doneAtTimeout): an OUT block then reached the unit, an IN holds its reply.

    An endpoint halts on a stall (UsbFault::stall): every transfer on it fails with
    LIBUSB_ERROR_PIPE, moving nothing, until clearHalt; the halt belongs to that
    enumeration of the device and outlives its handles.

    Configuration and claims as Linux's usbfs has them: each enumeration of a bootloader
    starts in configuration 1 (see setConfiguredOnEnumeration); setConfiguration fails with
    LIBUSB_ERROR_BUSY while interface 0 is claimed by any handle (logged as misuse) or held
    by a kernel driver, setting the active configuration again is accepted as a reset, and
    -1 unconfigures. An unconfigured device has no interface 0 (LIBUSB_ERROR_NOT_FOUND).
    A second handle cannot claim an interface another holds (LIBUSB_ERROR_BUSY); a kernel
    driver's interface can be claimed only with auto-detach on, and releasing it then
    gives it back to the driver.

    Faults come from the SimFaults given, every call goes into the transcript.
    Thread-safe: the link may call it from the worker or the message thread.
*/
class SimUsbHost : public Quenrow::UsbApi
{
public:
    SimUsbHost (SimFaults& faults, SimTranscript& transcript);
    ~SimUsbHost() override;

    /** Adds a unit; it is listed while it is in its bootloader, at `place`. */
    void attachUnit (SimUnit& unit, int unitIndex, SimPlace place);

    /** Adds a device that is not a Quenrow bootloader, at `place` (without one: on bus 2, on the next port). */
    void addUnrelatedDevice (uint16_t vendorId, uint16_t productId, std::optional<SimPlace> place = {});

    /** Where the unit's cable is plugged in from its next enumeration on (one listed now keeps its place). */
    void setPlace (int unitIndex, SimPlace place);

    /** Adds a broken device whose descriptor cannot be read: every read fails with `libusbErrorCode`. */
    void addUnreadableDevice (int libusbErrorCode);

    /** A kernel driver binds to interface 0 of this unit's bootloader whenever it appears (a
        desktop rule matching vendor interfaces). Claiming then needs auto-detach, and the
        configuration cannot be changed while it is bound. */
    void setKernelDriver (int unitIndex, bool bound);

    /** Whether the system selects configuration 1 when this unit's bootloader appears. Linux
        does for a device with one configuration (usbcore's choice); it leaves it unconfigured
        (0) when that configuration draws more current than the port offers or the port is
        owned by a program. Also applies to the present enumeration if nothing is claimed. */
    void setConfiguredOnEnumeration (int unitIndex, bool configured);

    void setLatency (const SimLatency& latency);

    //==============================================================================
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

    //==============================================================================
    // Inspection, for tests.

    /** The index the next bulk transfer will get. */
    int getTransferCount() const;

    /** Modelled time the bulk transfers have taken so far, in ms: time-outs waited out, replies waited for, latency. */
    double getBusTimeMs() const;

    int getCallCount (UsbCall call) const;
    int getOpenHandleCount() const;
    int getClaimedInterfaceCount() const;
    int getOutstandingListCount() const;

    /** Of the unit's present bootloader enumeration; -1 when it has not been listed. */
    int getActiveConfiguration (int unitIndex) const;
    bool isKernelDriverBound (int unitIndex) const;

    /** init() calls not yet matched by exit(). */
    int getInitBalance() const;

private:
    struct Device;
    struct Handle;
    struct Slot;

    Device* deviceFor (libusb_device* device) const;
    Handle* handleFor (libusb_device_handle* handle) const;
    Device& deviceObjectFor (int slotIndex, int session);
    Slot* slotForUnit (int unitIndex) const;
    Device* currentDeviceFor (int unitIndex) const;
    bool interfaceClaimedByAnyHandle (const Device& device) const;
    int recordCall (UsbCall call, const juce::String& what, int unitIndex);
    void logCall (const juce::String& what, int result, int unitIndex);
    void logMisuse (const juce::String& what, int unitIndex);

    /** Claim, release and configure: the shared lookup, fault hook, open check and log around
        `operation`, which gets the open handle and whether its unit is still in that bootloader session. */
    int callOnOpenHandle (libusb_device_handle* handle, UsbCall call, const juce::String& what,
                          const juce::String& misuseVerb, const juce::String& argument,
                          const std::function<int (Handle&, bool)>& operation);
    int transferOut (Handle& handle, const unsigned char* data, int length, int* transferred, int transferIndex,
                     unsigned int timeoutMs, double& waitedMs);
    int transferIn (Handle& handle, unsigned char* data, int length, int* transferred, int transferIndex,
                    unsigned int timeoutMs, double& waitedMs);

    /** Follows the reply a block just made: which block made it, and whether it is late. */
    void noteReplyMade (Handle& handle, SimUnit& unit, int session, int transferIndex);

    /** Holds back the oldest unread reply, and the one after it when the fault says so. */
    void delayReplies (Handle& handle, SimUnit& unit, int session, const UsbFault& fault, unsigned int timeoutMs);

    /** Drops what is known of replies that were collected, lost or left behind in an old session. Call locked. */
    static void forgetCollectedReplies (Slot& slot, const SimUnit::ReplyQueue& queue, int session);

    /** Takes the unit's oldest reply unless it is still on its way past the time-out. */
    int collectReply (Handle& handle, SimUnit& unit, int session, unsigned int timeoutMs, double& waitedMs,
                      std::optional<uint32_t>& delivered, TranscriptEntry& entry);

    /** A transfer that waited out its whole time-out; returns the time waited. */
    double waitOnBus (unsigned int timeoutMs);

    SimFaults& faults;
    SimTranscript& transcript;

    mutable std::mutex lock;
    SimLatency latency;
    SimWireClock wireClock;      // transfer latency and real time-outs, to absolute deadlines
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Handle>> handles;
    std::map<libusb_device**, std::vector<libusb_device*>> lists;
    std::map<UsbCall, int> callCounts;
    std::map<int, int> commandCounts;
    int transferCount = 0;
    double busTimeMs = 0;
    int initBalance = 0;

    JUCE_DECLARE_NON_COPYABLE (SimUsbHost)
};

} // namespace QuenrowSim
