#include "LinkStep.h"
#include "BootloaderCommands.h"
#include <algorithm>

namespace Quenrow
{

void LinkStep::opened (bool newEnumeration) noexcept
{
    state = newEnumeration ? State::inStep : State::unknown;
    lastBlock.clear();
    repliesOwed = 0;

    // Whatever an earlier program sent, it may have sent it just now.
    passedSinceLastBlockMs = 0;
}

void LinkStep::blockSent (const juce::uint32* words, int numWords)
{
    // Sent only in step or as a retry of lastBlock: anything else was resynchronised first.
    jassert (! mustResynchroniseBefore (words, numWords));

    if (state == State::owesRetry && isLastBlock (words, numWords))
    {
        ++repliesOwed;
    }
    else
    {
        state = State::owesRetry;
        lastBlock.assign (words, words + juce::jmax (0, numWords));
        repliesOwed = 1;
    }

    passedSinceLastBlockMs = 0;
}

void LinkStep::replyRead() noexcept
{
    if (state == State::owesRetry && --repliesOwed <= 0)
        state = State::inStep;
}

void LinkStep::unexpectedWord() noexcept
{
    // A stale word, or the unit's own other answer: which, the word does not say.
    state = State::unknown;
}

void LinkStep::blockMayHaveGone() noexcept
{
    // If it went, it went just now.
    state = State::unknown;
    passedSinceLastBlockMs = 0;
}

void LinkStep::readWentWrong() noexcept
{
    state = State::unknown;
}

void LinkStep::waited (unsigned int ms) noexcept
{
    passedSinceLastBlockMs = std::min (BTL_REPLY_DEADLINE_MS, passedSinceLastBlockMs + ms);
}

void LinkStep::resynchronised() noexcept
{
    state = State::inStep;
    lastBlock.clear();
    repliesOwed = 0;
}

bool LinkStep::mustResynchroniseBefore (const juce::uint32* words, int numWords) const noexcept
{
    return state == State::unknown || (state == State::owesRetry && ! isLastBlock (words, numWords));
}

unsigned int LinkStep::quietStillNeededMs() const noexcept
{
    return BTL_REPLY_DEADLINE_MS - passedSinceLastBlockMs;
}

bool LinkStep::isLastBlock (const juce::uint32* words, int numWords) const noexcept
{
    return numWords == (int) lastBlock.size() && std::equal (lastBlock.begin(), lastBlock.end(), words);
}

} // namespace Quenrow
