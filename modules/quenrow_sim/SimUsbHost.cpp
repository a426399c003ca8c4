/*
 * Plays the part of libusb for simulated units: callers list, open, claim and transfer, and the
 * answers come from in-memory state instead of hardware. A slot is a place on the bus; listing
 * turns it into a Device for the unit's present session, opening that gives a Handle, and both are
 * handed out as disguised libusb pointers that are looked up again on each use. Bulk transfers
 * pass blocks to the unit and fetch its replies, with injected faults applied on the way. One
 * mutex guards the shared state, and a simulated bus clock decides when delayed replies arrive.
 */
#include "SimUsbHost.h"
#include <algorithm>
#include <cstring>
#include <deque>

namespace QuenrowSim
{

// One place on the bus: a unit (listed while in its bootloader) or an unrelated device.
struct SimUsbHost::Slot
{
    // Null marks a device that is not a unit: it is listed on every scan, but open refuses it. The
    // pointer is not owned, so the unit has to outlive its use through this host.
    SimUnit* unit = nullptr;
    int unitIndex = -1;
    uint16_t vendorId = 0, productId = 0;
    int descriptorError = 0;            // a broken device: reading its descriptor fails with this
    SimPlace place;                     // where its cable is, for its next enumeration
    bool configuredOnEnumeration = true;
    bool kernelDriver = false;          // a kernel driver binds to interface 0 whenever it appears

    // It is also -1 after a block too short to hold one word.
    int lastCommandCode = -1;           // of the last block sent to it
    int lastCommandOccurrence = -1;
    bool replyRulesChecked = true;      // command-reply rules fire only on the first read after a send
    std::optional<UsbFault> armedReplyFault;   // a reply fault triggered by a send, for the next read

    // Replies on their way (UsbFault::lateReply), by the unit's serial number: each leaves at
    // that bus time, and the ones behind it wait for it. Delays for replies not made yet wait
    // in line, each counted from its block's arrival. All of it belongs to one session.
    std::map<int64_t, double> replyLeavesAtMs;
    // delayReplies adds at the back and noteReplyMade takes from the front, so delays are used up
    // in the order they were asked for.
    std::deque<double> upcomingDelaysMs;
    int repliesSession = 0;

    // The block (transfer index) that made each unread reply, so that the transcript can say
    // when a read gets the reply to an earlier block than the last one sent.
    std::map<int64_t, int> replyMadeBy;
    // collectReply compares this with replyMadeBy to spot a reply that belongs to an earlier
    // block.
    int lastBlockTransfer = -1;
};

// One enumeration of a slot: a unit gets a new one every time it re-enters its bootloader.
struct SimUsbHost::Device
{
    // An index into slots. It stays valid because slots are appended and not removed or reordered
    // here.
    int slotIndex = 0;
    // The unit's session number when it was listed, or 0 for a device without a unit. Once the
    // unit moves on to another session, this Device stands for hardware that has gone.
    int session = 0;
    SimPlace place;                     // where this enumeration happened
    int activeConfiguration = 0;        // 0: unconfigured, so interface 0 does not exist
    bool kernelDriverBound = false;     // interface 0 held by a kernel driver
    bool haltedOut = false, haltedIn = false;   // endpoint halt is the device's own state: it outlives handles
};

// Its address is what the caller holds as a libusb_device_handle. A closed handle stays in the
// list with open false, so that later use of it can be recognised and logged as misuse.
struct SimUsbHost::Handle
{
    // Set by open and not owned. Devices are kept after their session ends, so this can still be
    // followed on a handle that outlived the unit's session.
    Device* device = nullptr;
    bool open = true;
    bool claimed = false;
    bool autoDetach = false;
};

namespace
{
    juce::String describe (const UsbFault& f)
    {
        // There is no default case, so that a compiler can warn when a new kind is added; the "?"
        // below is for values outside the enum.
        switch (f.kind)
        {
            case UsbFault::Kind::timeout:       return "time-out";
            case UsbFault::Kind::disconnect:    return "disconnect";
            case UsbFault::Kind::powerLoss:     return "power loss";
            case UsbFault::Kind::shortTransfer: return "short transfer of " + juce::String (f.value) + " bytes";
            case UsbFault::Kind::wrongReply:    return "wrong reply 0x" + juce::String::toHexString ((juce::int64) f.value);
            case UsbFault::Kind::flipBit:       return "flipped bit " + juce::String (f.bit) + " of word " + juce::String (f.value);
            case UsbFault::Kind::libusbError:   return "libusb error " + juce::String (f.value);
            case UsbFault::Kind::lateReply:
                // A value of 0 has no fixed delay to name. With value 30 and nextValue 50 this
                // gives "reply 30 ms late, the next 50 ms"; with both at 0 it gives "late reply".
                return (f.value > 0 ? "reply " + juce::String (f.value) + " ms late" : juce::String ("late reply"))
                         + (f.nextValue > 0 ? ", the next " + juce::String (f.nextValue) + " ms" : juce::String());
            case UsbFault::Kind::stall:         return "stall";
            case UsbFault::Kind::doneAtTimeout: return "time-out with the transfer done";
            case UsbFault::Kind::silence:       return "the unit falls silent";
        }

        return "?";
    }
}

//==============================================================================
SimUsbHost::SimUsbHost (SimFaults& f, SimTranscript& t)
    : faults (f), transcript (t)
{
}

// Defined here because Slot, Device and Handle are complete types only in this file, and
// destroying the lists of them needs that.
SimUsbHost::~SimUsbHost() = default;

void SimUsbHost::attachUnit (SimUnit& unit, int unitIndex, SimPlace place)
{
    std::lock_guard<std::mutex> l (lock);
    auto slot = std::make_unique<Slot>();
    slot->unit = &unit;
    slot->unitIndex = unitIndex;
    // These two ids are what getDeviceDescriptor later reports, and so what a scan for the
    // bootloader can match on.
    slot->vendorId = Wire::bootloaderVendorId;
    slot->productId = Wire::bootloaderProductId;
    slot->place = std::move (place);
    slots.push_back (std::move (slot));
}

void SimUsbHost::addUnrelatedDevice (uint16_t vendorId, uint16_t productId, std::optional<SimPlace> place)
{
    std::lock_guard<std::mutex> l (lock);
    auto slot = std::make_unique<Slot>();
    slot->vendorId = vendorId;
    slot->productId = productId;
    // Without a given place it goes on bus 2, at one port past the number of slots that have no
    // unit. With two such slots already there, the new one gets port 3. Unreadable devices count
    // too, as they have no unit either.
    slot->place = place.value_or (SimPlace::at (2, { (int) std::count_if (slots.begin(), slots.end(), [] (auto& s) { return s->unit == nullptr; }) + 1 }));
    slots.push_back (std::move (slot));
}

void SimUsbHost::addUnreadableDevice (int libusbErrorCode)
{
    std::lock_guard<std::mutex> l (lock);
    auto slot = std::make_unique<Slot>();
    slot->descriptorError = libusbErrorCode;
    // The port follows from the number of all slots, so no two unreadable devices share one: added
    // as the third slot, it gets port 3 on bus 3.
    slot->place = SimPlace::at (3, { (int) slots.size() + 1 });
    slots.push_back (std::move (slot));
}

void SimUsbHost::setPlace (int unitIndex, SimPlace place)
{
    std::lock_guard<std::mutex> l (lock);

    // A Device copies the place when it is created, so one that is already enumerated keeps
    // reporting its old bus and ports.
    if (auto* slot = slotForUnit (unitIndex))
        slot->place = std::move (place);
}

void SimUsbHost::setKernelDriver (int unitIndex, bool bound)
{
    std::lock_guard<std::mutex> l (lock);

    // The slot keeps the setting for later enumerations, and for the moments when an interface is
    // given back or a configuration is set.
    if (auto* slot = slotForUnit (unitIndex))
        slot->kernelDriver = bound;

    // The present enumeration follows at once, but only where a driver could bind or let go:
    // interface 0 must exist and no open handle may have claimed it.
    if (auto* d = currentDeviceFor (unitIndex); d != nullptr && d->activeConfiguration != 0 && ! interfaceClaimedByAnyHandle (*d))
        d->kernelDriverBound = bound;
}

void SimUsbHost::setConfiguredOnEnumeration (int unitIndex, bool configured)
{
    std::lock_guard<std::mutex> l (lock);

    if (auto* slot = slotForUnit (unitIndex))
        slot->configuredOnEnumeration = configured;

    // A claimed interface pins the configuration, so with a claim in place the change waits for
    // the next enumeration.
    if (auto* d = currentDeviceFor (unitIndex); d != nullptr && ! interfaceClaimedByAnyHandle (*d))
    {
        d->activeConfiguration = configured ? Wire::bootloaderConfiguration : 0;
        // Without a configuration there is no interface 0 for a driver to hold, so both values
        // have to change together.
        d->kernelDriverBound = configured && slots[(size_t) d->slotIndex]->kernelDriver;
    }
}

bool SimUsbHost::isKernelDriverBound (int unitIndex) const
{
    std::lock_guard<std::mutex> l (lock);
    auto* d = currentDeviceFor (unitIndex);
    // False as well when the unit's present session has not been listed yet, because no Device
    // exists for it.
    return d != nullptr && d->kernelDriverBound;
}

int SimUsbHost::getActiveConfiguration (int unitIndex) const
{
    std::lock_guard<std::mutex> l (lock);
    auto* d = currentDeviceFor (unitIndex);
    // -1 means that no Device exists for the unit's present session; 0 means that there is one and
    // it is unconfigured. A Device is made by listing, not by attaching the unit.
    return d != nullptr ? d->activeConfiguration : -1;
}

void SimUsbHost::setLatency (const SimLatency& newLatency)
{
    std::lock_guard<std::mutex> l (lock);
    latency = newLatency;
}

//==============================================================================
int SimUsbHost::getTransferCount() const           { std::lock_guard<std::mutex> l (lock); return transferCount; }
// Counts successful init calls less exit calls. It goes below zero when exit is called too often,
// which keeps that mistake visible.
int SimUsbHost::getInitBalance() const             { std::lock_guard<std::mutex> l (lock); return initBalance; }
// Each list stays here until freeDeviceList removes it, so anything above zero is a list the
// caller has not given back.
int SimUsbHost::getOutstandingListCount() const    { std::lock_guard<std::mutex> l (lock); return (int) lists.size(); }

int SimUsbHost::getCallCount (UsbCall call) const
{
    std::lock_guard<std::mutex> l (lock);
    auto it = callCounts.find (call);
    return it != callCounts.end() ? it->second : 0;
}

int SimUsbHost::getOpenHandleCount() const
{
    std::lock_guard<std::mutex> l (lock);
    return (int) std::count_if (handles.begin(), handles.end(), [] (auto& h) { return h->open; });
}

int SimUsbHost::getClaimedInterfaceCount() const
{
    std::lock_guard<std::mutex> l (lock);
    return (int) std::count_if (handles.begin(), handles.end(), [] (auto& h) { return h->open && h->claimed; });
}

//==============================================================================
SimUsbHost::Device* SimUsbHost::deviceFor (libusb_device* device) const
{
    // The caller's pointer is only compared, not followed, so a stale or foreign one ends in
    // nullptr instead of a bad read.
    for (auto& d : devices)
        if (reinterpret_cast<libusb_device*> (d.get()) == device)
            return d.get();

    return nullptr;
}

SimUsbHost::Handle* SimUsbHost::handleFor (libusb_device_handle* handle) const
{
    // Closed handles are found too, so callers have to check open themselves.
    for (auto& h : handles)
        if (reinterpret_cast<libusb_device_handle*> (h.get()) == handle)
            return h.get();

    return nullptr;
}

SimUsbHost::Device& SimUsbHost::deviceObjectFor (int slotIndex, int session)
{
    // The same slot and session give the same object, so repeated listings hand out equal pointers
    // and the configuration, driver and halt state carry over between them.
    for (auto& d : devices)
        if (d->slotIndex == slotIndex && d->session == session)
            return *d;

    // A new enumeration: usbcore picks the one configuration of a vendor-specific device
    // (unless it draws more than the port offers), then binds whatever driver matches.
    auto& slot = *slots[(size_t) slotIndex];
    // Each Device is allocated on its own, so growing the list does not move those whose addresses
    // callers already hold.
    devices.push_back (std::make_unique<Device>());
    auto& d = *devices.back();
    d.slotIndex = slotIndex;
    d.session = session;
    // A copy, so that setPlace cannot move a device that is already enumerated.
    d.place = slot.place;
    d.activeConfiguration = slot.configuredOnEnumeration ? Wire::bootloaderConfiguration : 0;
    d.kernelDriverBound = slot.kernelDriver && d.activeConfiguration != 0;
    return d;
}

SimUsbHost::Slot* SimUsbHost::slotForUnit (int unitIndex) const
{
    for (auto& slot : slots)
        if (slot->unit != nullptr && slot->unitIndex == unitIndex)
            return slot.get();

    return nullptr;
}

SimUsbHost::Device* SimUsbHost::currentDeviceFor (int unitIndex) const
{
    // Devices of earlier sessions stay in the list, so the session has to match as well as the
    // slot. Without that check a setter could change an enumeration that is over.
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i]->unit != nullptr && slots[i]->unitIndex == unitIndex)
            for (auto& d : devices)
                if (d->slotIndex == (int) i && d->session == slots[i]->unit->getSession())
                    return d.get();

    return nullptr;
}

bool SimUsbHost::interfaceClaimedByAnyHandle (const Device& device) const
{
    // Compares the Device itself and not its slot, so a claim left on a handle from an earlier
    // session does not block the new enumeration.
    return std::any_of (handles.begin(), handles.end(), [&] (auto& h) { return h->open && h->claimed && h->device == &device; });
}

void SimUsbHost::logCall (const juce::String& what, int result, int unitIndex)
{
    // An index of -1 stands for a call that belongs to no unit. The helpers from deviceFor down to
    // recordCall do not take the lock; their callers hold it, and taking it again would lock up,
    // as std::mutex is not recursive.
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::usbCall;
    e.unitIndex = unitIndex;
    e.result = result;
    e.text = what;
    transcript.add (std::move (e));
}

void SimUsbHost::logMisuse (const juce::String& what, int unitIndex)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::misuse;
    e.unitIndex = unitIndex;
    e.text = what;
    transcript.add (std::move (e));
}

// Counts the call and returns an injected failure code, or 0.
int SimUsbHost::recordCall (UsbCall call, const juce::String& what, int unitIndex)
{
    // Counted before any failure is injected, so getCallCount includes the calls that fail.
    ++callCounts[call];

    if (auto code = faults.takeUsbCallFailure (call))
    {
        TranscriptEntry e;
        e.kind = TranscriptEntry::Kind::fault;
        e.unitIndex = unitIndex;
        e.result = *code;
        e.text = what + " fails";
        transcript.add (std::move (e));
        return *code;
    }

    return 0;
}

//==============================================================================
int SimUsbHost::init()
{
    std::lock_guard<std::mutex> l (lock);
    auto result = recordCall (UsbCall::init, "init", -1);

    // An injected failure leaves the balance alone, so a caller must not pair a failed init with
    // an exit.
    if (result == 0)
        ++initBalance;

    logCall ("init", result, -1);
    return result;
}

void SimUsbHost::exit()
{
    std::lock_guard<std::mutex> l (lock);

    if (initBalance <= 0)
        logMisuse ("exit without init", -1);

    // Lowered even after misuse, so the balance shows how many exits were too many.
    --initBalance;
    logCall ("exit", 0, -1);
}

ssize_t SimUsbHost::getDeviceList (libusb_device*** list)
{
    std::lock_guard<std::mutex> l (lock);

    if (auto failure = recordCall (UsbCall::getDeviceList, "get device list", -1))
    {
        logCall ("get device list", failure, -1);
        return failure;
    }

    std::vector<libusb_device*> found;

    for (size_t i = 0; i < slots.size(); ++i)
    {
        auto& slot = *slots[i];

        if (slot.unit == nullptr)
        {
            found.push_back (reinterpret_cast<libusb_device*> (&deviceObjectFor ((int) i, 0)));
        }
        else
        {
            // Read once and used for both the check and the Device, so the two cannot speak of
            // different sessions. The unit is called with the lock held here, so it must not call
            // back into this host.
            const auto session = slot.unit->getSession();

            // A unit outside its bootloader is left out of the list altogether, as if it had
            // dropped off the bus.
            if (slot.unit->isInSession (session, UnitState::bootloader))
                found.push_back (reinterpret_cast<libusb_device*> (&deviceObjectFor ((int) i, session)));
        }
    }

    // Taken before the closing null goes in: two devices give an array of three pointers and a
    // return value of 2.
    const auto count = (ssize_t) found.size();
    found.push_back (nullptr);

    auto stored = std::move (found);
    // Moving a vector hands over its buffer, so this address stays good once the vector is in the
    // map. It serves both as the caller's list and as the key to free it by; a copy would break
    // that.
    auto* key = stored.data();
    lists[key] = std::move (stored);
    *list = key;

    logCall ("get device list: " + juce::String ((int) count) + " devices", 0, -1);
    return count;
}

void SimUsbHost::freeDeviceList (libusb_device** list, int)
{
    std::lock_guard<std::mutex> l (lock);

    // A null list is accepted silently, as in libusb.
    if (list == nullptr)
        return;

    // Freeing drops only the array. The Devices stay, so their pointers remain usable, and the
    // unnamed unref argument has no effect. A second free of the same list finds no key and is
    // logged as misuse.
    if (lists.erase (list) == 0)
        logMisuse ("free of an unknown device list", -1);
}

int SimUsbHost::getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor)
{
    std::lock_guard<std::mutex> l (lock);
    auto* d = deviceFor (device);
    const auto unitIndex = d != nullptr ? slots[(size_t) d->slotIndex]->unitIndex : -1;

    // An injected failure comes before the arguments are checked, so it is returned even for an
    // unknown device.
    if (auto failure = recordCall (UsbCall::getDeviceDescriptor, "get device descriptor", unitIndex))
    {
        logCall ("get device descriptor", failure, unitIndex);
        return failure;
    }

    if (d == nullptr || descriptor == nullptr)
    {
        logMisuse ("descriptor of an unknown device", -1);
        return LIBUSB_ERROR_INVALID_PARAM;
    }

    // libusb keeps descriptors of listed devices, so this works even after the device went away.
    auto& slot = *slots[(size_t) d->slotIndex];

    // A broken device fails this way each time, and the caller's descriptor is left untouched.
    if (slot.descriptorError != 0)
    {
        logCall ("get device descriptor", slot.descriptorError, unitIndex);
        return slot.descriptorError;
    }
    // Clears the fields that are not set below, so the caller does not read leftovers; the string
    // indexes come out as 0.
    std::memset (descriptor, 0, sizeof (*descriptor));
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    // A unit declares itself vendor-specific, while any other device leaves its class to its
    // interfaces.
    descriptor->bDeviceClass = slot.unit != nullptr ? LIBUSB_CLASS_VENDOR_SPEC : LIBUSB_CLASS_PER_INTERFACE;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = slot.vendorId;
    descriptor->idProduct = slot.productId;
    descriptor->bcdDevice = 0x0100;
    descriptor->bNumConfigurations = 1;
    return 0;
}

// Like libusb, from what it learnt when it listed the device: no call to the device, nothing logged.
uint8_t SimUsbHost::getBusNumber (libusb_device* device)
{
    std::lock_guard<std::mutex> l (lock);
    auto* d = deviceFor (device);

    if (d == nullptr)
    {
        logMisuse ("bus number of an unknown device", -1);
        return 0;
    }

    return (uint8_t) d->place.bus;
}

int SimUsbHost::getPortNumbers (libusb_device* device, uint8_t* portNumbers, int portNumbersLength)
{
    std::lock_guard<std::mutex> l (lock);
    auto* d = deviceFor (device);

    if (d == nullptr || portNumbers == nullptr)
    {
        logMisuse ("port numbers of an unknown device", -1);
        return LIBUSB_ERROR_INVALID_PARAM;
    }

    if (portNumbersLength <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;

    // Checked before anything is written, so a short buffer stays as it was. For ports 1 and 4, a
    // buffer of one entry gets OVERFLOW, and one of two or more gets both numbers and a return
    // value of 2.
    if ((int) d->place.ports.size() > portNumbersLength)
        return LIBUSB_ERROR_OVERFLOW;

    for (size_t i = 0; i < d->place.ports.size(); ++i)
        portNumbers[i] = (uint8_t) d->place.ports[i];

    return (int) d->place.ports.size();
}

int SimUsbHost::open (libusb_device* device, libusb_device_handle** handle)
{
    std::lock_guard<std::mutex> l (lock);
    auto* d = deviceFor (device);
    const auto unitIndex = d != nullptr ? slots[(size_t) d->slotIndex]->unitIndex : -1;

    auto result = recordCall (UsbCall::open, "open", unitIndex);

    if (result == 0)
    {
        // The caller's handle variable is written only on success, so on any failure it keeps its
        // old value.
        if (d == nullptr || handle == nullptr)
        {
            logMisuse ("open of an unknown device", -1);
            result = LIBUSB_ERROR_INVALID_PARAM;
        }
        else if (auto* unit = slots[(size_t) d->slotIndex]->unit; unit == nullptr)
        {
            // Refusing here means that every Handle belongs to a slot with a unit.
            // callOnOpenHandle and both transfer directions rely on that and use the unit pointer
            // unchecked.
            result = LIBUSB_ERROR_ACCESS;
        }
        else if (! unit->isInSession (d->session, UnitState::bootloader))
        {
            // Covers a pointer from an old listing: the unit may be back in its bootloader, but in
            // a new session, and has to be listed again.
            result = LIBUSB_ERROR_NO_DEVICE;
        }
        else
        {
            handles.push_back (std::make_unique<Handle>());
            handles.back()->device = d;
            *handle = reinterpret_cast<libusb_device_handle*> (handles.back().get());
        }
    }

    logCall ("open", result, unitIndex);
    return result;
}

void SimUsbHost::close (libusb_device_handle* handle)
{
    std::lock_guard<std::mutex> l (lock);

    // Null is ignored and leaves no trace in the transcript.
    if (handle == nullptr)
        return;

    auto* h = handleFor (handle);

    if (h == nullptr || ! h->open)
    {
        logMisuse ("close of a handle that is not open", -1);
        return;
    }

    // Only marked as closed and kept in the list, which is how a second close or a late transfer
    // is told from a valid one. The claim goes with it, so another handle can claim the interface;
    // a detached kernel driver is not bound again here, unlike in releaseInterface.
    h->open = false;
    h->claimed = false;
    logCall ("close", 0, slots[(size_t) h->device->slotIndex]->unitIndex);
}

int SimUsbHost::claimInterface (libusb_device_handle* handle, int interfaceNumber)
{
    return callOnOpenHandle (handle, UsbCall::claimInterface, "claim interface", "claim",
                             juce::String (interfaceNumber), [&] (Handle& h, bool inBootloader)
    {
        if (! inBootloader)
            return (int) LIBUSB_ERROR_NO_DEVICE;

        // Interfaces exist only in a configuration.
        if (interfaceNumber != Wire::bootloaderInterface || h.device->activeConfiguration == 0)
            return (int) LIBUSB_ERROR_NOT_FOUND;

        // Claiming twice through the same handle succeeds. This has to come before the next test,
        // which would find the handle's own claim and report BUSY.
        if (h.claimed)
            return 0;

        if (interfaceClaimedByAnyHandle (*h.device))
            return (int) LIBUSB_ERROR_BUSY;

        // A bound driver holds the interface like another program would. With auto-detach on it
        // gives way, and releaseInterface can bind it again.
        if (h.device->kernelDriverBound)
        {
            if (! h.autoDetach)
                return (int) LIBUSB_ERROR_BUSY;

            h.device->kernelDriverBound = false;
        }

        h.claimed = true;
        return 0;
    });
}

int SimUsbHost::releaseInterface (libusb_device_handle* handle, int interfaceNumber)
{
    return callOnOpenHandle (handle, UsbCall::releaseInterface, "release interface", "release",
                             juce::String (interfaceNumber), [&] (Handle& h, bool inBootloader)
    {
        if (interfaceNumber != Wire::bootloaderInterface || ! h.claimed)
            return (int) LIBUSB_ERROR_NOT_FOUND;

        // Dropped before the check that the device is still there, so a handle whose unit has gone
        // does not stay claimed, although the caller gets NO_DEVICE.
        h.claimed = false;

        if (! inBootloader)
            return (int) LIBUSB_ERROR_NO_DEVICE;

        // With auto-detach on, libusb gives the interface back to the kernel driver.
        if (h.autoDetach && slots[(size_t) h.device->slotIndex]->kernelDriver)
            h.device->kernelDriverBound = true;

        return 0;
    });
}

int SimUsbHost::setConfiguration (libusb_device_handle* handle, int configuration)
{
    return callOnOpenHandle (handle, UsbCall::setConfiguration, "set configuration", "set configuration",
                             juce::String (configuration), [&] (Handle& h, bool inBootloader)
    {
        if (! inBootloader)
            return (int) LIBUSB_ERROR_NO_DEVICE;

        // The order of the checks below matters: a claim or a bound driver gives BUSY even for a
        // configuration number that does not exist.
        auto& device = *h.device;

        // usbfs refuses to touch the configuration while any interface is claimed, by any
        // program or kernel driver ("usbfs: interface 0 claimed by ... while ... sets config").
        if (device.activeConfiguration != 0)
        {
            if (interfaceClaimedByAnyHandle (device))
            {
                logMisuse ("set configuration " + juce::String (configuration) + " while interface 0 is claimed", slots[(size_t) device.slotIndex]->unitIndex);
                return (int) LIBUSB_ERROR_BUSY;
            }

            if (device.kernelDriverBound)
                return (int) LIBUSB_ERROR_BUSY;
        }

        // -1 asks for no configuration and is stored as 0, the value getConfiguration then
        // reports.
        if (configuration != Wire::bootloaderConfiguration && configuration != -1)
            return (int) LIBUSB_ERROR_NOT_FOUND;

        // Setting the active configuration again is a reset of it; a new one gets its drivers probed.
        device.activeConfiguration = configuration == -1 ? 0 : configuration;
        // Worked out again from the slot's setting, so a driver that had been detached is back
        // after this, and leaving the configuration unbinds it.
        device.kernelDriverBound = device.activeConfiguration != 0 && slots[(size_t) device.slotIndex]->kernelDriver;
        return 0;
    });
}

int SimUsbHost::getConfiguration (libusb_device_handle* handle, int* configuration)
{
    return callOnOpenHandle (handle, UsbCall::getConfiguration, "get configuration", "get configuration",
                             {}, [&] (Handle& h, bool inBootloader)
    {
        if (! inBootloader)
            return (int) LIBUSB_ERROR_NO_DEVICE;

        // Checked after the session, so a device that has gone is reported as NO_DEVICE even when
        // the pointer is null.
        if (configuration == nullptr)
            return (int) LIBUSB_ERROR_INVALID_PARAM;

        *configuration = h.device->activeConfiguration;
        return 0;
    });
}

int SimUsbHost::setAutoDetachKernelDriver (libusb_device_handle* handle, int enable)
{
    // Only a flag on the handle, as in libusb: it works on a device that has gone too.
    return callOnOpenHandle (handle, UsbCall::setAutoDetachKernelDriver, "set auto detach kernel driver",
                             "set auto detach kernel driver", juce::String (enable), [&] (Handle& h, bool)
    {
        // Nothing is detached yet; claimInterface and releaseInterface read the flag when they
        // run.
        h.autoDetach = enable != 0;
        return 0;
    });
}

// The common frame of the control calls: it counts the call, lets a failure be injected, checks
// the handle, runs the operation and logs the result. The operation is skipped if an earlier step
// failed. It runs with the lock held, so it must not call anything that takes the lock again, such
// as waitOnBus or the public getters.
int SimUsbHost::callOnOpenHandle (libusb_device_handle* handle, UsbCall call, const juce::String& what,
                                  const juce::String& misuseVerb, const juce::String& argument,
                                  const std::function<int (Handle&, bool)>& operation)
{
    std::lock_guard<std::mutex> l (lock);
    auto* h = handleFor (handle);
    const auto unitIndex = h != nullptr ? slots[(size_t) h->device->slotIndex]->unitIndex : -1;

    auto result = recordCall (call, what, unitIndex);

    if (result == 0)
    {
        if (h == nullptr || ! h->open)
        {
            logMisuse (misuseVerb + " on a handle that is not open", unitIndex);
            result = LIBUSB_ERROR_INVALID_PARAM;
        }
        else
        {
            // Passed on as a flag and not turned into an error here, because each call treats a
            // missing device differently: release still drops the claim, and auto-detach ignores
            // it.
            const bool inBootloader = slots[(size_t) h->device->slotIndex]->unit->isInSession (h->device->session, UnitState::bootloader);
            result = operation (*h, inBootloader);
        }
    }

    // With an argument the line reads like "claim interface 0"; without one it is just the call's
    // name.
    logCall (argument.isEmpty() ? what : what + " " + argument, result, unitIndex);
    return result;
}

const char* SimUsbHost::errorText (int code)
{
    return libusb_strerror (code);
}

//==============================================================================
int SimUsbHost::clearHalt (libusb_device_handle* handle, unsigned char endpoint)
{
    return callOnOpenHandle (handle, UsbCall::clearHalt, "clear halt", "clear halt",
                             "0x" + juce::String::toHexString ((int) endpoint).paddedLeft ('0', 2), [&] (Handle& h, bool inBootloader)
    {
        if (! inBootloader)
            return (int) LIBUSB_ERROR_NO_DEVICE;

        if (endpoint != Wire::endpointOut && endpoint != Wire::endpointIn)
            return (int) LIBUSB_ERROR_NOT_FOUND;

        // usbfs claims the interface itself then, with a warning in the kernel log.
        if (! h.claimed)
            logMisuse ("clear halt without claiming interface 0", slots[(size_t) h.device->slotIndex]->unitIndex);

        // A CLEAR_FEATURE(ENDPOINT_HALT) request; it does not matter whether the endpoint was halted.
        (endpoint == Wire::endpointIn ? h.device->haltedIn : h.device->haltedOut) = false;
        return 0;
    });
}

double SimUsbHost::getBusTimeMs() const
{
    std::lock_guard<std::mutex> l (lock);
    return busTimeMs;
}

//==============================================================================
int SimUsbHost::bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                              int length, int* transferred, unsigned int timeoutMs)
{
    // Stays 0 unless a transfer function sets it, so a refused transfer reports no bytes.
    int moved = 0;
    int result = 0;
    int transferIndex = 0;
    Handle* h = nullptr;
    int delayMs = 0;
    bool realTimeouts = false;

    {
        std::lock_guard<std::mutex> l (lock);
        // Numbers every attempt from 0, refused ones included. Fault lookups by transfer index and
        // the transcript both use this number.
        transferIndex = transferCount++;
        delayMs = latency.usbTransferMs;
        realTimeouts = latency.usbRealTimeouts;
        // The bus clock moves on before the transfer runs, so the reply times worked out below
        // count from after this latency.
        busTimeMs += delayMs;
        // Used after the lock is released, which works because handles are not removed from the
        // list.
        h = handleFor (handle);

        if (h == nullptr || ! h->open)
        {
            logMisuse ("bulk transfer on a handle that is not open", -1);
            result = LIBUSB_ERROR_INVALID_PARAM;
        }
        else if (! h->claimed)
        {
            logMisuse ("bulk transfer without claiming interface 0", slots[(size_t) h->device->slotIndex]->unitIndex);
            result = LIBUSB_ERROR_IO;
        }
        else if (endpoint != Wire::endpointOut && endpoint != Wire::endpointIn)
        {
            result = LIBUSB_ERROR_PIPE;
        }
    }

    // The unit's work happens inside the modelled latency, as a device works while the bus waits.
    const auto deadline = delayMs > 0 ? wireClock.deadlineAfter (delayMs) : 0.0;
    // The simulated wait for a reply or a time-out, filled in by the transfer functions.
    double waitedMs = 0;

    // Runs without the lock: both functions take it themselves for short stretches and call the
    // unit in between.
    if (result == 0)
        result = endpoint == Wire::endpointOut ? transferOut (*h, data, length, &moved, transferIndex, timeoutMs, waitedMs)
                                               : transferIn (*h, data, length, &moved, transferIndex, timeoutMs, waitedMs);

    // Waits for what is left of the latency and not for all of it again, so time spent in the
    // unit's own work is not added on top.
    if (delayMs > 0)
        wireClock.waitUntil (deadline);

    // By default a time-out costs only simulated time: a read that gives up after 500 ms moves the
    // bus clock by 500 and returns without sleeping. With real time-outs on, the thread waits as
    // long too.
    if (realTimeouts && waitedMs > 0)
        wireClock.wait (waitedMs);

    if (transferred != nullptr)
        *transferred = moved;

    return result;
}

double SimUsbHost::waitOnBus (unsigned int timeoutMs)
{
    // A time-out of 0 waits for ever in libusb; here it gives up at once, as with no reply.
    std::lock_guard<std::mutex> l (lock);
    // Takes the lock itself, so a caller must not be holding it. The result is the time to put in
    // waitedMs.
    busTimeMs += timeoutMs;
    return timeoutMs;
}

int SimUsbHost::transferOut (Handle& h, const unsigned char* data, int length, int* moved, int transferIndex,
                             unsigned int timeoutMs, double& waitedMs)
{
    std::vector<uint32_t> words;

    // Words are sent low byte first: bytes 01 02 03 04 give 0x04030201. Up to three bytes left
    // over at the end are dropped, so 10 bytes give two words.
    for (int i = 0; i + 3 < length; i += 4)
        words.push_back ((uint32_t) data[i] | ((uint32_t) data[i + 1] << 8) | ((uint32_t) data[i + 2] << 16) | ((uint32_t) data[i + 3] << 24));

    // The command code is the second byte of the block, so the word 0x04030201 gives 0x02. A block
    // without a full word gives -1.
    const int code = words.empty() ? -1 : (int) ((words[0] >> 8) & 0xFFu);
    SimUnit* unit = nullptr;
    int unitIndex = -1, occurrence = -1;
    bool halted = false;
    const int session = h.device->session;

    {
        std::lock_guard<std::mutex> l (lock);
        auto& slot = *slots[(size_t) h.device->slotIndex];
        unit = slot.unit;
        unitIndex = slot.unitIndex;
        // Counts from 0 for each code, over all units together, so the first block with a code is
        // occurrence 0. Blocks that then fail count too, and a resend therefore has the next
        // number.
        occurrence = commandCounts[code]++;
        slot.lastCommandCode = code;
        slot.lastBlockTransfer = transferIndex;
        slot.lastCommandOccurrence = occurrence;
        // Opens the way for one read to be matched against the rules for this command.
        slot.replyRulesChecked = false;
        // A reply fault that no read picked up must not carry over to the reply of this new block.
        slot.armedReplyFault.reset();
        halted = h.device->haltedOut;
    }

    TranscriptEntry entry;
    entry.kind = TranscriptEntry::Kind::usbOut;
    entry.unitIndex = unitIndex;
    entry.transferIndex = transferIndex;
    entry.commandCode = code;
    entry.words = words;

    int result = 0;
    bool movedAnyway = false;

    // Comes first, because a device that has gone cannot stall. Neither this case nor a halt takes
    // a fault, so a pending rule is kept for a block that could meet it.
    if (! unit->isInSession (session, UnitState::bootloader))
    {
        result = LIBUSB_ERROR_NO_DEVICE;
    }
    else if (halted)
    {
        // A halted endpoint answers every packet with STALL until the host clears it.
        result = LIBUSB_ERROR_PIPE;
        entry.text = "halted";
    }
    else
    {
        auto fault = faults.takeUsbFault (transferIndex, true, code, occurrence);
        // A copy for the unit, so that a flipped bit changes what the unit receives while the
        // transcript keeps the words as sent.
        auto toDevice = words;
        bool deliver = true;
        *moved = length;

        if (fault.has_value())
        {
            TranscriptEntry f;
            f.kind = TranscriptEntry::Kind::fault;
            f.unitIndex = unitIndex;
            f.transferIndex = transferIndex;
            f.commandCode = code;
            f.text = describe (*fault);
            transcript.add (std::move (f));
            entry.text = describe (*fault);

            switch (fault->kind)
            {
                // The error set here keeps the block from the unit, so this is a time-out in which
                // nothing arrived.
                case UsbFault::Kind::timeout:       waitedMs = waitOnBus (timeoutMs); result = LIBUSB_ERROR_TIMEOUT; break;
                case UsbFault::Kind::disconnect:    unit->unplug(); result = LIBUSB_ERROR_NO_DEVICE; break;
                case UsbFault::Kind::powerLoss:     unit->powerCycle(); result = LIBUSB_ERROR_NO_DEVICE; break;
                case UsbFault::Kind::libusbError:   result = (int) fault->value; break;
                // Reports success with fewer bytes, so the caller has to compare the count. The
                // value is held below the full length: of 64 bytes, 100 becomes 63 and -5 becomes
                // 0. The unit does not see the block.
                case UsbFault::Kind::shortTransfer: *moved = juce::jlimit (0, juce::jmax (0, length - 1), (int) fault->value); deliver = false; break;

                case UsbFault::Kind::stall:
                {
                    std::lock_guard<std::mutex> l (lock);
                    // Remembered on the Device, so later writes are refused as well until
                    // clearHalt or a new enumeration.
                    h.device->haltedOut = true;
                    result = LIBUSB_ERROR_PIPE;
                    break;
                }

                case UsbFault::Kind::wrongReply:
                case UsbFault::Kind::lateReply:
                {
                    std::lock_guard<std::mutex> l (lock);
                    // The write itself goes through; the fault is kept for the next read, where
                    // transferIn picks it up.
                    slots[(size_t) h.device->slotIndex]->armedReplyFault = *fault;
                    break;
                }

                case UsbFault::Kind::flipBit:
                    // A word number outside the block leaves it unchanged. The bit number is cut
                    // to 0 to 31 to keep the shift defined, so bit 33 flips bit 1.
                    if (juce::isPositiveAndBelow ((int) fault->value, (int) toDevice.size()))
                        toDevice[(size_t) fault->value] ^= 1u << (fault->bit & 31);
                    break;

                case UsbFault::Kind::doneAtTimeout:
                    waitedMs = waitOnBus (timeoutMs);
                    // The result stays 0 for now, because an error here would stop the delivery
                    // below. The time-out is put in once the unit has the block.
                    movedAnyway = true;
                    break;

                case UsbFault::Kind::silence:
                    // The result stays 0 as well, so the write looks successful and the block is
                    // still passed to the unit.
                    unit->fallSilent();
                    break;
            }

            if (result != 0)
                deliver = false;
        }

        if (deliver)
        {
            // The session goes along because the unit may have left it since the check above; a
            // refused block is reported as a device that has gone.
            entry.reachedUnit = unit->receiveBlock (session, toDevice);

            if (! entry.reachedUnit)
                result = LIBUSB_ERROR_NO_DEVICE;
            else
                noteReplyMade (h, *unit, session, transferIndex);

            if (movedAnyway && entry.reachedUnit)
                result = LIBUSB_ERROR_TIMEOUT;
        }
    }

    // A failed write reports 0 bytes, except a time-out whose block reached the unit: there the
    // caller sees TIMEOUT together with the full length, and resending would deliver the block
    // twice.
    if (result != 0 && ! (movedAnyway && entry.reachedUnit))
        *moved = 0;

    entry.result = result;
    transcript.add (std::move (entry));
    return result;
}

void SimUsbHost::forgetCollectedReplies (Slot& slot, const SimUnit::ReplyQueue& queue, int session)
{
    // A new session lost every reply of the old one, and whatever was on its way with them.
    if (slot.repliesSession != session)
    {
        // Only the waiting delays are cleared here. The two maps are trimmed by serial below,
        // which needs serials that go on rising from one session to the next. The caller holds the
        // lock.
        slot.repliesSession = session;
        slot.upcomingDelaysMs.clear();
    }

    // Replies with a serial below the oldest unread one have been collected. With the oldest at 7,
    // the entries for 5 and 6 go and 7 stays.
    slot.replyLeavesAtMs.erase (slot.replyLeavesAtMs.begin(), slot.replyLeavesAtMs.lower_bound (queue.oldestSerial));
    slot.replyMadeBy.erase (slot.replyMadeBy.begin(), slot.replyMadeBy.lower_bound (queue.oldestSerial));
}

void SimUsbHost::noteReplyMade (Handle& h, SimUnit& unit, int session, int transferIndex)
{
    const auto queue = unit.getReplyQueue (session);

    // Zero means that the block left no reply to note, and a negative count that the session is
    // over.
    if (queue.count <= 0)
        return;

    // The newest unread reply: with the oldest at 5 and three waiting, it is number 7.
    const auto serial = queue.oldestSerial + queue.count - 1;
    std::lock_guard<std::mutex> l (lock);
    auto& slot = *slots[(size_t) h.device->slotIndex];
    forgetCollectedReplies (slot, queue, session);
    slot.replyMadeBy[serial] = transferIndex;

    if (! slot.upcomingDelaysMs.empty())
    {
        // Counted from the bus time at which the block arrived, and used for this one reply only.
        slot.replyLeavesAtMs[serial] = busTimeMs + slot.upcomingDelaysMs.front();
        slot.upcomingDelaysMs.pop_front();
    }
}

// Sets when replies leave, without taking any. transferIn calls collectReply straight after, and
// that decides whether this read still gets the reply.
void SimUsbHost::delayReplies (Handle& h, SimUnit& unit, int session, const UsbFault& fault, unsigned int timeoutMs)
{
    const auto queue = unit.getReplyQueue (session);

    // With no reply waiting there is nothing to hold back.
    if (queue.count <= 0)
        return;

    std::lock_guard<std::mutex> l (lock);
    auto& slot = *slots[(size_t) h.device->slotIndex];
    forgetCollectedReplies (slot, queue, session);

    // The oldest unread reply goes out `value` ms after this read started, or just after it gives up.
    const auto first = busTimeMs + (fault.value > 0 ? (double) fault.value : timeoutMs + 1.0);
    // At bus time 1000 with a 200 ms time-out, a value of 30 sets 1030, which this read can still
    // get, and a value of 0 sets 1201, just past its limit of 1200. If the reply is held already,
    // the later time wins, so a second fault cannot bring it forward.
    auto held = slot.replyLeavesAtMs.find (queue.oldestSerial);
    slot.replyLeavesAtMs[queue.oldestSerial] = held != slot.replyLeavesAtMs.end() ? juce::jmax (held->second, first) : first;

    if (fault.nextValue <= 0)
        return;

    // A second reply that already exists gets a fixed time: at bus time 1000 with nextValue 50, it
    // leaves at 1050. Otherwise the 50 ms wait in line and start when the block that makes the
    // next reply arrives.
    if (queue.count > 1)
        slot.replyLeavesAtMs[queue.oldestSerial + 1] = busTimeMs + (double) fault.nextValue;
    else
        slot.upcomingDelaysMs.push_back ((double) fault.nextValue);
}

// Waits on the bus clock for the oldest reply and takes it from the unit. The word goes to
// delivered and notes for the transcript to entry.text; on any failure both are left as they were.
int SimUsbHost::collectReply (Handle& h, SimUnit& unit, int session, unsigned int timeoutMs, double& waitedMs,
                              std::optional<uint32_t>& delivered, TranscriptEntry& entry)
{
    const auto queue = unit.getReplyQueue (session);

    // Negative stands for a session that is over, which is not the same as an empty queue.
    if (queue.count < 0)
        return LIBUSB_ERROR_NO_DEVICE;

    juce::String notes;

    {
        std::lock_guard<std::mutex> l (lock);
        auto& slot = *slots[(size_t) h.device->slotIndex];
        forgetCollectedReplies (slot, queue, session);

        // Replies leave in order: one on its way holds back every reply behind it.
        const auto leaves = slot.replyLeavesAtMs.find (queue.oldestSerial);
        const bool held = queue.count > 0 && leaves != slot.replyLeavesAtMs.end();

        // At bus time 1000 with a 200 ms time-out, a reply leaving at 1201 is missed: the clock
        // goes to 1200 and the reply stays queued for a later read. A time-out of 0 waits for a
        // held reply however late it is, but gives up at once when there is none.
        if (queue.count == 0 || (held && timeoutMs != 0 && leaves->second > busTimeMs + timeoutMs))
        {
            busTimeMs += timeoutMs;
            waitedMs = timeoutMs;
            return LIBUSB_ERROR_TIMEOUT;
        }

        if (held)
        {
            // Never negative: a reply whose time has already passed costs no wait and does not
            // turn the clock back.
            waitedMs = juce::jmax (0.0, leaves->second - busTimeMs);
            busTimeMs += waitedMs;
            notes = "late reply";
        }

        // Names the block behind the reply when it is not the last one sent, which shows in the
        // transcript that the caller is reading one reply behind.
        if (const auto maker = slot.replyMadeBy.find (queue.oldestSerial);
            maker != slot.replyMadeBy.end() && maker->second != slot.lastBlockTransfer)
            notes << (notes.isEmpty() ? "" : ", ") << "reply to #" << maker->second;
    }

    // Called without the lock, and some time after the queue was looked at. The unit may have
    // changed since, so both outcomes are checked again.
    auto c = unit.takeReply (session);

    if (c.gone)
        return LIBUSB_ERROR_NO_DEVICE;

    if (! c.hasReply)
        return LIBUSB_ERROR_TIMEOUT;

    entry.text = notes;
    delivered = c.word;
    return 0;
}

// Reads one reply word. It decides first which fault applies, then gets the word or an error, and
// at the end copies the bytes and logs the entry, so each branch only has to set result, delivered
// and, where needed, bytesToMove or movedAnyway.
int SimUsbHost::transferIn (Handle& h, unsigned char* data, int length, int* moved, int transferIndex,
                            unsigned int timeoutMs, double& waitedMs)
{
    SimUnit* unit = nullptr;
    int unitIndex = -1, code = -1, occurrence = -1;
    bool checkReplyRules = false;
    bool halted = false;
    std::optional<UsbFault> armedReplyFault;
    const int session = h.device->session;

    {
        std::lock_guard<std::mutex> l (lock);
        auto& slot = *slots[(size_t) h.device->slotIndex];
        unit = slot.unit;
        unitIndex = slot.unitIndex;
        code = slot.lastCommandCode;
        occurrence = slot.lastCommandOccurrence;
        halted = h.device->haltedIn;
        // Reading and setting the flag in one step under the lock lets one read use the command's
        // rules, even if that read then fails.
        checkReplyRules = ! std::exchange (slot.replyRulesChecked, true);
        armedReplyFault = std::exchange (slot.armedReplyFault, std::nullopt);
    }

    TranscriptEntry entry;
    entry.kind = TranscriptEntry::Kind::usbIn;
    entry.unitIndex = unitIndex;
    entry.transferIndex = transferIndex;
    entry.commandCode = code;

    std::optional<UsbFault> fault;

    if (! halted)
    {
        // Later reads pass -1 in place of the code, which keeps them from matching the command
        // again; the transfer index still counts. A fault found here wins over one armed by the
        // write.
        fault = faults.takeUsbFault (transferIndex, false, checkReplyRules ? code : -1, occurrence);

        if (! fault.has_value())
            fault = armedReplyFault;
    }

    int result = 0;
    std::optional<uint32_t> delivered;
    // A reply is one 32-bit word; only a short transfer lowers this.
    int bytesToMove = 4;
    bool movedAnyway = false;

    if (! unit->isInSession (session, UnitState::bootloader))
    {
        result = LIBUSB_ERROR_NO_DEVICE;
        fault.reset();
    }
    else if (halted)
    {
        result = LIBUSB_ERROR_PIPE;
        entry.text = "halted";
    }
    else if (fault.has_value())
    {
        TranscriptEntry f;
        f.kind = TranscriptEntry::Kind::fault;
        f.unitIndex = unitIndex;
        f.transferIndex = transferIndex;
        f.commandCode = code;
        f.text = describe (*fault);
        transcript.add (std::move (f));
        entry.text = describe (*fault);

        switch (fault->kind)
        {
            case UsbFault::Kind::timeout:
                // Unlike lateReply, which leaves the reply queued for a later read, this fault has
                // the unit drop it.
                unit->dropReply (session);
                waitedMs = waitOnBus (timeoutMs);
                result = LIBUSB_ERROR_TIMEOUT;
                break;

            case UsbFault::Kind::disconnect:    unit->unplug(); result = LIBUSB_ERROR_NO_DEVICE; break;
            case UsbFault::Kind::powerLoss:     unit->powerCycle(); result = LIBUSB_ERROR_NO_DEVICE; break;
            case UsbFault::Kind::libusbError:   result = (int) fault->value; break;

            case UsbFault::Kind::stall:
            {
                std::lock_guard<std::mutex> l (lock);
                // Only the read side halts; writes go on working, as each direction has its own
                // flag.
                h.device->haltedIn = true;
                result = LIBUSB_ERROR_PIPE;
                break;
            }

            case UsbFault::Kind::lateReply:
            {
                delayReplies (h, *unit, session, *fault, timeoutMs);
                // Emptied so that whatever is in it afterwards came from collectReply. Otherwise
                // the description set above would be taken for a note and appear twice.
                entry.text.clear();
                result = collectReply (h, *unit, session, timeoutMs, waitedMs, delivered, entry);
                const auto notes = entry.text;
                // A 30 ms delay within the time-out reads "reply 30 ms late, in time (late
                // reply)"; if the read gives up, only the description remains.
                entry.text = describe (*fault) + (result == 0 ? ", in time" : "") + (notes.isNotEmpty() ? " (" + notes + ")" : juce::String());
                break;
            }

            case UsbFault::Kind::doneAtTimeout:
            {
                // The reply arrives as libusb cancels the read: it is in the buffer all the same.
                waitedMs = waitOnBus (timeoutMs);
                auto c = unit->takeReply (session);
                result = c.gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;

                if (c.hasReply)
                {
                    delivered = c.word;
                    // Lets the bytes be copied below although the result is a time-out, so the
                    // caller finds a count of 4 along with the error. Without a reply it stays
                    // false and nothing is moved.
                    movedAnyway = true;
                }

                break;
            }

            case UsbFault::Kind::silence:
                unit->fallSilent();
                waitedMs = waitOnBus (timeoutMs);
                // The same result as for a reply that never came, so the caller cannot tell the
                // two apart from the code alone.
                result = LIBUSB_ERROR_TIMEOUT;
                break;

            case UsbFault::Kind::shortTransfer:
            case UsbFault::Kind::wrongReply:
            case UsbFault::Kind::flipBit:
            {
                // The real reply is taken even when a wrong word replaces it, so it does not turn
                // up in the next read. The wrong word is also delivered when the unit had no reply
                // at all.
                auto c = unit->takeReply (session);

                if (c.gone)
                    result = LIBUSB_ERROR_NO_DEVICE;
                else if (fault->kind == UsbFault::Kind::wrongReply)
                    delivered = (uint32_t) fault->value;
                else if (! c.hasReply)
                {
                    // With no reply there is nothing to cut short or flip, so this becomes an
                    // ordinary time-out.
                    waitedMs = waitOnBus (timeoutMs);
                    result = LIBUSB_ERROR_TIMEOUT;
                }
                else if (fault->kind == UsbFault::Kind::flipBit)
                    delivered = c.word ^ (1u << (fault->bit & 31));
                else
                {
                    delivered = c.word;
                    // Held to 0 to 3 so that it is always short: a value of 9 moves 3 bytes. The
                    // read still counts as a success, and only the count shows the difference.
                    bytesToMove = juce::jlimit (0, 3, (int) fault->value);
                }

                break;
            }
        }
    }
    else
    {
        result = collectReply (h, *unit, session, timeoutMs, waitedMs, delivered, entry);
    }

    // The buffer has to hold a whole word, even if a short transfer would have moved less. An
    // earlier error keeps its own code.
    if (result == 0 && length < 4)
        result = LIBUSB_ERROR_OVERFLOW;

    // Covers a normal success and a time-out whose data arrived anyway; in every other case the
    // buffer and the count are left alone.
    if (length >= 4 && (result == 0 || movedAnyway) && delivered.has_value())
    {
        // Low byte first, the reverse of how transferOut builds its words: 0x04030201 becomes 01
        // 02 03 04.
        for (int i = 0; i < bytesToMove; ++i)
            data[i] = (unsigned char) ((*delivered >> (8 * i)) & 0xFFu);

        *moved = bytesToMove;

        // A partly moved word is left out of the transcript, so the words listed there are ones
        // the caller received in full.
        if (bytesToMove == 4)
            entry.words.push_back (*delivered);
    }

    entry.result = result;
    transcript.add (std::move (entry));
    return result;
}

} // namespace QuenrowSim
