#include "BootloaderPersonality.h"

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
    }

    return "?";
}

BootloaderPersonality::BootloaderPersonality (SimUnit& u, int s, SimTranscript& t, Completion c,
                                              BootloaderFault f, std::atomic<int>& counter, std::function<void (int)> onCounted)
    : unit (u),
      session (s),
      transcript (t),
      complete (std::move (c)),
      descriptors (UsbDescriptors::bootloader (u.getModelName().toStdString())),
      fault (f),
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
    const int index = transfers++;

    if (isIn)
        replyIn (seqNum, index, length);
    else
        blockOut (seqNum, index, outData);

    if (counted != nullptr)
        counted (index + 1);
}

void BootloaderPersonality::logFault (int index, BootloaderFault::Kind kind)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::fault;
    e.unitIndex = 0;
    e.transferIndex = index;
    e.text = BootloaderFault::describe (kind);
    transcript.add (std::move (e));
}

void BootloaderPersonality::blockOut (uint32_t seqNum, int index, const std::vector<uint8_t>& data)
{
    std::vector<uint32_t> words (data.size() / 4);

    for (size_t i = 0; i < words.size(); ++i)
        words[i] = (uint32_t) data[4 * i] | ((uint32_t) data[4 * i + 1] << 8) | ((uint32_t) data[4 * i + 2] << 16) | ((uint32_t) data[4 * i + 3] << 24);

    lastCommandCode = words.empty() ? -1 : (int) ((words[0] >> 8) & 0xFF);

    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::usbOut;
    e.unitIndex = 0;
    e.transferIndex = index;
    e.commandCode = lastCommandCode;
    e.words = words;

    const auto kind = fault.transferIndex == index ? fault.kind : BootloaderFault::Kind::none;

    if (kind != BootloaderFault::Kind::none)
        logFault (index, kind);

    switch (kind)
    {
        case BootloaderFault::Kind::unplug:
            transcript.add (std::move (e));
            unit.unplug();
            return;

        case BootloaderFault::Kind::powerLoss:
            transcript.add (std::move (e));
            unit.powerCycle();
            return;

        case BootloaderFault::Kind::timeout:
            transcript.add (std::move (e));
            neverCompleting.insert (seqNum);
            return;

        case BootloaderFault::Kind::late:
            nextInIsLate = true;
            break;

        case BootloaderFault::Kind::none:
            break;
    }

    const bool reached = unit.receiveBlock (session, words);
    e.reachedUnit = reached;
    transcript.add (std::move (e));

    // A unit that has gone takes nothing and acknowledges nothing; the device is dropped right after this.
    if (reached)
        complete (seqNum, UsbIp::statusOk, (uint32_t) data.size(), {});

    completePendingIns();
}

void BootloaderPersonality::replyIn (uint32_t seqNum, int index, uint32_t length)
{
    auto kind = fault.transferIndex == index ? fault.kind : BootloaderFault::Kind::none;

    if (kind == BootloaderFault::Kind::none && std::exchange (nextInIsLate, false))
        kind = BootloaderFault::Kind::late;

    if (kind != BootloaderFault::Kind::none)
        logFault (index, kind);

    switch (kind)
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
            unit.dropReply (session);
            logIn (index, std::nullopt, "never completes");
            neverCompleting.insert (seqNum);
            return;

        case BootloaderFault::Kind::late:
        {
            const auto c = unit.takeReply (session);
            lateWord = c.hasReply ? std::optional<uint32_t> (c.word) : std::nullopt;
            lateSeqNum = seqNum;
            lateWordDue = false;
            logIn (index, std::nullopt, "held back until unlinked");
            neverCompleting.insert (seqNum);
            return;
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
        const auto in = pendingIns.front();
        std::optional<uint32_t> word;
        juce::String note;

        if (lateWordDue && lateWord.has_value())
        {
            word = std::exchange (lateWord, std::nullopt);
            lateWordDue = false;
            note = "late reply";
        }
        else
        {
            const auto c = unit.takeReply (session);

            if (c.gone || ! c.hasReply)
                return;

            word = c.word;
        }

        pendingIns.pop_front();
        logIn (in.index, word, note);

        if (in.length < 4)
        {
            complete (in.seqNum, UsbIp::statusOverflow, 0, {});
            continue;
        }

        const auto w = *word;
        complete (in.seqNum, UsbIp::statusOk, 4, { (uint8_t) w, (uint8_t) (w >> 8), (uint8_t) (w >> 16), (uint8_t) (w >> 24) });
    }
}

void BootloaderPersonality::logIn (int index, std::optional<uint32_t> word, const juce::String& note)
{
    TranscriptEntry e;
    e.kind = TranscriptEntry::Kind::usbIn;
    e.unitIndex = 0;
    e.transferIndex = index;
    e.commandCode = lastCommandCode;
    e.text = note;

    if (word.has_value())
        e.words = { *word };

    transcript.add (std::move (e));
}

bool BootloaderPersonality::unlink (uint32_t seqNum)
{
    if (neverCompleting.erase (seqNum) > 0)
    {
        logIn (-1, std::nullopt, "unlinked by the host");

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
            logIn (i->index, std::nullopt, "unlinked by the host while waiting");
            pendingIns.erase (i);
            return true;
        }
    }

    return false;
}

} // namespace QuenrowSim
