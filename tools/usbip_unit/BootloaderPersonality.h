#pragma once

#include "UsbPersonality.h"
#include <quenrow_sim/SimTranscript.h>
#include <quenrow_sim/SimUnit.h>
#include <atomic>
#include <deque>
#include <set>

namespace QuenrowSim
{

/** One planned fault on the bootloader's bulk transfers, by index (OUT and IN counted from 0 over the server's life). */
struct BootloaderFault
{
    enum class Kind
    {
        none,
        unplug,      // the unit is pulled at that transfer; the block or reply is lost
        powerLoss,   // the unit restarts at once with its flash as it is; the block or reply is lost
        timeout,     // the transfer never completes; an OUT block is lost, an IN's reply is lost
        late         // the IN's reply is held back and goes to the next IN after the host unlinked this one
    };

    Kind kind = Kind::none;
    int transferIndex = -1;

    static const char* describe (Kind kind);
};

/**
    The unit's bootloader as a vendor-class device: every bulk OUT is one block of
    little-endian words for the unit, every bulk IN collects its reply word. An IN with no
    reply to collect waits until a reply comes or the host unlinks it.
*/
class BootloaderPersonality final : public UsbPersonality
{
public:
    /** `transferCounter` counts bulk transfers over the server's life; `counted` is called after each count. */
    BootloaderPersonality (SimUnit& unit, int session, SimTranscript& transcript, Completion completion,
                           BootloaderFault fault, std::atomic<int>& transferCounter, std::function<void (int)> counted);

    const UsbDescriptors& getDescriptors() const override   { return descriptors; }
    void submitBulk (uint32_t seqNum, bool isIn, uint32_t length, const std::vector<uint8_t>& outData) override;
    bool unlink (uint32_t seqNum) override;
    bool isCurrent() const override;

private:
    void blockOut (uint32_t seqNum, int index, const std::vector<uint8_t>& data);
    void replyIn (uint32_t seqNum, int index, uint32_t length);
    void completePendingIns();
    void logIn (int index, std::optional<uint32_t> word, const juce::String& note);
    void logFault (int index, BootloaderFault::Kind kind);

    SimUnit& unit;
    const int session;
    SimTranscript& transcript;
    Completion complete;
    UsbDescriptors descriptors;
    BootloaderFault fault;
    std::atomic<int>& transfers;
    std::function<void (int)> counted;

    struct PendingIn { uint32_t seqNum; uint32_t length; int index; };
    std::deque<PendingIn> pendingIns;
    std::set<uint32_t> neverCompleting;       // time-out faults: held until the host unlinks them

    std::optional<uint32_t> lateSeqNum;       // the IN whose reply is being held back
    std::optional<uint32_t> lateWord;         // the held-back reply
    bool lateWordDue = false;                 // its IN was unlinked: the next IN gets it
    bool nextInIsLate = false;                // a late fault hit an OUT: its reply comes late
    int lastCommandCode = -1;
};

} // namespace QuenrowSim
