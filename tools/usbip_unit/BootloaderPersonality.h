#pragma once

#include "UsbPersonality.h"
#include <quenrow_sim/SimTranscript.h>
#include <quenrow_sim/SimUnit.h>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace QuenrowSim
{

/**
    One planned fault on the bootloader's bulk transfers. It lands either on a transfer index
    (OUT and IN counted from 0 over the server's life) or on the n-th command block carrying a
    command code (counted from 1 over the server's life, retries included); a fault on a command
    block hits that block for unplug and power loss and its reply for the others.
*/
struct BootloaderFault
{
    enum class Kind
    {
        none,
        unplug,      // the unit is pulled at that transfer; the block or reply is lost
        powerLoss,   // the unit restarts at once with its flash as it is; the block or reply is lost.
                     // On a "program page" block the power goes while the page is written: half of it is.
        timeout,     // the transfer never completes; an OUT block is lost, an IN's reply is lost
        late,        // the IN's reply is held back and goes to the next IN after the host unlinked this one
        delayed      // the reply comes `delayMs` after it was asked for; replies behind it queue up (a FIFO)
    };

    Kind kind = Kind::none;
    int transferIndex = -1;   // >= 0: this transfer
    int commandCode = -1;     // >= 0: the `occurrence`-th block with this command code
    int occurrence = 0;
    int delayMs = 0;          // delayed only

    static const char* describe (Kind kind);
};

/**
    The faults a server was asked for, shared by every bootloader session it serves: each fires
    once. Counts the command blocks by code. Any thread (one connection is attached at a time).
*/
class BootloaderFaultPlan
{
public:
    explicit BootloaderFaultPlan (std::vector<BootloaderFault> faults);

    /** Counts the OUT block's command; the fault planned for it, if any (kind none otherwise). */
    BootloaderFault forOut (int transferIndex, int commandCode);

    /** The fault planned for this IN transfer, if any. */
    BootloaderFault forIn (int transferIndex);

private:
    BootloaderFault take (const std::function<bool (const BootloaderFault&)>& matches);

    std::mutex lock;
    std::vector<BootloaderFault> faults;
    std::vector<bool> fired;
    std::map<int, int> commandCounts;
};

/**
    The unit's bootloader as a vendor-class device: every bulk OUT is one block of
    little-endian words for the unit, every bulk IN collects its reply word. An IN with no
    reply to collect waits until a reply comes or the host unlinks it.

    While a delayed reply is outstanding the IN endpoint behaves as a FIFO, as a device whose
    replies leave in the order it made them: every later reply is collected from the unit as
    soon as its block is taken and queued behind the delayed one.
*/
class BootloaderPersonality final : public UsbPersonality
{
public:
    /** `transferCounter` counts bulk transfers over the server's life; `counted` is called after each count. */
    BootloaderPersonality (SimUnit& unit, int session, SimTranscript& transcript, Completion completion,
                           BootloaderFaultPlan& faults, std::atomic<int>& transferCounter, std::function<void (int)> counted);

    const UsbDescriptors& getDescriptors() const override   { return descriptors; }
    void submitBulk (uint32_t seqNum, bool isIn, uint32_t length, const std::vector<uint8_t>& outData) override;
    bool unlink (uint32_t seqNum) override;
    bool isCurrent() const override;
    int getMsUntilTimer() const override;
    void handleTimers() override;

private:
    void blockOut (uint32_t seqNum, int index, const std::vector<uint8_t>& data);
    void replyIn (uint32_t seqNum, int index, uint32_t length);
    void completePendingIns();
    void logIn (int index, std::optional<uint32_t> word, const juce::String& note, int answeredCommandCode = -2);
    void logFault (int index, const BootloaderFault& fault, const juce::String& detail = {});
    void writeHalfOfHeldPage (const std::vector<uint32_t>& programCommand, int index);

    SimUnit& unit;
    const int session;
    SimTranscript& transcript;
    Completion complete;
    UsbDescriptors descriptors;
    BootloaderFaultPlan& faults;
    std::atomic<int>& transfers;
    std::function<void (int)> counted;

    struct PendingIn { uint32_t seqNum; uint32_t length; int index; };
    std::deque<PendingIn> pendingIns;
    std::set<uint32_t> neverCompleting;       // time-out faults: held until the host unlinks them

    std::optional<uint32_t> lateSeqNum;       // the IN whose reply is being held back
    std::optional<uint32_t> lateWord;         // the held-back reply
    int lateOutIndex = -1, lateCommandCode = -1;   // the block it answers
    bool lateWordDue = false;                 // its IN was unlinked: the next IN gets it
    bool nextInIsLate = false;                // a late fault hit an OUT: its reply comes late

    struct QueuedReply { uint32_t word; double dueMs; bool delayed; int outIndex; int commandCode; };
    std::deque<QueuedReply> endpointQueue;    // the IN endpoint's FIFO while a delayed reply is outstanding
    bool nextInNeverCompletes = false;        // a time-out fault chose a command: its reply is lost

    int lastCommandCode = -1;
    int lastOutIndex = -1;
};

} // namespace QuenrowSim
