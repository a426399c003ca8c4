/*
 * Rebuilds SysEx messages from the host's bulk OUT data, hands them to the unit and queues the
 * replies as event packets for the host's bulk INs. An OUT runs through takeEventPacket, which
 * collects bytes per cable, and deliverSysEx, which appends replies to toHost. INs wait in
 * pendingIns until there is data, and completePendingIns pairs the two queues. It must run after
 * anything that adds to either of them, or a reply would sit beside a waiting IN.
 */
#include "MidiPersonality.h"
#include <algorithm>

namespace QuenrowSim
{

namespace
{
    constexpr uint8_t cinSysExStartOrContinue = 0x4;
    constexpr uint8_t cinSysExEndsWithOne = 0x5;
    constexpr uint8_t cinSysExEndsWithTwo = 0x6;
    constexpr uint8_t cinSysExEndsWithThree = 0x7;
}

MidiPersonality::MidiPersonality (SimUnit& u, int s, SimTranscript& t, Completion c)
    : unit (u),
      session (s),
      transcript (t),
      complete (std::move (c)),
      descriptors (UsbDescriptors::midiFirmware (u.getModelName().toStdString(), u.getVersionRecord()))
{
}

bool MidiPersonality::isCurrent() const
{
    return unit.isInSession (session, UnitState::firmware);
}

// Cuts the message into threes, and the last packet's code tells how many of its bytes count. F0
// 01 02 03 F7 on cable 1 becomes 14 F0 01 02 and 16 03 F7 00. A length divisible by three ends in
// a full packet with code 0x7, and an empty message gives no packets.
std::vector<uint8_t> MidiPersonality::encodeSysEx (int cable, const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> packets;
    const auto head = (uint8_t) ((cable & 0xF) << 4);

    for (size_t i = 0; i < message.size(); i += 3)
    {
        const auto left = message.size() - i;
        const auto n = left > 3 ? (size_t) 3 : left;
        const bool last = left <= 3;
        const uint8_t cin = ! last ? cinSysExStartOrContinue
                                   : (uint8_t) (n == 1 ? cinSysExEndsWithOne : n == 2 ? cinSysExEndsWithTwo : cinSysExEndsWithThree);

        packets.push_back ((uint8_t) (head | cin));

        for (size_t k = 0; k < 3; ++k)
            packets.push_back (k < n ? message[i + k] : 0);
    }

    return packets;
}

void MidiPersonality::submitBulk (uint32_t seqNum, bool isIn, uint32_t length, const std::vector<uint8_t>& outData)
{
    if (isIn)
    {
        pendingIns.push_back ({ seqNum, length });
        completePendingIns();
        return;
    }

    // A trailing partial packet is not a packet; the device ignores it.
    for (size_t i = 0; i + 4 <= outData.size(); i += 4)
        takeEventPacket (outData.data() + i);

    // The OUT is completed before its replies are handed to waiting INs, so the host sees its
    // request finish first.
    complete (seqNum, UsbIp::statusOk, (uint32_t) outData.size(), {});
    completePendingIns();
}

void MidiPersonality::takeEventPacket (const uint8_t* packet)
{
    const int cable = packet[0] >> 4;
    const int cin = packet[0] & 0xF;
    // Each cable has its own buffer, so messages interleaved on different cables do not mix.
    auto& message = assembly[(size_t) cable];
    auto& overflowed = assemblyOverflowed[(size_t) cable];

    int numBytes = 0;

    if (cin == cinSysExStartOrContinue || cin == cinSysExEndsWithThree) numBytes = 3;
    else if (cin == cinSysExEndsWithTwo)                               numBytes = 2;
    else if (cin == cinSysExEndsWithOne)                               numBytes = 1;
    else return;   // channel messages, real time and the rest mean nothing to the unit

    // CIN 0x5 also carries one-byte system common messages; only F7 ends a SysEx.
    if (cin == cinSysExEndsWithOne && packet[1] != 0xF7 && message.empty())
        return;

    // A new start discards whatever was unfinished on this cable, including its overflow mark.
    if (packet[1] == 0xF0)
    {
        message.clear();
        overflowed = false;
    }
    else if (message.empty())
    {
        return;   // a continuation without a start
    }

    // Past the limit bytes are dropped but the buffer stays full, so the remaining packets still
    // count as continuations until the end packet clears it.
    for (int i = 0; i < numBytes; ++i)
    {
        if (message.size() >= maxSysExLength)
            overflowed = true;
        else
            message.push_back (packet[1 + i]);
    }

    if (cin != cinSysExStartOrContinue)
    {
        // The buffer cannot be empty here: it either held bytes already or has just taken at least
        // the F0, so back() is valid.
        if (! overflowed && message.back() == 0xF7)
            deliverSysEx (cable, message);

        message.clear();
        overflowed = false;
    }
}

void MidiPersonality::deliverSysEx (int cable, const std::vector<uint8_t>& message)
{
    TranscriptEntry in;
    in.kind = TranscriptEntry::Kind::sysExToDevice;
    in.unitIndex = 0;
    in.bytes = message;
    in.text = "cable " + juce::String (cable);
    transcript.add (std::move (in));

    std::vector<std::vector<uint8_t>> replies;

    if (! unit.receiveSysEx (session, message.data(), message.size(), replies))
        return;

    for (auto& reply : replies)
    {
        TranscriptEntry out;
        out.kind = TranscriptEntry::Kind::sysExFromDevice;
        out.unitIndex = 0;
        out.bytes = reply;
        out.text = cable == 0 ? juce::String ("cable 0") : "cables 0 and " + juce::String (cable);
        transcript.add (std::move (out));

        // Cable 0 gets each reply first, then the requesting cable. For a request on cable 0 the
        // loop stops after one round, or the reply would go out twice.
        for (int replyCable : { 0, cable })
        {
            const auto packets = encodeSysEx (replyCable, reply);
            toHost.insert (toHost.end(), packets.begin(), packets.end());

            if (replyCable == 0 && cable == 0)
                break;
        }
    }

    // Bytes leave in fours, the size of a packet, so the front of the queue remains a packet
    // header.
    while (toHost.size() > maxQueuedBytes)
        toHost.erase (toHost.begin(), toHost.begin() + 4);
}

void MidiPersonality::completePendingIns()
{
    while (! toHost.empty() && ! pendingIns.empty())
    {
        const auto in = pendingIns.front();
        pendingIns.pop_front();

        // Whole packets, at most one full-speed bulk packet per transfer.
        auto n = std::min ({ toHost.size(), (size_t) in.length, (size_t) UsbDescriptors::maxPacketSize });
        // Rounding down keeps packets whole: an IN with room for 10 bytes takes at most 8.
        n -= n % 4;

        // An IN with room for less than one packet fails, and the queued bytes stay for the next
        // one.
        if (n == 0)
        {
            complete (in.seqNum, UsbIp::statusOverflow, 0, {});
            continue;
        }

        std::vector<uint8_t> data (toHost.begin(), toHost.begin() + (long) n);
        toHost.erase (toHost.begin(), toHost.begin() + (long) n);
        complete (in.seqNum, UsbIp::statusOk, (uint32_t) n, data);
    }
}

// True means the IN was still waiting and will not be completed any more. False means it is not in
// the queue, as for an OUT, which completes within submitBulk.
bool MidiPersonality::unlink (uint32_t seqNum)
{
    for (auto i = pendingIns.begin(); i != pendingIns.end(); ++i)
    {
        if (i->seqNum == seqNum)
        {
            pendingIns.erase (i);
            return true;
        }
    }

    return false;
}

} // namespace QuenrowSim
