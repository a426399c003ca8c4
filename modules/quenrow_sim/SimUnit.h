#pragma once

#include "SimWire.h"
#include <juce_core/juce_core.h>
#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace QuenrowSim
{

/** What the unit is doing, as seen from the host. */
enum class UnitState
{
    firmware,                 // USB-MIDI ports present, answers SysEx
    restartingToBootloader,   // neither MIDI nor USB
    bootloader,               // USB device 0x28E9:0xA1E4, answers bulk commands
    restartingToFirmware,     // neither; ends in firmware, or in the bootloader again if the version record is erased
    unplugged
};

const char* toString (UnitState state);

/** How a unit is built. The names default from the model code ("Tikka II", "Tikka II Commands"). */
struct UnitSetup
{
    uint16_t modelCode = Wire::modelTikkaII;
    std::optional<uint16_t> bootloaderModelCode;     // what the bootloader reports; defaults to modelCode
    uint16_t versionRecord = Wire::versionBlob (2, 7);   // Wire::erasedVersion = erased
    UnitState initialState = UnitState::firmware;        // firmware, bootloader or unplugged
    juce::String modelName;          // empty: "Cadenzor" for 1, "Tikka II" for 16, "Unknown <code>" else
    juce::String outputPortName;     // host output (to the device); empty: modelName + " Commands", or as the host's naming has it
    juce::String inputPortName;      // host input (from the device); empty: modelName, or as the host's naming has it
    bool oldFirmware = false;        // answers only the old error-data request
    int errorDataPayloadLength = 164;   // old error-data reply payload bytes (the device sends 164 or >= 224)
    int restartToBootloaderDelayMs = 0;
    int restartToFirmwareDelayMs = 0;   // also the boot time after power loss or plugging in

    static UnitSetup tikkaII (uint16_t version)              { UnitSetup s; s.modelCode = Wire::modelTikkaII; s.versionRecord = version; return s; }
    static UnitSetup cadenzor (uint16_t version)             { UnitSetup s; s.modelCode = Wire::modelCadenzor; s.versionRecord = version; return s; }
    static UnitSetup oldCadenzor (uint16_t version, int payloadLength = 164)
    {
        auto s = cadenzor (version);
        s.oldFirmware = true;
        s.errorDataPayloadLength = payloadLength;
        return s;
    }
};

/** One "program page" a unit's bootloader carried out. */
struct ProgramRecord
{
    int pageNumber = 0;
    std::optional<uint32_t> matchedCrc;   // the CRC of the check answered 0xC7 just before, if the command before was one
};

/** A state change as the unit announces it. */
struct UnitStateChange
{
    UnitState from, to;
    int restartToken = 0;   // for a change into a restarting state: pass to completeRestart()
    int delayMs = 0;        // for a change into a restarting state: how long the restart takes
};

/**
    One simulated Quenrow device, free of any transport: SysEx bytes in and out while its
    firmware runs, blocks of words in and one reply word out while its bootloader runs.

    The firmware answers the version request with the model and version as 4-bit groups,
    restarts into its bootloader on request, and ignores everything else; an old-firmware
    unit answers only the old error-data request (it ignores the restart request too).
    Current firmware never answers the old request.

    The bootloader checks the marker and complement of every command word and the
    complement of every argument, keeps the IV and a page buffer filled by the 18 chunks
    0x70..0x81 in order (0x70 always starts a page afresh; any other chunk out of order,
    or any other command in between, resets the sequence), compares CRCs over a complete
    held page (an incomplete page never matches: 0xD7), programs pages 4..127 (bits 0-30
    of the page word; pages 0-3 and beyond the flash are refused), erases pages, erases
    and writes the version record and answers identify and version queries with data
    replies. A malformed or refused command gets one of the error words 0xE1..0xE8
    (Wire::replyBadCommandWord .. Wire::replyBadArgument), never silence. Replies wait in
    order, as in a device's IN endpoint: a host that leaves one unread reads every later
    reply one command late. At most maxUnreadReplies wait; beyond that the oldest is lost.
    Every "program page" it carries out is logged with the CRC check answered 0xC7 right
    before it, if the command before was one (getProgramLog). A bootloader that has fallen
    silent (fallSilent) takes blocks without carrying them out or answering until it restarts.

    Restarts: the restart-to-firmware command is answered 0xC0 and the unit restarts once
    that reply has been collected (takeReply or dropReply), or when a block arrives first. A restart ends in the firmware
    when the version record is valid, else in the bootloader again. A delay of 0 completes
    a restart at once; otherwise the unit stays in the restarting state until someone calls
    completeRestart() with the token it announced (SimWorld does that on its clock thread).
    Each entry into firmware or bootloader starts a new session: host handles and ports of
    an older session are gone.

    Thread-safe: every member locks the unit. The state listener is called after the lock
    has been released, on the thread that caused the change.
*/
class SimUnit
{
public:
    explicit SimUnit (const UnitSetup& setup);
    ~SimUnit();

    //==============================================================================
    // Identity and configuration
    uint16_t getModelCode() const;
    uint16_t getBootloaderModelCode() const;
    juce::String getModelName() const;
    juce::String getOutputPortName() const;
    juce::String getInputPortName() const;

    /** True when the setup named a port: the unit then shows just those two, whatever the host's naming. */
    bool hasCustomPortNames() const;

    /** Its USB-MIDI jacks, as the device's descriptors give them: one pair per cable, the first
        unnamed, the second named "Commands". Replies go out on cable 0 and on the request's cable. */
    static constexpr int numMidiCables = 2;
    static constexpr int commandCable = 1;
    static juce::String jackNameFor (int cable);
    bool isOldFirmware() const;

    void setRestartDelays (int toBootloaderMs, int toFirmwareMs);
    void setErrorDataPayloadLength (int numBytes);
    void setOldFirmware (bool shouldBeOld);

    //==============================================================================
    // State
    UnitState getState() const;

    /** Increases on every entry into firmware or bootloader. */
    int getSession() const;

    /** Called after every state change, outside the unit's lock. */
    void setStateListener (std::function<void (const UnitStateChange&)> listener);

    /** Completes a restart announced with this token; stale tokens are ignored. */
    void completeRestart (int restartToken);

    /** Pulls the plug: the unit vanishes from both hosts; IV, page buffer and reply are lost. */
    void unplug();

    /** Plugs it back in: boots like after power loss. Ignored unless unplugged. */
    void plugIn();

    /** Power loss: restarts at once with its flash as it is (firmware if the version record is valid). */
    void powerCycle();

    /** Its bootloader hangs: it loses what it held and from now on takes blocks without carrying them out or
        answering, until it restarts (power loss, replug). */
    void fallSilent();
    bool isSilent() const;

    //==============================================================================
    // Flash, as the device holds it
    uint16_t getVersionRecord() const;
    void setVersionRecord (uint16_t blob);

    /** Page 0..127, 256 words; erased words are 0xFFFFFFFF. Pages 0-3 start filled with a bootloader pattern. */
    std::vector<uint32_t> getPage (int pageNumber) const;
    void setPage (int pageNumber, const std::vector<uint32_t>& words);
    bool isPageErased (int pageNumber) const;

    std::array<uint32_t, 4> getIV() const;
    bool hasIV() const;

    /** The page buffer the chunks fill; complete once chunk 0x81 was taken. */
    std::vector<uint32_t> getHeldPage() const;
    bool holdsCompletePage() const;

    /** Index of the chunk expected next (0 = 0x70). */
    int getNextChunkIndex() const;

    /** Every "program page" carried out, in order, since the unit was built. */
    std::vector<ProgramRecord> getProgramLog() const;

    //==============================================================================
    // Firmware side: a whole SysEx message in (F0 ... F7), whole replies out.
    // Returns false when the unit is not running its firmware in that session (the message is lost).
    bool receiveSysEx (int session, const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>& replies);
    std::vector<std::vector<uint8_t>> receiveSysEx (const std::vector<uint8_t>& message);   // current session

    //==============================================================================
    // Bootloader side: one bulk OUT block in, one reply word held until collected.
    // Returns false when the unit is not in its bootloader in that session (the device is gone).
    bool receiveBlock (int session, const std::vector<uint32_t>& words);
    void receiveBlock (const std::vector<uint32_t>& words);   // current session

    struct Collected
    {
        bool gone = false;        // not in its bootloader in that session
        bool hasReply = false;
        uint32_t word = 0;
        int64_t serial = -1;      // of the reply collected (see getReplyQueue)
    };

    /** Collects the held reply word (a bulk IN). */
    Collected takeReply (int session);
    std::optional<uint32_t> takeReply();   // current session

    /** Loses the oldest unread reply (the host's read timed out); counts as collected for a pending restart. */
    void dropReply (int session);

    /** Unread replies in that session; -1 when the unit is not in its bootloader in that session. */
    int countReplies (int session) const;

    /** The unread replies, oldest first: every reply the unit makes gets the next serial number
        over its life, so a host can follow each one from the block that made it to the read that
        collects it (or its loss). */
    struct ReplyQueue
    {
        int count = -1;            // -1: not in its bootloader in that session
        int64_t oldestSerial = 0;  // the unread ones are oldestSerial .. oldestSerial + count - 1
    };

    ReplyQueue getReplyQueue (int session) const;

    static constexpr size_t maxUnreadReplies = 16;

    bool isInSession (int session, UnitState state) const;

    /** The human-readable name for a model code, as the device's ports carry it. */
    static juce::String nameForModel (uint16_t modelCode);

private:
    using Changes = std::vector<UnitStateChange>;

    void changeState (UnitState next, Changes& changes);
    void startRestart (bool toBootloader, Changes& changes);
    void finishRestart (Changes& changes);
    void bootFromFlash (Changes& changes);
    void resetVolatile();
    void fire (const Changes& changes);

    uint32_t handleCommand (const std::vector<uint32_t>& words, bool& restartAfterReply);
    bool restartIsQueued() const;
    uint32_t handleChunk (int chunkIndex, const std::vector<uint32_t>& words);
    void collectReply (Changes& changes);

    mutable std::mutex lock;
    UnitSetup setup;
    bool customPortNames = false;
    UnitState state;
    int session = 1;
    int restartToken = 0;
    bool restartGoesToBootloader = false;

    uint16_t versionRecord;
    std::vector<std::array<uint32_t, Wire::pageWords>> flash;
    std::array<uint32_t, 4> iv {};
    bool ivSet = false;
    std::array<uint32_t, Wire::pageWords> pageBuffer {};
    int nextChunk = 0;
    bool pageComplete = false;
    bool silent = false;

    struct Reply { uint32_t word; bool restartAfter; int64_t serial; };
    std::deque<Reply> unreadReplies;                  // unread, oldest first
    int64_t repliesMade = 0;
    std::optional<uint32_t> matchedCrc;         // set by a CRC check answered 0xC7, cleared by the next command
    std::vector<ProgramRecord> programLog;

    std::function<void (const UnitStateChange&)> stateListener;
    std::mutex listenerLock;

    JUCE_DECLARE_NON_COPYABLE (SimUnit)
};

} // namespace QuenrowSim
