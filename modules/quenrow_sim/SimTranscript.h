#pragma once

#include "SimUnit.h"
#include <juce_core/juce_core.h>
#include <mutex>
#include <vector>

namespace QuenrowSim
{

/** One exchange or event in a simulated world. */
struct TranscriptEntry
{
    enum class Kind
    {
        usbOut,           // a bulk OUT: `words` as sent (before a flipBit fault), `commandCode` from word 0
        usbIn,            // a bulk IN: `words` holds the word delivered (empty if none), `commandCode` of the block it answers
        usbCall,          // list / descriptor / open / claim / configure / release / close / init / exit: `text`, `result`
        sysExToDevice,    // `bytes` as sent by the host, F0..F7
        sysExFromDevice,  // `bytes` as the unit sent them (`result` = how many open inputs' platform callbacks got it; a closed gate still drops it)
        midiToDevice,     // a non-SysEx MIDI message sent to a unit
        midiFromDevice,   // a non-SysEx MIDI message delivered (clock and notes)
        stateChange,      // `from` -> `to`
        fault,            // a fault fired: `text` says which
        misuse            // the host used the seam wrongly (closed handle, unclaimed interface, ...): `text`
    };

    Kind kind = Kind::usbOut;
    int unitIndex = -1;       // -1: no unit (an unrelated device or port)
    int transferIndex = -1;   // bulk transfers: the host's transfer index
    int commandCode = -1;     // bulk transfers: bits 8-15 of the command word
    int result = 0;           // libusb return code for USB entries
    bool reachedUnit = false; // usbOut: the unit got the block (a short or failed transfer loses it)
    std::vector<uint32_t> words;
    std::vector<uint8_t> bytes;
    UnitState from = UnitState::unplugged, to = UnitState::unplugged;
    juce::String text;
    double timeMs = 0;        // juce::Time::getMillisecondCounterHiRes()

    juce::String toString() const;
};

/**
    Everything that crossed the simulated wires, in order. Thread-safe; the queries work on
    a snapshot. Indices are positions in getEntries().
*/
class SimTranscript
{
public:
    SimTranscript() = default;

    void add (TranscriptEntry entry);
    void clear();

    std::vector<TranscriptEntry> getEntries() const;
    int size() const;

    /** Bulk OUT blocks carrying this command code that reached the unit (all attempts when `includeFailed`). */
    int countUsbCommands (int commandCode, bool includeFailed = false) const;

    /** Position of the first / last bulk OUT with this code that reached the unit, or -1. */
    int indexOfFirstUsbCommand (int commandCode) const;
    int indexOfLastUsbCommand (int commandCode) const;

    /** Codes of every bulk OUT that reached the unit, in order. */
    std::vector<int> getUsbCommandCodes() const;

    /** Reply words delivered to the host for this command code, in order. */
    std::vector<uint32_t> getUsbReplies (int commandCode) const;

    /** Position of the n-th (0-based) delivered reply equal to `word` to this command code, or -1. */
    int indexOfUsbReply (int commandCode, uint32_t word, int occurrence = 0) const;

    /** SysEx messages sent to / delivered from units. */
    std::vector<std::vector<uint8_t>> getSysExToDevice() const;
    std::vector<std::vector<uint8_t>> getSysExFromDevice() const;

    int countKind (TranscriptEntry::Kind kind) const;

    /** The states a unit passed through, starting with the first change's `from`. */
    std::vector<UnitState> getStatePath (int unitIndex) const;

    /** One line per entry, for test failure output. */
    juce::String toString() const;

private:
    mutable std::mutex lock;
    std::vector<TranscriptEntry> entries;

    JUCE_DECLARE_NON_COPYABLE (SimTranscript)
};

} // namespace QuenrowSim
