/*
 * Keeps a time-stamped list of what passed between a host and simulated units, and answers
 * questions about its order and content. Entries come in through add(); the queries walk the list,
 * pick entries by kind, command code or unit, and return counts, copies or positions. Positions
 * count all entries, not just the matching ones, and lose their meaning after clear(). One
 * non-recursive mutex guards the list, so a method that holds it must not call another that takes
 * it.
 */
#include "SimTranscript.h"

namespace QuenrowSim
{

namespace
{
    const char* kindName (TranscriptEntry::Kind kind)
    {
        using K = TranscriptEntry::Kind;

        switch (kind)
        {
            case K::usbOut:          return "usb out";
            case K::usbIn:           return "usb in";
            case K::usbCall:         return "usb call";
            case K::sysExToDevice:   return "sysex to device";
            case K::sysExFromDevice: return "sysex from device";
            case K::midiToDevice:    return "midi to device";
            case K::midiFromDevice:  return "midi from device";
            case K::stateChange:     return "state";
            case K::fault:           return "FAULT";
            case K::misuse:          return "MISUSE";
        }

        return "?";
    }

    // A bulk OUT that was attempted but lost does not count, so queries built on this see only
    // commands the unit could act on.
    bool reachedDevice (const TranscriptEntry& e)
    {
        return e.kind == TranscriptEntry::Kind::usbOut && e.reachedUnit;
    }

    // The check for an empty word list must stay: callers read words.front() straight after this
    // test.
    bool deliveredReply (const TranscriptEntry& e)
    {
        return e.kind == TranscriptEntry::Kind::usbIn && e.result == 0 && ! e.words.empty();
    }
}

juce::String TranscriptEntry::toString() const
{
    juce::String s;
    s << kindName (kind);

    // Negative indices and codes mean "not applicable" and are left out, as is a zero result
    // further down, so a successful transfer prints no result at all.
    if (unitIndex >= 0)         s << " unit " << unitIndex;
    if (transferIndex >= 0)     s << " #" << transferIndex;
    if (commandCode >= 0)       s << " cmd 0x" << juce::String::toHexString (commandCode);

    if (kind == Kind::stateChange)
        s << " " << QuenrowSim::toString (from) << " -> " << QuenrowSim::toString (to);

    if (! words.empty())
    {
        s << " [";

        // Prints at most four words, each padded to eight digits, so 0x1F appears as 0000001f. A
        // block of nine words shows four and then "... (9 words)]".
        for (size_t i = 0; i < words.size() && i < 4; ++i)
            s << (i > 0 ? " " : "") << juce::String::toHexString ((juce::int64) words[i]).paddedLeft ('0', 8);

        s << (words.size() > 4 ? " ... (" + juce::String ((int) words.size()) + " words)]" : juce::String ("]"));
    }

    if (! bytes.empty())
        s << " " << juce::String::toHexString (bytes.data(), (int) bytes.size());

    if (result != 0)            s << " result " << result;
    if (text.isNotEmpty())      s << " " << text;

    return s;
}

//==============================================================================
void SimTranscript::add (TranscriptEntry entry)
{
    // The time is taken before the lock, so two threads adding at once may be stored in an order
    // slightly different from their times. The list position is the order the queries use.
    entry.timeMs = juce::Time::getMillisecondCounterHiRes();
    std::lock_guard<std::mutex> l (lock);
    entries.push_back (std::move (entry));
}

void SimTranscript::clear()
{
    std::lock_guard<std::mutex> l (lock);
    entries.clear();
}

std::vector<TranscriptEntry> SimTranscript::getEntries() const
{
    std::lock_guard<std::mutex> l (lock);
    return entries;
}

int SimTranscript::size() const
{
    std::lock_guard<std::mutex> l (lock);
    return (int) entries.size();
}

int SimTranscript::countUsbCommands (int commandCode, bool includeFailed) const
{
    std::lock_guard<std::mutex> l (lock);
    int n = 0;

    // With includeFailed, lost attempts count too: three sends of which one was lost give 3
    // instead of 2.
    for (auto& e : entries)
        if (e.kind == TranscriptEntry::Kind::usbOut && e.commandCode == commandCode && (includeFailed || e.reachedUnit))
            ++n;

    return n;
}

int SimTranscript::indexOfFirstUsbCommand (int commandCode) const
{
    std::lock_guard<std::mutex> l (lock);

    for (size_t i = 0; i < entries.size(); ++i)
        if (reachedDevice (entries[i]) && entries[i].commandCode == commandCode)
            return (int) i;

    return -1;
}

int SimTranscript::indexOfLastUsbCommand (int commandCode) const
{
    std::lock_guard<std::mutex> l (lock);

    // The decrement sits in the condition, so the first index tried is size - 1 and an empty list
    // falls through to -1. The index has to be signed for that test to end the loop.
    for (auto i = (int) entries.size(); --i >= 0;)
        if (reachedDevice (entries[(size_t) i]) && entries[(size_t) i].commandCode == commandCode)
            return i;

    return -1;
}

std::vector<int> SimTranscript::getUsbCommandCodes() const
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<int> codes;

    for (auto& e : entries)
        if (reachedDevice (e))
            codes.push_back (e.commandCode);

    return codes;
}

std::vector<uint32_t> SimTranscript::getUsbReplies (int commandCode) const
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<uint32_t> replies;

    for (auto& e : entries)
        if (deliveredReply (e) && e.commandCode == commandCode)
            replies.push_back (e.words.front());

    return replies;
}

int SimTranscript::indexOfUsbReply (int commandCode, uint32_t word, int occurrence) const
{
    std::lock_guard<std::mutex> l (lock);

    // occurrence drops by one at each match until it is 0. With matches at positions 3 and 7 and
    // occurrence 1, position 3 uses up the count and 7 is returned.
    for (size_t i = 0; i < entries.size(); ++i)
        if (deliveredReply (entries[i]) && entries[i].commandCode == commandCode && entries[i].words.front() == word)
            if (occurrence-- == 0)
                return (int) i;

    return -1;
}

std::vector<std::vector<uint8_t>> SimTranscript::getSysExToDevice() const
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<std::vector<uint8_t>> result;

    for (auto& e : entries)
        if (e.kind == TranscriptEntry::Kind::sysExToDevice)
            result.push_back (e.bytes);

    return result;
}

std::vector<std::vector<uint8_t>> SimTranscript::getSysExFromDevice() const
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<std::vector<uint8_t>> result;

    for (auto& e : entries)
        if (e.kind == TranscriptEntry::Kind::sysExFromDevice)
            result.push_back (e.bytes);

    return result;
}

int SimTranscript::countKind (TranscriptEntry::Kind kind) const
{
    std::lock_guard<std::mutex> l (lock);
    int n = 0;

    for (auto& e : entries)
        if (e.kind == kind)
            ++n;

    return n;
}

std::vector<UnitState> SimTranscript::getStatePath (int unitIndex) const
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<UnitState> path;

    for (auto& e : entries)
    {
        if (e.kind == TranscriptEntry::Kind::stateChange && e.unitIndex == unitIndex)
        {
            // Only the first change contributes its starting state; after that each change adds
            // where it went.
            if (path.empty())
                path.push_back (e.from);

            // A restart announced again while the unit is already restarting has equal ends and
            // adds nothing. Firmware to restarting, restarting to restarting, restarting to
            // bootloader gives three states, not four.
            if (e.to != path.back())
                path.push_back (e.to);
        }
    }

    return path;
}

juce::String SimTranscript::toString() const
{
    // Works on a copy, so the lock is not held during the formatting and other threads can go on
    // adding.
    const auto all = getEntries();
    juce::StringArray lines;

    for (size_t i = 0; i < all.size(); ++i)
        lines.add (juce::String ((int) i) + ": " + all[i].toString());

    return lines.joinIntoString ("\n");
}

} // namespace QuenrowSim
