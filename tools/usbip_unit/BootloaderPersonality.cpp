/*
 * Simulates the bulk traffic of a unit in its bootloader and injects planned faults into it.
 * submitBulk() numbers a transfer and passes it to blockOut(), which hands the words to the unit,
 * or to replyIn(), which parks the IN in pendingIns. completePendingIns() then serves waiting INs,
 * oldest first, from a late word that is due, the front of endpointQueue or the unit's own reply,
 * in that order. Transfers in neverCompleting end only through unlink(), which also releases a
 * late word. getMsUntilTimer() tells when handleTimers() is needed to send a delayed reply.
 */
#include "BootloaderPersonality.h"
#include <quenrow_sim/SimWire.h>
#include <cmath>

namespace QuenrowSim
{

const char* BootloaderFault::describe (Kind kind)
{
    switch (kind)
    {
        case Kind::none:      return "none";
        case Kind::unplug:    return "unplug";
        case Kind::powerLoss: return "power loss";
        case Kind::timeout:   return "time-out";
        case Kind::late:      return "late reply";
        case Kind::delayed:   return "delayed reply";
    }

    return "?";
}

//==============================================================================
BootloaderFaultPlan::BootloaderFaultPlan (std::vector<BootloaderFault> f)
    : faults (std::move (f)), fired (faults.size(), false)
{
}

BootloaderFault BootloaderFaultPlan::take (const std::function<bool (const BootloaderFault&)>& matches)
{
    // The first unfired match in plan order wins and is used up, so one fault hits one transfer.
    // The lock has to be held by the caller, as forOut() and forIn() do.
    for (size_t i = 0; i < faults.size(); ++i)
    {
        if (! fired[i] && matches (faults[i]))
        {
            fired[i] = true;
            return faults[i];
        }
    }

    return {};
}

BootloaderFault BootloaderFaultPlan::forOut (int transferIndex, int commandCode)
{
    std::lock_guard<std::mutex> l (lock);
    // Counts every block, with or without a fault, so occurrence starts at 1: occurrence 3 hits
    // the third block with that command.
    const auto count = ++commandCounts[commandCode];

    return take ([&] (const BootloaderFault& f)
    {
        // The test for commandCode >= 0 matters because an empty block has code -1, which would
        // otherwise match a fault whose commandCode is -1.
        return f.transferIndex == transferIndex || (f.commandCode >= 0 && f.commandCode == commandCode && f.occurrence == count);
    });
}

BootloaderFault BootloaderFaultPlan::forIn (int transferIndex)
{
    std::lock_guard<std::mutex> l (lock);
    // An IN carries no command, so a fault chosen by command reaches it only through the flags
    // that blockOut() sets.
    return take ([&] (const BootloaderFault& f) { return f.transferIndex == transferIndex; });
}

//==============================================================================
namespace
{
    double nowMs()  { return juce::Time::getMillisecondCounterHiRes(); }
}

// The plan and the counter cannot be copied and are held by reference, so both have to outlive
// this object.
BootloaderPersonality::BootloaderPersonality (SimUnit& u, int s, SimTranscript& t, Completion c,
                                              BootloaderFaultPlan& plan, std::atomic<int>& counter, std::function<void (int)> onCounted)
    : unit (u),
      session (s),
      transcript (t),
      complete (std::move (c)),
      descriptors (UsbDescriptors::bootloader (u.getModelName().toStdString())),
      faults (plan),
      transfers (counter),
      counted (std::move (onCounted))
{
}

bool BootloaderPersonality::isCurrent() const
{
    return unit.isInSession (session, UnitState::bootloader);
}

void BootloaderPersonality::submitBulk (uint32_t seqNum, bool isIn, uint32_t length, const std::vector<uint8_t>& outData)
{
    // The counter comes from outside, so numbering carries on across objects that are given the
    // same one. counted receives the number of transfers so far: 1 after index 0.
    const int index = transfers++;

    if (isIn)
        replyIn (seqNum, index, length);
    else
        blockOut (seqNum, index, outData);

    if (counted != nullptr)
        counted (index + 1);
}

void BootloaderPersonality::logFault (int index, const BootloaderFault& fault, const juce::String& detail)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::fault;
    e.unitIndex = 0;
    e.transferIndex = index;
    e.text = BootloaderFault::describe (fault.kind);

    if (fault.kind == BootloaderFault::Kind::delayed)
        e.text << " by " << fault.delayMs << " ms";

    if (detail.isNotEmpty())
        e.text << ": " << detail;

    transcript.add (std::move (e));
}

void BootloaderPersonality::writeHalfOfHeldPage (const std::vector<uint32_t>& words, int index)
{
    // Only a block the bootloader would have acted on starts writing.
    if (words.size() != 3 || words[2] != ~words[1] || ! unit.holdsCompletePage())
        return;

    // The top bit is masked off: 0x80000005 means page 5, and its complement in words[2] has to be
    // 0x7FFFFFFA.
    const auto page = (int) (words[1] & 0x7FFFFFFFu);

    if (page < Wire::firstWritablePage || page >= Wire::numPages)
        return;

    auto written = unit.getHeldPage();
    std::fill (written.begin() + Wire::pageWords / 2, written.end(), Wire::erasedWord);
    unit.setPage (page, written);

    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::fault;
    e.unitIndex = 0;
    e.transferIndex = index;
    e.text = "power lost while page " + juce::String (page) + " was written: its first half holds the new words, the rest is erased";
    transcript.add (std::move (e));
}

void BootloaderPersonality::blockOut (uint32_t seqNum, int index, const std::vector<uint8_t>& data)
{
    // Integer division drops a tail of fewer than 4 bytes: 10 bytes give 2 words, though the
    // acknowledgement below still reports all 10.
    std::vector<uint32_t> words (data.size() / 4);

    for (size_t i = 0; i < words.size(); ++i)
        words[i] = (uint32_t) data[4 * i] | ((uint32_t) data[4 * i + 1] << 8) | ((uint32_t) data[4 * i + 2] << 16) | ((uint32_t) data[4 * i + 3] << 24);

    // The command is the second byte of the block: bytes 78 56 34 12 form 0x12345678 and give
    // 0x56. Both fields are set before a fault is applied, so later INs are logged against this
    // block even if it never reached the unit.
    lastCommandCode = words.empty() ? -1 : (int) ((words[0] >> 8) & 0xFF);
    lastOutIndex = index;

    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::usbOut;
    e.unitIndex = 0;
    e.transferIndex = index;
    e.commandCode = lastCommandCode;
    e.words = words;

    const auto fault = faults.forOut (index, lastCommandCode);
    const bool onReply = fault.commandCode >= 0;   // a fault chosen by command hits the reply, except unplug and power loss

    if (fault.kind != BootloaderFault::Kind::none)
        logFault (index, fault);

    bool replyTimesOut = false;

    switch (fault.kind)
    {
        case BootloaderFault::Kind::unplug:
            // The OUT is left without a completion here, and the same goes for a power loss.
            transcript.add (std::move (e));
            unit.unplug();
            return;

        case BootloaderFault::Kind::powerLoss:
            if (lastCommandCode == Wire::cmdProgramPage)
                writeHalfOfHeldPage (words, index);

            transcript.add (std::move (e));
            unit.powerCycle();
            return;

        case BootloaderFault::Kind::timeout:
            // Chosen by command, the time-out lets the block through and swallows its reply.
            // Chosen by transfer index, it hits the OUT itself: the unit never sees the block, and
            // the transfer waits in neverCompleting for an unlink.
            if (onReply)
            {
                replyTimesOut = true;
                break;
            }

            transcript.add (std::move (e));
            neverCompleting.insert (seqNum);
            return;

        case BootloaderFault::Kind::late:
            nextInIsLate = true;
            break;

        case BootloaderFault::Kind::delayed:
        case BootloaderFault::Kind::none:
            break;
    }

    const bool reached = unit.receiveBlock (session, words);
    // Has to be set before transcript.add(), which moves the entry away.
    e.reachedUnit = reached;
    transcript.add (std::move (e));

    // A unit that has gone takes nothing and acknowledges nothing; the device is dropped right after this.
    if (! reached)
        return;

    // Acknowledged before completePendingIns() runs, so the host sees the OUT finish before the
    // reply to it.
    complete (seqNum, UsbIp::statusOk, (uint32_t) data.size(), {});

    if (replyTimesOut)
    {
        // The reply is discarded as well, so that no later IN can pick it up.
        unit.dropReply (session);
        nextInNeverCompletes = true;
    }
    else if (fault.kind == BootloaderFault::Kind::delayed || ! endpointQueue.empty())
    {
        // Its reply leaves after every one made before it.
        const auto c = unit.takeReply (session);

        if (c.hasReply)
        {
            // A reply that is not delayed itself gets due time 0 and waits only for those ahead of
            // it. If block 4 is delayed until 1500 ms, the reply to block 6 is queued behind it
            // and cannot leave earlier.
            const bool delayed = fault.kind == BootloaderFault::Kind::delayed;
            endpointQueue.push_back ({ c.word, delayed ? nowMs() + fault.delayMs : 0.0, delayed, index, lastCommandCode });
        }
    }

    completePendingIns();
}

void BootloaderPersonality::replyIn (uint32_t seqNum, int index, uint32_t length)
{
    auto fault = faults.forIn (index);

    // The flag is read and cleared only when the plan has no fault for this IN; otherwise it stays
    // set for a later one.
    if (fault.kind == BootloaderFault::Kind::none && std::exchange (nextInIsLate, false))
        fault.kind = BootloaderFault::Kind::late;

    if (fault.kind == BootloaderFault::Kind::none && std::exchange (nextInNeverCompletes, false))
    {
        // No fault entry here: blockOut() logged the time-out when it chose it.
        logIn (index, std::nullopt, "never completes");
        neverCompleting.insert (seqNum);
        return;
    }

    if (fault.kind != BootloaderFault::Kind::none)
        logFault (index, fault);

    switch (fault.kind)
    {
        case BootloaderFault::Kind::unplug:
            logIn (index, std::nullopt, "lost");
            unit.unplug();
            return;

        case BootloaderFault::Kind::powerLoss:
            logIn (index, std::nullopt, "lost");
            unit.powerCycle();
            return;

        case BootloaderFault::Kind::timeout:
            // Without this the unanswered word would go to the next IN.
            unit.dropReply (session);
            logIn (index, std::nullopt, "never completes");
            neverCompleting.insert (seqNum);
            return;

        case BootloaderFault::Kind::late:
        {
            // The word is taken from the unit now but given to nobody until the host unlinks this
            // IN. Then the next IN gets it: block 4, a held IN 5, an unlink, and IN 6 receives the
            // late reply to #4. Without a reply in the unit, nothing arrives late.
            const auto c = unit.takeReply (session);
            lateWord = c.hasReply ? std::optional<uint32_t> (c.word) : std::nullopt;
            lateOutIndex = lastOutIndex;
            lateCommandCode = lastCommandCode;
            lateSeqNum = seqNum;
            lateWordDue = false;
            logIn (index, std::nullopt, "held back until unlinked");
            neverCompleting.insert (seqNum);
            return;
        }

        case BootloaderFault::Kind::delayed:
        {
            const auto c = unit.takeReply (session);

            // The reply moves into the queue with its due time, and the IN itself is then parked
            // like an ordinary one.
            if (c.hasReply)
                endpointQueue.push_back ({ c.word, nowMs() + fault.delayMs, true, lastOutIndex, lastCommandCode });

            break;
        }

        case BootloaderFault::Kind::none:
            break;
    }

    pendingIns.push_back ({ seqNum, length, index });
    completePendingIns();
}

void BootloaderPersonality::completePendingIns()
{
    while (! pendingIns.empty())
    {
        // A copy, because the entry is popped before its fields are used for the last time.
        const auto in = pendingIns.front();
        std::optional<uint32_t> word;
        juce::String note;
        // -1 is a real code, that of an empty block, so -2 marks that nothing else was chosen.
        int answers = -2;   // the last block's

        if (lateWordDue && lateWord.has_value())
        {
            word = std::exchange (lateWord, std::nullopt);
            lateWordDue = false;
            note = "late reply to #" + juce::String (lateOutIndex);
            answers = lateCommandCode;
        }
        else if (! endpointQueue.empty())
        {
            const auto queued = endpointQueue.front();

            // Only the front is looked at, so a delayed reply also holds back the ones queued
            // behind it.
            if (queued.dueMs > nowMs())
                return;   // handleTimers() sends it when it is due

            endpointQueue.pop_front();
            word = queued.word;
            note = (queued.delayed ? "delayed reply to #" : "queued reply to #") + juce::String (queued.outIndex);
            answers = queued.commandCode;
        }
        else
        {
            const auto c = unit.takeReply (session);

            // The IN stays parked until a later block, timer or unlink brings the loop back here.
            if (c.gone || ! c.hasReply)
                return;

            word = c.word;
        }

        pendingIns.pop_front();
        logIn (in.index, word, note, answers);

        // The word is already used up at this point: an IN with too little room ends with an
        // overflow and no data, and the next IN does not get the word.
        if (in.length < 4)
        {
            complete (in.seqNum, UsbIp::statusOverflow, 0, {});
            continue;
        }

        // Every path to this line has set word. It goes out low byte first, so 0x04030201 is sent
        // as 01 02 03 04, whatever larger length was asked for.
        const auto w = *word;
        complete (in.seqNum, UsbIp::statusOk, 4, { (uint8_t) w, (uint8_t) (w >> 8), (uint8_t) (w >> 16), (uint8_t) (w >> 24) });
    }
}

int BootloaderPersonality::getMsUntilTimer() const
{
    // Only a waiting IN needs the clock; an IN that comes later finds a reply that fell due meanwhile.
    if (pendingIns.empty() || endpointQueue.empty())
        return -1;

    // Rounded up, so 0.3 ms becomes 1 and the caller does not wake before the reply is due; a
    // reply already due gives 0. The -1 above means no timer.
    return juce::jmax (0, (int) std::ceil (endpointQueue.front().dueMs - nowMs()));
}

void BootloaderPersonality::handleTimers()
{
    // A call that comes too early sends no queued reply, as the due time is checked again.
    completePendingIns();
}

// The entry names the command the reply answers: the last block's, or for a held-back or queued
// reply the block it was made for (its text says which).
void BootloaderPersonality::logIn (int index, std::optional<uint32_t> word, const juce::String& note, int answeredCommandCode)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::usbIn;
    e.unitIndex = 0;
    e.transferIndex = index;
    e.commandCode = answeredCommandCode == -2 ? lastCommandCode : answeredCommandCode;
    e.text = note;

    // An entry without words marks an IN that ended or was held with no data.
    if (word.has_value())
        e.words = { *word };

    transcript.add (std::move (e));
}

bool BootloaderPersonality::unlink (uint32_t seqNum)
{
    if (neverCompleting.erase (seqNum) > 0)
    {
        // The set keeps sequence numbers only, so the transfer index is no longer known and -1 is
        // logged.
        logIn (-1, std::nullopt, "unlinked by the host");

        // Unlinking the held IN is what makes its word due. Another IN may already be waiting, so
        // the queue is served at once.
        if (lateSeqNum == seqNum)
        {
            lateSeqNum.reset();
            lateWordDue = true;
            completePendingIns();
        }

        return true;
    }

    for (auto i = pendingIns.begin(); i != pendingIns.end(); ++i)
    {
        if (i->seqNum == seqNum)
        {
            // Logged before the erase, which ends the life of *i. No reply was taken for this IN,
            // so the next one can still receive it.
            logIn (i->index, std::nullopt, "unlinked by the host while waiting");
            pendingIns.erase (i);
            return true;
        }
    }

    // Not waiting here: the transfer was already completed or was never parked.
    return false;
}

} // namespace QuenrowSim
