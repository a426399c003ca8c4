/*
 * Plays a device with two lives, one answering SysEx messages and one answering blocks of words,
 * and moves it between them through timed restarts. Each public operation that can change the
 * state follows one pattern: take the lock, check state and session, act while collecting the
 * state changes in a local list, release the lock, then pass the list to the listener through
 * fire(). The private helpers that take a Changes list rely on the caller holding the lock, which
 * is not recursive. A block runs from receiveBlock through handleCommand, and handleChunk for page
 * data, into a queue of replies that the host empties one at a time. Flash, version record and
 * program log outlive a restart; the rest of the bootloader's working state does not.
 */
#include "SimUnit.h"
#include "SimCrc32.h"
#include <algorithm>

namespace QuenrowSim
{

const char* toString (UnitState state)
{
    switch (state)
    {
        case UnitState::firmware:               return "firmware";
        case UnitState::restartingToBootloader: return "restarting to bootloader";
        case UnitState::bootloader:             return "bootloader";
        case UnitState::restartingToFirmware:   return "restarting to firmware";
        case UnitState::unplugged:              return "unplugged";
    }

    return "?";
}

namespace
{
    // Compares only what lies between the first and last byte; the caller has already checked
    // those two and that size is at least 2. The size test comes first, so std::equal cannot read
    // past a short message.
    bool bodyIs (const uint8_t* data, size_t size, const uint8_t* body, size_t bodySize)
    {
        return size == bodySize + 2 && std::equal (body, body + bodySize, data + 1);
    }

    // Reads words[index + 1], so the caller must have checked the block's length first. An
    // argument of 0x00000005 has to be followed by 0xFFFFFFFA.
    bool complementFollows (const std::vector<uint32_t>& words, size_t index)
    {
        return words[index + 1] == ~words[index];
    }

    // A recognisable, non-erased image for the bootloader's own pages.
    uint32_t bootloaderPatternWord (int page, int index)
    {
        // Page 2, index 5 gives 0xB0020005: each word tells its own page and position, so a stray
        // write or a mixed-up page shows up in a comparison.
        return 0xB0000000u | ((uint32_t) page << 16) | (uint32_t) index;
    }
}

//==============================================================================
SimUnit::SimUnit (const UnitSetup& s)
    : setup (s),
      customPortNames (s.outputPortName.isNotEmpty() || s.inputPortName.isNotEmpty()),
      state (s.initialState),
      versionRecord (s.versionRecord),
      flash ((size_t) Wire::numPages)
{
    // The order of these defaults matters: the port names are built from modelName, so it has to
    // be filled in first. customPortNames was taken from the untouched argument in the initialiser
    // list, since after this point neither port name is empty.
    if (setup.modelName.isEmpty())
        setup.modelName = nameForModel (setup.modelCode);

    if (setup.outputPortName.isEmpty())
        setup.outputPortName = setup.modelName + " Commands";

    if (setup.inputPortName.isEmpty())
        setup.inputPortName = setup.modelName;

    for (int page = 0; page < Wire::numPages; ++page)
        for (int i = 0; i < Wire::pageWords; ++i)
            flash[(size_t) page][(size_t) i] = page < Wire::firstWritablePage ? bootloaderPatternWord (page, i) : Wire::erasedWord;

    pageBuffer.fill (Wire::erasedWord);
}

SimUnit::~SimUnit() = default;

juce::String SimUnit::nameForModel (uint16_t modelCode)
{
    if (modelCode == Wire::modelCadenzor)   return "Cadenzor";
    if (modelCode == Wire::modelTikkaII)    return "Tikka II";

    return "Unknown " + juce::String (modelCode);
}

//==============================================================================
uint16_t SimUnit::getModelCode() const              { std::lock_guard<std::mutex> l (lock); return setup.modelCode; }
// The override lets a unit report one model in its firmware and another in its bootloader; without
// it both give the same code.
uint16_t SimUnit::getBootloaderModelCode() const    { std::lock_guard<std::mutex> l (lock); return setup.bootloaderModelCode.value_or (setup.modelCode); }
juce::String SimUnit::getModelName() const          { std::lock_guard<std::mutex> l (lock); return setup.modelName; }
juce::String SimUnit::getOutputPortName() const     { std::lock_guard<std::mutex> l (lock); return setup.outputPortName; }
juce::String SimUnit::getInputPortName() const      { std::lock_guard<std::mutex> l (lock); return setup.inputPortName; }
bool SimUnit::hasCustomPortNames() const            { return customPortNames; }
juce::String SimUnit::jackNameFor (int cable)       { return cable == commandCable ? "Commands" : ""; }
bool SimUnit::isOldFirmware() const                 { std::lock_guard<std::mutex> l (lock); return setup.oldFirmware; }

// Affects restarts that begin later. One already announced carried its delay in its
// UnitStateChange and is not timed again.
void SimUnit::setRestartDelays (int toBootloaderMs, int toFirmwareMs)
{
    std::lock_guard<std::mutex> l (lock);
    setup.restartToBootloaderDelayMs = toBootloaderMs;
    setup.restartToFirmwareDelayMs = toFirmwareMs;
}

void SimUnit::setErrorDataPayloadLength (int numBytes)  { std::lock_guard<std::mutex> l (lock); setup.errorDataPayloadLength = numBytes; }
void SimUnit::setOldFirmware (bool shouldBeOld)         { std::lock_guard<std::mutex> l (lock); setup.oldFirmware = shouldBeOld; }

UnitState SimUnit::getState() const                 { std::lock_guard<std::mutex> l (lock); return state; }
int SimUnit::getSession() const                     { std::lock_guard<std::mutex> l (lock); return session; }

// Tests both values under one lock. Calling getSession() and getState() in turn could pair the
// session from before a restart with the state from after it.
bool SimUnit::isInSession (int expectedSession, UnitState expectedState) const
{
    std::lock_guard<std::mutex> l (lock);
    return session == expectedSession && state == expectedState;
}

void SimUnit::setStateListener (std::function<void (const UnitStateChange&)> listener)
{
    std::lock_guard<std::mutex> l (listenerLock);
    stateListener = std::move (listener);
}

//==============================================================================
void SimUnit::changeState (UnitState next, Changes& changes)
{
    // Staying in the same state announces nothing and starts no session. A restart back into the
    // bootloader still counts as a new session, because startRestart has put the unit into a
    // restarting state in between.
    if (next == state)
        return;

    changes.push_back ({ state, next, 0, 0 });
    state = next;

    // Unplugging leaves the number alone; the state check already turns old handles away, and the
    // next boot raises it before the unit can be reached again.
    if (next == UnitState::firmware || next == UnitState::bootloader)
        ++session;
}

// Clears what a restart or loss of power wipes. repliesMade is left out on purpose of the
// numbering: serials run on over the unit's whole life, so a reply from before a restart cannot
// share its number with a later one.
void SimUnit::resetVolatile()
{
    iv = {};
    ivSet = false;
    nextChunk = 0;
    pageComplete = false;
    pageBuffer.fill (Wire::erasedWord);
    unreadReplies.clear();
    matchedCrc.reset();
    silent = false;
}

// Wipes the working state, announces the restarting state under a fresh token and, with no delay,
// finishes on the spot. With delay 0 a restart from firmware to bootloader adds two changes to the
// list: firmware to restartingToBootloader, then restartingToBootloader to bootloader.
void SimUnit::startRestart (bool toBootloader, Changes& changes)
{
    resetVolatile();
    // Raising the token first makes a completion still pending for an earlier restart stale, so it
    // cannot cut this one short.
    ++restartToken;

    // Always announced, even when already restarting, so that the new token gets timed.
    const auto delay = toBootloader ? setup.restartToBootloaderDelayMs : setup.restartToFirmwareDelayMs;
    const auto next = toBootloader ? UnitState::restartingToBootloader : UnitState::restartingToFirmware;
    changes.push_back ({ state, next, restartToken, delay });
    state = next;

    if (delay <= 0)
        finishRestart (changes);
}

// Does nothing outside the two restarting states. That makes a late completeRestart() harmless
// when a zero delay has already finished the restart under the same token.
void SimUnit::finishRestart (Changes& changes)
{
    if (state == UnitState::restartingToBootloader)
        changeState (UnitState::bootloader, changes);
    else if (state == UnitState::restartingToFirmware)
        bootFromFlash (changes);
}

void SimUnit::bootFromFlash (Changes& changes)
{
    // The bootloader starts no firmware whose version record is erased.
    changeState (versionRecord == Wire::erasedVersion ? UnitState::bootloader : UnitState::firmware, changes);
}

// Must be called with the unit's lock released: a listener may call back into the unit, and
// locking the mutex again on the same thread would be undefined behaviour. By the time it runs,
// another thread may have moved the unit on, so the from and to in each change count, not
// getState().
void SimUnit::fire (const Changes& changes)
{
    if (changes.empty())
        return;

    std::function<void (const UnitStateChange&)> listener;

    {
        // The listener is copied out so that listenerLock is not held during the calls either; a
        // listener may then replace itself through setStateListener(). A replacement made
        // meanwhile takes effect from the next fire().
        std::lock_guard<std::mutex> l (listenerLock);
        listener = stateListener;
    }

    if (listener != nullptr)
        for (auto& c : changes)
            listener (c);
}

void SimUnit::completeRestart (int token)
{
    Changes changes;

    {
        std::lock_guard<std::mutex> l (lock);

        // Suppose restart 5 is pending and a power cycle starts restart 6: the completion for 5
        // arrives, differs from restartToken and is dropped, and the unit waits for 6.
        if (token == restartToken)
            finishRestart (changes);
    }

    fire (changes);
}

void SimUnit::unplug()
{
    Changes changes;

    {
        std::lock_guard<std::mutex> l (lock);

        if (state != UnitState::unplugged)
        {
            ++restartToken;   // a restart in progress never completes
            resetVolatile();
            changeState (UnitState::unplugged, changes);
        }
    }

    fire (changes);
}

void SimUnit::plugIn()
{
    Changes changes;

    {
        std::lock_guard<std::mutex> l (lock);

        // Booting goes through restartingToFirmware, so the start-up delay applies here too, and a
        // unit with an erased version record comes up in its bootloader.
        if (state == UnitState::unplugged)
            startRestart (false, changes);
    }

    fire (changes);
}

void SimUnit::powerCycle()
{
    Changes changes;

    {
        std::lock_guard<std::mutex> l (lock);

        // Also accepted in the middle of a restart, even one heading for the bootloader: the new
        // token replaces the old and the unit now boots from its version record.
        if (state != UnitState::unplugged)
        {
            // Power comes back at once; the bootloader then decides from the version record.
            startRestart (false, changes);
        }
    }

    fire (changes);
}

void SimUnit::fallSilent()
{
    std::lock_guard<std::mutex> l (lock);
    // A restart waiting for its reply to be collected is lost along with the queue, so the unit
    // stays in its bootloader.
    unreadReplies.clear();
    silent = true;
}

bool SimUnit::isSilent() const      { std::lock_guard<std::mutex> l (lock); return silent; }

//==============================================================================
uint16_t SimUnit::getVersionRecord() const              { std::lock_guard<std::mutex> l (lock); return versionRecord; }
// Does not change the running state. The value decides between firmware and bootloader only at the
// next boot.
void SimUnit::setVersionRecord (uint16_t blob)          { std::lock_guard<std::mutex> l (lock); versionRecord = blob; }

std::vector<uint32_t> SimUnit::getPage (int pageNumber) const
{
    std::lock_guard<std::mutex> l (lock);

    if (! juce::isPositiveAndBelow (pageNumber, Wire::numPages))
        return {};

    auto& page = flash[(size_t) pageNumber];
    return { page.begin(), page.end() };
}

void SimUnit::setPage (int pageNumber, const std::vector<uint32_t>& words)
{
    std::lock_guard<std::mutex> l (lock);
    jassert (juce::isPositiveAndBelow (pageNumber, Wire::numPages) && words.size() == (size_t) Wire::pageWords);

    if (juce::isPositiveAndBelow (pageNumber, Wire::numPages))
    {
        // Fewer words than a page leave the rest erased and surplus words are cut off, so the page
        // is replaced as a whole and keeps nothing of its former content.
        auto& page = flash[(size_t) pageNumber];
        page.fill (Wire::erasedWord);
        std::copy_n (words.begin(), std::min (words.size(), page.size()), page.begin());
    }
}

bool SimUnit::isPageErased (int pageNumber) const
{
    // Goes through getPage(), which does its own locking, so the lock must not be held here. An
    // out-of-range page comes back empty, and all_of over nothing is true.
    const auto page = getPage (pageNumber);
    return std::all_of (page.begin(), page.end(), [] (uint32_t w) { return w == Wire::erasedWord; });
}

std::array<uint32_t, 4> SimUnit::getIV() const          { std::lock_guard<std::mutex> l (lock); return iv; }
bool SimUnit::hasIV() const                             { std::lock_guard<std::mutex> l (lock); return ivSet; }
bool SimUnit::holdsCompletePage() const                 { std::lock_guard<std::mutex> l (lock); return pageComplete; }
std::vector<ProgramRecord> SimUnit::getProgramLog() const { std::lock_guard<std::mutex> l (lock); return programLog; }
int SimUnit::getNextChunkIndex() const                  { std::lock_guard<std::mutex> l (lock); return nextChunk; }

std::vector<uint32_t> SimUnit::getHeldPage() const
{
    std::lock_guard<std::mutex> l (lock);
    return { pageBuffer.begin(), pageBuffer.end() };
}

//==============================================================================
bool SimUnit::receiveSysEx (int expectedSession, const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>& replies)
{
    Changes changes;

    {
        std::lock_guard<std::mutex> l (lock);

        // The session test turns away a message addressed to ports from before a restart, even if
        // the unit is running its firmware again by now.
        if (state != UnitState::firmware || session != expectedSession)
            return false;

        // The size test guards data[0] and data[size - 1]. A badly framed message still returns
        // true: it reached the unit, which simply has no answer to it.
        if (size < 2 || data[0] != Wire::sysExStart || data[size - 1] != Wire::sysExEnd)
            return true;

        if (setup.oldFirmware)
        {
            if (bodyIs (data, size, Wire::sysExOldErrorDataQuery, sizeof (Wire::sysExOldErrorDataQuery)))
            {
                // Error data, then the version as four 4-bit groups: minor low, minor high, major low, major high.
                const auto payload = (size_t) std::max (4, setup.errorDataPayloadLength);
                std::vector<uint8_t> reply (payload + 2);
                reply.front() = Wire::sysExStart;
                reply.back() = Wire::sysExEnd;

                // The mask keeps the filler within 7 bits, as MIDI requires of SysEx data bytes: i
                // = 19 gives 133, sent as 5.
                for (size_t i = 1; i <= payload - 4; ++i)
                    reply[i] = (uint8_t) ((i * 7) & 0x7F);

                // The record keeps the major number above bit 7 and the minor in the low 7 bits.
                // 0x0107 splits into major 2 and minor 7 and goes out as 7, 0, 2, 0.
                const int minor = versionRecord & 0x7F;
                const int major = (versionRecord >> 7) & 0x7F;
                reply[payload - 3] = (uint8_t) (minor & 0xF);
                reply[payload - 2] = (uint8_t) (minor >> 4);
                reply[payload - 1] = (uint8_t) (major & 0xF);
                reply[payload]     = (uint8_t) (major >> 4);
                replies.push_back (std::move (reply));
            }

            return true;
        }

        if (bodyIs (data, size, Wire::sysExVersionQuery, sizeof (Wire::sysExVersionQuery)))
        {
            std::vector<uint8_t> reply { Wire::sysExStart };

            // Model first, then version, each as four groups with the lowest first. Model 16
            // (0x0010) becomes 0, 1, 0, 0. Unlike the old reply, the version is sent as plain 16
            // bits, so 0x0107 becomes 7, 0, 1, 0.
            for (auto field : { setup.modelCode, versionRecord })
                for (int group = 0; group < 4; ++group)
                    reply.push_back ((uint8_t) ((field >> (4 * group)) & 0xF));

            reply.push_back (Wire::sysExEnd);
            replies.push_back (std::move (reply));
        }
        else if (bodyIs (data, size, Wire::sysExRestartToBootloader, sizeof (Wire::sysExRestartToBootloader)))
        {
            startRestart (true, changes);
        }
    }

    fire (changes);
    return true;
}

// getSession() locks and unlocks before the message is handed over. If the unit restarts in
// between, the message is lost and the list comes back empty.
std::vector<std::vector<uint8_t>> SimUnit::receiveSysEx (const std::vector<uint8_t>& message)
{
    std::vector<std::vector<uint8_t>> replies;
    receiveSysEx (getSession(), message.data(), message.size(), replies);
    return replies;
}

//==============================================================================
bool SimUnit::receiveBlock (int expectedSession, const std::vector<uint32_t>& words)
{
    Changes changes;
    bool delivered = false;

    {
        std::lock_guard<std::mutex> l (lock);

        if (state == UnitState::bootloader && session == expectedSession)
        {
            if (silent)
            {
                // Taken by its USB hardware, never looked at.
                delivered = true;
            }
            else if (restartIsQueued())
            {
                // It was already on its way into the firmware; this block arrives too late.
                startRestart (false, changes);
            }
            else
            {
                bool restart = false;
                const auto word = handleCommand (words, restart);

                // The reply pushed out here cannot be one that carries a restart: once such a
                // reply is queued, the next block takes the branch above, so it is the newest in
                // the queue.
                if (unreadReplies.size() >= maxUnreadReplies)
                    unreadReplies.pop_front();

                // Serials follow the order of the queue without gaps, since replies join at the
                // back and leave at the front. getReplyQueue() relies on this to describe the
                // queue by its oldest serial and a count.
                unreadReplies.push_back ({ word, restart, repliesMade++ });
                delivered = true;
            }
        }
    }

    fire (changes);
    return delivered;
}

void SimUnit::receiveBlock (const std::vector<uint32_t>& words)
{
    receiveBlock (getSession(), words);
}

bool SimUnit::restartIsQueued() const
{
    return std::any_of (unreadReplies.begin(), unreadReplies.end(), [] (const Reply& r) { return r.restartAfter; });
}

// Shared by reading and dropping, so either one sets off a waiting restart. An empty queue changes
// nothing.
void SimUnit::collectReply (Changes& changes)
{
    if (unreadReplies.empty())
        return;

    // Saved before the pop, and startRestart comes last because it empties the queue itself.
    const auto restart = unreadReplies.front().restartAfter;
    unreadReplies.pop_front();

    if (restart)
        startRestart (false, changes);
}

int SimUnit::countReplies (int expectedSession) const
{
    std::lock_guard<std::mutex> l (lock);
    return state == UnitState::bootloader && session == expectedSession ? (int) unreadReplies.size() : -1;
}

SimUnit::ReplyQueue SimUnit::getReplyQueue (int expectedSession) const
{
    std::lock_guard<std::mutex> l (lock);

    if (state != UnitState::bootloader || session != expectedSession)
        return {};

    // With nothing unread, oldestSerial is the serial the next reply will get. After five replies,
    // all collected, the result is count 0 and oldestSerial 5.
    return { (int) unreadReplies.size(), unreadReplies.empty() ? repliesMade : unreadReplies.front().serial };
}

SimUnit::Collected SimUnit::takeReply (int expectedSession)
{
    Changes changes;
    Collected c;

    {
        std::lock_guard<std::mutex> l (lock);

        if (state != UnitState::bootloader || session != expectedSession)
        {
            c.gone = true;
        }
        else
        {
            // The reply is copied out before collectReply removes it. If it carries a restart, the
            // unit has already left its bootloader by the time the caller sees the word.
            c.hasReply = ! unreadReplies.empty();
            c.word = c.hasReply ? unreadReplies.front().word : 0;
            c.serial = c.hasReply ? unreadReplies.front().serial : -1;
            collectReply (changes);
        }
    }

    fire (changes);
    return c;
}

// An empty result covers both a unit that is gone and one with no reply waiting; the overload
// taking a session tells them apart.
std::optional<uint32_t> SimUnit::takeReply()
{
    auto c = takeReply (getSession());
    return c.hasReply ? std::optional<uint32_t> (c.word) : std::nullopt;
}

void SimUnit::dropReply (int expectedSession)
{
    Changes changes;

    {
        std::lock_guard<std::mutex> l (lock);

        if (state == UnitState::bootloader && session == expectedSession)
            collectReply (changes);
    }

    fire (changes);
}

//==============================================================================
uint32_t SimUnit::handleCommand (const std::vector<uint32_t>& words, bool& restart)
{
    // A "program page" counts as verified only right after a matching CRC check.
    const auto matchedBefore = std::exchange (matchedCrc, std::nullopt);

    if (words.empty())
        return Wire::replyBadLength;

    const auto first = words[0];

    // The upper half must be the complement of the lower half: a lower half of 0x1234 needs 0xEDCB
    // above it. The lowest byte is the marker and the next one the command code.
    if ((first & 0xFFu) != Wire::commandMarker || (first >> 16) != (~first & 0xFFFFu))
    {
        nextChunk = 0;
        return Wire::replyBadCommandWord;
    }

    const auto code = (int) ((first >> 8) & 0xFFu);

    if (code >= Wire::cmdFirstChunk && code <= Wire::cmdLastChunk)
        return handleChunk (code - Wire::cmdFirstChunk, words);

    // Resets only the chunk sequence. A page already completed stays held, which is what lets a
    // CRC check and then a program command follow the last chunk.
    nextChunk = 0;

    auto wantWords = [&words] (size_t n) { return words.size() == n; };
    // Compared unsigned, so a huge page word is refused and cannot turn into a negative index.
    auto pageAllowed = [] (uint32_t page) { return page >= (uint32_t) Wire::firstWritablePage && page < (uint32_t) Wire::numPages; };

    switch (code)
    {
        case Wire::cmdRestartToFirmware:
            if (! wantWords (1)) return Wire::replyBadLength;
            restart = true;
            return Wire::replyDone;

        case Wire::cmdIdentify:
            if (! wantWords (1)) return Wire::replyBadLength;
            return Wire::dataReply (setup.bootloaderModelCode.value_or (setup.modelCode));

        case Wire::cmdReadVersion:
            if (! wantWords (1)) return Wire::replyBadLength;
            return Wire::dataReply (versionRecord);

        case Wire::cmdErasePage:
        {
            if (! wantWords (3)) return Wire::replyBadLength;
            if (! complementFollows (words, 1)) return Wire::replyBadComplement;

            // The complement covers all 32 bits, and only then is bit 31 masked off: 0x80000005
            // means page 5.
            const auto page = words[1] & 0x7FFFFFFFu;
            if (! pageAllowed (page)) return Wire::replyPageRefused;

            flash[page].fill (Wire::erasedWord);
            return Wire::replyDone;
        }

        case Wire::cmdEraseVersion:
            if (! wantWords (1)) return Wire::replyBadLength;
            versionRecord = Wire::erasedVersion;
            return Wire::replyDone;

        case Wire::cmdWriteVersion:
            if (! wantWords (3)) return Wire::replyBadLength;
            if (! complementFollows (words, 1)) return Wire::replyBadComplement;
            // The record has 16 bits. Without this test the cast below would store 0x10107 as
            // 0x0107.
            if (words[1] > 0xFFFFu) return Wire::replyBadArgument;
            versionRecord = (uint16_t) words[1];
            return Wire::replyDone;

        case Wire::cmdCheckCrc:
            if (! wantWords (3)) return Wire::replyBadLength;
            if (! complementFollows (words, 1)) return Wire::replyBadComplement;
            // An unfinished page gets the same answer as a wrong checksum, so the reply alone does
            // not tell the host which it was.
            if (! pageComplete) return Wire::replyCrcWrong;
            if (SimCrc32::ofWords (pageBuffer.data(), pageBuffer.size()) != words[1]) return Wire::replyCrcWrong;
            matchedCrc = words[1];
            return Wire::replyCrcMatch;

        case Wire::cmdProgramPage:
        {
            if (! wantWords (3)) return Wire::replyBadLength;
            if (! complementFollows (words, 1)) return Wire::replyBadComplement;

            const auto page = words[1] & 0x7FFFFFFFu;
            if (! pageAllowed (page)) return Wire::replyPageRefused;
            if (! pageComplete) return Wire::replyNoPageHeld;

            // Needs a complete page but no CRC check; the log entry shows whether a matching one
            // came just before. The buffer stays held, so the same content can be programmed into
            // another page without sending the chunks again.
            flash[page] = pageBuffer;
            programLog.push_back ({ (int) page, matchedBefore });
            return Wire::replyDone;
        }

        case Wire::cmdSetIv:
            if (! wantWords (9)) return Wire::replyBadLength;

            // All four complements are checked before any word is stored, so a refused command
            // leaves the previous IV whole. The values sit in words 1 to 4, their complements in 5
            // to 8.
            for (size_t i = 1; i <= 4; ++i)
                if (words[i + 4] != ~words[i])
                    return Wire::replyBadComplement;

            for (size_t i = 0; i < 4; ++i)
                iv[i] = words[i + 1];

            ivSet = true;
            return Wire::replyDone;

        default:
            return Wire::replyUnknownCommand;
    }
}

// Fills the page buffer in sequence; nextChunk is the only chunk accepted besides 0. If chunk 3
// arrives twice, the second finds 4 expected, is refused, and the host has to begin again at 0.
uint32_t SimUnit::handleChunk (int chunkIndex, const std::vector<uint32_t>& words)
{
    const bool last = chunkIndex == Wire::numChunks - 1;

    if (chunkIndex != 0 && chunkIndex != nextChunk)
    {
        nextChunk = 0;
        return Wire::replyChunkOutOfOrder;
    }

    // The last chunk carries a single word after the command word, the others wordsPerChunk. For a
    // page of 256 words in 18 chunks, 17 times 15 fills words 0 to 254 and the last chunk supplies
    // word 255.
    if (words.size() != (last ? 2u : (size_t) Wire::wordsPerChunk + 1))
    {
        nextChunk = 0;
        return Wire::replyBadLength;
    }

    // Done only after the length check, so a malformed first chunk leaves a page completed earlier
    // usable. From here until the last chunk the buffer mixes old and new words and must not count
    // as complete.
    if (chunkIndex == 0)
        pageComplete = false;

    if (last)
    {
        pageBuffer[Wire::pageWords - 1] = words[1];
        pageComplete = true;
        nextChunk = 0;
        return Wire::replyDone;
    }

    // The length check above keeps this copy inside the buffer. Chunk 2, at 15 words each, lands
    // at words 30 to 44.
    std::copy (words.begin() + 1, words.end(), pageBuffer.begin() + chunkIndex * Wire::wordsPerChunk);
    nextChunk = chunkIndex + 1;
    return Wire::replyMore;
}

} // namespace QuenrowSim
