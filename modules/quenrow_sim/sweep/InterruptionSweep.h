#pragma once

#include <quenrow_sim/SimUnit.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <juce_core/juce_core.h>
#include <array>
#include <vector>

namespace QuenrowSim
{

/**
    Interrupts a whole upgrade job at one bootloader transfer and checks what the user is
    left with: the real FirmwareUpgrader job runs against a fresh simulated world (no
    latency, instant restarts) and the loopback firmware server, with one fault at transfer
    index k. Then, as a user would, a fresh check for updates (the unit plugged back in
    where the fault pulled it) and a second upgrade must bring the unit onto the image.

    Beside the message table, the job is held to what the unit itself can tell: no "program
    page" without a CRC check answered 0xC7 for that page's data right before it, no
    success unless the unit runs the image, no model or version the worker read that the
    unit did not hold at the time (watched after every presence check), and no message that
    says otherwise of the unit as the job left it (contradiction()).

    The indexes are those of a clean job (prepare()), which never varies: every run is the
    same up to its fault. Runs on the message thread, which it pumps while the job's own
    thread works.

    @code
    InterruptionSweep sweep;
    juce::String error;
    if (sweep.prepare (error))
        for (int k = 0; k < sweep.getNumTransfers(); ++k)
            auto result = sweep.run (InterruptionSweep::Kind::unplug, k);
    @endcode
*/
class InterruptionSweep
{
public:
    /** lateReply comes just after its read gave up; the 1.5 s and 3 s ones later than that
        read's time-out. twoLateReplies: the reply 1.6 s late, and the one after it 0.7 s after
        its block; twoRepliesLate2500: each 2.5 s after its block. All on the modelled bus clock
        (no real waiting). replyLeftQueued: the program quits at the transfer (a block still
        reaches the unit, a read is never made), leaving the unit a reply; the user's recovery
        is a new program. neverAnswers: from the transfer on, the unit takes blocks and answers
        none until the user replugs it. */
    enum class Kind { unplug, powerLoss, timeout, garbledReply, lateReply, lateReply1500, lateReply3000, twoLateReplies,
                      twoRepliesLate2500, replyLeftQueued, neverAnswers, shortTransfer, stall };
    static constexpr std::array<Kind, 13> allKinds { Kind::unplug, Kind::powerLoss, Kind::timeout, Kind::garbledReply,
                                                     Kind::lateReply, Kind::lateReply1500, Kind::lateReply3000,
                                                     Kind::twoLateReplies, Kind::twoRepliesLate2500, Kind::replyLeftQueued,
                                                     Kind::neverAnswers, Kind::shortTransfer, Kind::stall };

    /** unverifiedProgram: the unit carried out a "program page" that did not come right after a
        CRC check it answered 0xC7 for that page's data. misreadValue: a presence check left
        a model or version that the unit did not hold. */
    enum class Outcome { recovered, falseSuccess, unverifiedProgram, misreadValue, bricked, wrongMessage };
    static constexpr std::array<Outcome, 6> allOutcomes { Outcome::recovered, Outcome::falseSuccess, Outcome::unverifiedProgram,
                                                          Outcome::misreadValue, Outcome::bricked, Outcome::wrongMessage };

    /** Where in the job a transfer belongs. */
    enum class Phase { bootloaderEntry, testTransfer, flashing, restart, afterRestart };

    struct Transfer
    {
        int index = 0;
        bool isOut = true;
        int commandCode = -1;
        int numWords = 0;
        Phase phase = Phase::bootloaderEntry;
    };

    struct Result
    {
        Kind kind = Kind::unplug;
        int transferIndex = 0;
        Outcome outcome = Outcome::recovered;
        bool jobSucceeded = false;
        juce::String message;      // what the interrupted job reported
        juce::String detail;       // why the outcome is not "recovered"
        double busSeconds = 0;     // modelled time the interrupted job waited on the bus
    };

    /** Starts the loopback server, which publishes 2.7 and the small target image 3.0. */
    InterruptionSweep();
    ~InterruptionSweep();

    /** Runs one clean job and records its bulk transfers; false with a reason if it fails. */
    bool prepare (juce::String& error);

    const std::vector<Transfer>& getTransfers() const noexcept   { return transfers; }
    int getNumTransfers() const noexcept                          { return (int) transfers.size(); }

    /** One interrupted job and the user's recovery. Call prepare() first. */
    Result run (Kind kind, int transferIndex);

    static juce::String getName (Kind kind);
    static juce::String getName (Outcome outcome);
    static juce::String getName (Phase phase);
    static juce::String describe (const Transfer& transfer);

    /** The first transfer of each kind of step: bootloader queries, test transfer, IV, version
        erase, programming, empty-page erase, version record, restart. */
    std::vector<int> getSampleIndexes() const;

private:
    struct Job;

    Result runOnce (Kind kind, int transferIndex, bool& repeat);
    juce::StringArray acceptableMessages (Kind kind, const Transfer& transfer) const;

    /** Why the message of a failed job cannot be true of the unit as the job left it, or nothing.
        `versionAtCheck` is the version record the unit held when the user's check ran. */
    static juce::String contradiction (const juce::String& message, const SimUnit& unit, uint16_t versionAtCheck);

    FirmwareServer server;
    std::vector<Transfer> transfers;

    JUCE_DECLARE_NON_COPYABLE (InterruptionSweep)
};

} // namespace QuenrowSim
