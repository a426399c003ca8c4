#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace Quenrow
{

/**
    What the link knows of the replies that may still come from the unit, and so whether a
    block may go out. The unit answers every block once, in order, and nothing in a reply says
    which block it answers (data replies to 0x10 and 0x11 look alike; six commands answer 0xC0);
    a reply that comes at all comes within BTL_REPLY_DEADLINE_MS of its block.

    In step, nothing can still arrive. Out of step, a reply may still come: before the next
    block the link resynchronises (reads and drops words until the unit has been quiet up to the
    deadline of the last block's reply), unless every reply that may still come answers that very
    block, sent again with nothing in between: a retry, which any of them answers.

    Out of step are: a reply given up on, a word other than the one expected, a transfer that
    failed in a way that may have moved a block or part of a reply, and a session just opened
    (a unit keeps what an earlier program left in its endpoint), unless the unit was seen to
    enumerate afresh. Time is counted only from transfers that waited their whole time-out, so
    it is never more than has passed. No lock: the link's thread only.
*/
class LinkStep
{
public:
    /** A session of the unit begins: its past is unknown, unless it has just enumerated afresh
        (its endpoint then starts empty and it carries out nothing). */
    void opened (bool newEnumeration) noexcept;

    /** A block went out whole. */
    void blockSent (const juce::uint32* words, int numWords);

    /** A read brought one whole word. */
    void replyRead() noexcept;

    /** ...that was not the word its command expects. */
    void unexpectedWord() noexcept;

    /** A send failed in a way that may have moved the block all the same: its reply may come. */
    void blockMayHaveGone() noexcept;

    /** A read failed in a way that may have taken part of a reply. */
    void readWentWrong() noexcept;

    /** A read waited its whole time-out: at least that long has passed since the last block. */
    void waited (unsigned int ms) noexcept;

    /** A resynchronisation ended: nothing can still arrive. */
    void resynchronised() noexcept;

    bool isInStep() const noexcept      { return state == State::inStep; }

    /** Whether the link must resynchronise before this block goes out. */
    bool mustResynchroniseBefore (const juce::uint32* words, int numWords) const noexcept;

    /** How much longer the unit must stay quiet before no reply can still arrive. */
    unsigned int quietStillNeededMs() const noexcept;

private:
    enum class State
    {
        inStep,      // nothing can still arrive
        owesRetry,   // only replies to lastBlock, sent repliesOwed times in a row, may still arrive
        unknown      // anything may still arrive
    };

    bool isLastBlock (const juce::uint32* words, int numWords) const noexcept;

    State state = State::unknown;
    std::vector<juce::uint32> lastBlock;
    int repliesOwed = 0;
    unsigned int passedSinceLastBlockMs = 0;
};

} // namespace Quenrow
