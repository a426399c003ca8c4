#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace QuenrowSim
{

//==============================================================================
/** A fault on one bulk transfer of the simulated USB host. */
struct UsbFault
{
    enum class Kind
    {
        timeout,        // LIBUSB_ERROR_TIMEOUT; an OUT block is lost, an IN loses the held reply
        disconnect,     // the unit is unplugged; LIBUSB_ERROR_NO_DEVICE (plug it back with SimUnit::plugIn)
        powerLoss,      // OUT: block lost, unit reboots; IN: the command was done, unit reboots before replying. LIBUSB_ERROR_NO_DEVICE
        shortTransfer,  // returns 0 but moves only `value` bytes; an OUT block is lost, an IN consumes the reply
        wrongReply,     // the IN delivers `value` instead of the held reply (on an OUT trigger: the next IN)
        flipBit,        // OUT: flips bit `bit` of word `value` of the block (word 0 is the command word); IN: bit `bit` of the reply
        libusbError,    // returns the libusb code `value` (e.g. LIBUSB_ERROR_IO); nothing moves, a held reply stays
        lateReply,      // the reply comes `value` ms after its read started (0: just after that read gave up); a read
                        // still waiting then gets it, one that timed out before leaves it first in line for the next
                        // (on an OUT trigger: the reply to that block; a read with no reply waiting holds nothing
                        // back). With `nextValue`, the reply after it comes late too: `nextValue` ms after its block
                        // reached the unit (after the read started, if that block was already taken), and never
                        // before the first
        stall,          // the transfer's endpoint halts: LIBUSB_ERROR_PIPE, nothing moves, and so on for every
                        // transfer on it until libusb_clear_halt
        doneAtTimeout,  // the transfer completes just as libusb gives up on it: LIBUSB_ERROR_TIMEOUT after the whole
                        // time-out, yet every byte moved (an OUT block reached the unit, an IN delivers its reply)
        silence         // the unit never answers again: from this transfer on it takes blocks but neither carries them
                        // out nor answers (what it held is lost; an IN times out), until it restarts (power, replug)
    };

    Kind kind = Kind::timeout;
    int64_t value = 0;
    int bit = 0;
    int64_t nextValue = 0;

    static UsbFault timeout()                               { return { Kind::timeout, 0, 0 }; }
    static UsbFault disconnect()                            { return { Kind::disconnect, 0, 0 }; }
    static UsbFault powerLoss()                             { return { Kind::powerLoss, 0, 0 }; }
    static UsbFault shortTransfer (int bytesMoved = 2)      { return { Kind::shortTransfer, bytesMoved, 0 }; }
    static UsbFault wrongReply (uint32_t word)              { return { Kind::wrongReply, word, 0 }; }
    static UsbFault flipBit (int wordIndex = 1, int bitNumber = 0) { return { Kind::flipBit, wordIndex, bitNumber }; }
    static UsbFault libusbError (int code)                  { return { Kind::libusbError, code, 0 }; }
    static UsbFault lateReply()                             { return { Kind::lateReply, 0, 0 }; }
    static UsbFault lateReplyBy (int ms)                    { return { Kind::lateReply, ms, 0 }; }
    static UsbFault lateReplies (int firstMs, int nextMs)   { return { Kind::lateReply, firstMs, 0, nextMs }; }
    static UsbFault stall()                                 { return { Kind::stall, 0, 0 }; }
    static UsbFault doneAtTimeout()                         { return { Kind::doneAtTimeout, 0, 0 }; }
    static UsbFault silence()                               { return { Kind::silence, 0, 0 }; }
};

/**
    Which bulk transfer a UsbFault hits: by index (every bulk transfer of the host counts,
    OUT and IN alike, from 0; SimUsbHost::getTransferCount() is the next index), or by
    command code (the n-th block sent with that code, or the first read after it).
*/
struct UsbTrigger
{
    int transferIndex = -1;
    int commandCode = -1;
    int occurrence = -1;     // 0-based count of sends of that code over the host's life, failed ones included; -1 = any
    bool onReply = false;    // fire on the read that follows the send
    int times = 1;           // how often the rule fires; -1 = every time it matches

    static UsbTrigger atTransfer (int index)                          { UsbTrigger t; t.transferIndex = index; return t; }
    static UsbTrigger onSend (int code, int occurrence = 0)          { UsbTrigger t; t.commandCode = code; t.occurrence = occurrence; return t; }
    static UsbTrigger onReplyTo (int code, int occurrence = 0)       { auto t = onSend (code, occurrence); t.onReply = true; return t; }
    UsbTrigger withTimes (int n) const                                { auto t = *this; t.times = n; return t; }
};

/** The libusb calls other than bulk transfers that can be made to fail. */
enum class UsbCall
{
    init, getDeviceList, getDeviceDescriptor, open, claimInterface, getConfiguration, setConfiguration,
    releaseInterface, setAutoDetachKernelDriver, clearHalt
};

//==============================================================================
/** The SysEx requests the firmware knows, for matching faults. */
enum class SysExRequest { any, versionQuery, oldErrorDataQuery, restartToBootloader, other };

/** A fault on the device's answer to one SysEx request. Several may hit the same request. */
struct SysExFault
{
    enum class Kind
    {
        noReply,         // the unit handles the request but its reply is lost
        lateReply,       // delivered `delayMs` later than it would be
        replaceReply,    // `bytes` delivered instead (garbled); also sent when the request has no reply
        truncateReply,   // only the first `length` bytes delivered
        clockAndNotes    // MIDI clock and a note on/off delivered before and after the reply
    };

    Kind kind = Kind::noReply;
    int delayMs = 0;
    int length = 0;
    std::vector<uint8_t> bytes;

    static SysExFault noReply()                                 { SysExFault f; f.kind = Kind::noReply; return f; }
    static SysExFault lateReply (int ms)                        { SysExFault f; f.kind = Kind::lateReply; f.delayMs = ms; return f; }
    static SysExFault garbled (std::vector<uint8_t> message)    { SysExFault f; f.kind = Kind::replaceReply; f.bytes = std::move (message); return f; }
    static SysExFault truncated (int numBytes)                  { SysExFault f; f.kind = Kind::truncateReply; f.length = numBytes; return f; }
    static SysExFault clockAndNotes()                           { SysExFault f; f.kind = Kind::clockAndNotes; return f; }
};

/** Which SysEx request a SysExFault hits: by index (every SysEx sent to a unit counts, from 0) or by request kind. */
struct SysExTrigger
{
    int requestIndex = -1;
    SysExRequest request = SysExRequest::any;
    int occurrence = -1;     // 0-based count of requests of that kind; -1 = any
    int times = 1;           // -1 = every time it matches

    static SysExTrigger atRequest (int index)                               { SysExTrigger t; t.requestIndex = index; return t; }
    static SysExTrigger on (SysExRequest kind, int occurrence = 0)          { SysExTrigger t; t.request = kind; t.occurrence = occurrence; return t; }
    static SysExTrigger always (SysExRequest kind = SysExRequest::any)      { SysExTrigger t; t.request = kind; t.times = -1; return t; }
    SysExTrigger withTimes (int n) const                                    { auto t = *this; t.times = n; return t; }
};

//==============================================================================
/**
    The fault plan of a simulated world, consulted by both hosts. Rules fire in the order
    they were added; a USB transfer takes the first matching rule, a SysEx request every
    matching rule. Thread-safe.
*/
class SimFaults
{
public:
    SimFaults() = default;

    void addUsbFault (UsbTrigger trigger, UsbFault fault);

    /** The next `times` calls of that kind (from now on) fail with `libusbErrorCode`. */
    void failUsbCall (UsbCall call, int libusbErrorCode, int times = 1);

    void addSysExFault (SysExTrigger trigger, SysExFault fault);

    /** Opening the MIDI port of this name fails `times` times (-1 = always). */
    void failMidiOpen (const juce::String& portName, int times = -1);

    /** Removes every rule. */
    void clear();

    /** Rules that have not fired yet (rules with times = -1 are not counted). */
    int getNumPendingRules() const;

    //==============================================================================
    // Used by the hosts.
    std::optional<UsbFault> takeUsbFault (int transferIndex, bool isOut, int commandCode, int commandOccurrence);
    std::optional<int> takeUsbCallFailure (UsbCall call);
    std::vector<SysExFault> takeSysExFaults (int requestIndex, SysExRequest request, int occurrence);
    bool takeMidiOpenFailure (const juce::String& portName);

private:
    struct UsbRule      { UsbTrigger trigger; UsbFault fault; };
    struct CallRule     { UsbCall call; int code; int times; };
    struct SysExRule    { SysExTrigger trigger; SysExFault fault; };
    struct MidiOpenRule { juce::String name; int times; };

    mutable std::mutex lock;
    std::vector<UsbRule> usbRules;
    std::vector<CallRule> callRules;
    std::vector<SysExRule> sysExRules;
    std::vector<MidiOpenRule> midiOpenRules;

    JUCE_DECLARE_NON_COPYABLE (SimFaults)
};

} // namespace QuenrowSim
