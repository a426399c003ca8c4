#pragma once

#include <quenrow_bootloader/UsbApi.h>
#include <juce_core/juce_core.h>
#include <zlib.h>
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace QuenrowTest
{

/**
    A small model of one unit in its bootloader as the USB stack shows it, on a virtual clock,
    written from the wire tables alone (it shares no code with the link or the simulator):
    every block it takes makes one reply, and the replies leave its IN endpoint in order. How
    each reply fares is the test's choice (setFates): on time, late by some milliseconds
    counted from its block, or lost; a late one holds back every reply behind it. Words an
    earlier program left can be put in front (leaveWord), and the endpoint outlives the link
    objects that open it, as a unit's does across processes.

    Time moves only as the transfers wait: a read that finds a reply waits until it is there,
    one that finds none within its time-out waits the whole time-out; advance() lets time pass
    away from the link.

    It keeps score of what the link did with the replies (getViolations): a read right after a
    block that brings another block's reply of the kind that block expects (the link takes it
    for the answer), and a "program page" that did not come right after a CRC check the unit
    answered 0xC7. Queries are judged by the caller, against getModelCode() and
    getVersionRecord(). Single-threaded, as the link uses it.
*/
class ModelBootloader : public Quenrow::UsbApi
{
public:
    using Page = std::array<juce::uint32, 256>;

    struct Fate
    {
        bool lost = false;
        double latenessMs = 0;     // after its block reached the unit
    };

    /** Decides each reply's fate, from the serial of its block (0, 1, ... over the model's life) and its command code. */
    using FateSource = std::function<Fate (int blockSerial, int commandCode)>;

    ModelBootloader (juce::uint16 modelCodeToReport, juce::uint16 versionRecordToHold)
        : modelCode (modelCodeToReport), versionRecord (versionRecordToHold)
    {
        oldPage.fill (0x5A5A0F0Fu);
        erasedPage.fill (0xFFFFFFFFu);
    }

    void setFates (FateSource source)                   { fates = std::move (source); }

    /** A word some earlier program's block made: in the endpoint already (0) or on its way for that long. */
    void leaveWord (juce::uint32 word, double availableInMs)
    {
        queue.push_back ({ word, -1, juce::jmax (lastAvailable (), nowMs + juce::jmax (0.0, availableInMs)) });
    }

    /** The next block with this command code is refused with `refusal` instead of being carried out. */
    void refuseNext (int commandCode, juce::uint32 refusal)     { refusals.push_back ({ commandCode, refusal }); }

    /** From now on the unit takes blocks but neither carries them out nor answers. */
    void goSilent()                                     { silent = true; }

    void advance (double ms)                            { nowMs += ms; }
    double now() const noexcept                         { return nowMs; }

    juce::uint16 getModelCode() const noexcept          { return modelCode; }
    juce::uint16 getVersionRecord() const noexcept      { return versionRecord; }
    /** Flash page 4..127; an untouched one holds old code. */
    const Page& getPage (int page) const
    {
        const auto it = programmed.find (page);
        return it != programmed.end() ? it->second : (erased.count (page) > 0 ? erasedPage : oldPage);
    }

    bool isErased (int page) const      { return erased.count (page) > 0; }

    int getNumBlocks() const noexcept                   { return (int) blocks.size(); }
    int countBlocks (int commandCode) const
    {
        return (int) std::count_if (blocks.begin(), blocks.end(), [commandCode] (const Block& b) { return b.code == commandCode; });
    }

    const juce::StringArray& getViolations() const noexcept   { return violations; }
    void addViolation (const juce::String& text)        { violations.add (text); }

    //==============================================================================
    int init() override                                 { return 0; }
    void exit() override                                {}

    ssize_t getDeviceList (libusb_device*** list) override
    {
        listEntries = { device(), nullptr };
        *list = listEntries.data();
        return 1;
    }

    void freeDeviceList (libusb_device**, int) override {}

    // Plugged into port 1 of bus 1.
    uint8_t getBusNumber (libusb_device*) override      { return 1; }

    int getPortNumbers (libusb_device*, uint8_t* portNumbers, int portNumbersLength) override
    {
        if (portNumbersLength < 1)
            return LIBUSB_ERROR_OVERFLOW;

        portNumbers[0] = 1;
        return 1;
    }

    int getDeviceDescriptor (libusb_device*, libusb_device_descriptor* descriptor) override
    {
        *descriptor = {};
        descriptor->idVendor = 0x28E9;
        descriptor->idProduct = 0xA1E4;
        return 0;
    }

    int open (libusb_device*, libusb_device_handle** handle) override
    {
        if (handleOpen)
            return LIBUSB_ERROR_ACCESS;

        handleOpen = true;
        *handle = handleTag();
        return 0;
    }

    void close (libusb_device_handle*) override         { handleOpen = claimed = false; }
    int claimInterface (libusb_device_handle*, int) override    { claimed = true; return 0; }
    int releaseInterface (libusb_device_handle*, int) override  { claimed = false; return 0; }
    int getConfiguration (libusb_device_handle*, int* configuration) override  { *configuration = 1; return 0; }
    int setConfiguration (libusb_device_handle*, int) override  { return 0; }
    int setAutoDetachKernelDriver (libusb_device_handle*, int) override  { return 0; }
    int clearHalt (libusb_device_handle*, unsigned char) override       { return 0; }
    const char* errorText (int code) override           { return libusb_strerror (code); }

    int bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* transferred, unsigned int timeoutMs) override
    {
        *transferred = 0;

        if (handle != handleTag() || ! handleOpen || ! claimed)
        {
            addViolation ("a transfer on a handle that is not open and claimed");
            return LIBUSB_ERROR_IO;
        }

        const bool afterBlock = std::exchange (lastWasOut, endpoint == 0x01);

        if (endpoint == 0x01)
        {
            auto& words = blockWords;
            words.resize ((size_t) (length / 4));

            for (size_t i = 0; i < words.size(); ++i)
                words[i] = (juce::uint32) data[4 * i] | ((juce::uint32) data[4 * i + 1] << 8)
                         | ((juce::uint32) data[4 * i + 2] << 16) | ((juce::uint32) data[4 * i + 3] << 24);

            receiveBlock (words);
            *transferred = length;
            return 0;
        }

        if (queue.empty() || queue.front().availableAt > nowMs + timeoutMs)
        {
            nowMs += timeoutMs;
            return LIBUSB_ERROR_TIMEOUT;
        }

        const auto reply = queue.front();
        queue.pop_front();
        nowMs = juce::jmax (nowMs, reply.availableAt);

        if (length < 4)
            return LIBUSB_ERROR_OVERFLOW;

        for (int b = 0; b < 4; ++b)
            data[b] = (unsigned char) (reply.word >> (8 * b));

        *transferred = 4;

        if (afterBlock)
            judgeAnswer (reply);

        return 0;
    }

private:
    struct Reply
    {
        juce::uint32 word;
        int blockSerial;          // -1: left by an earlier program
        double availableAt;
    };

    struct Block
    {
        int code;
        juce::uint64 hash;
        int lastOtherBlock;       // serial of the last block before it with other words; -1 for none
    };

    static juce::uint32 dataReply (juce::uint16 value)  { return ((juce::uint32) (juce::uint16) ~value << 16) | value; }

    double lastAvailable() const                        { return queue.empty() ? nowMs : queue.back().availableAt; }

    libusb_device* device() noexcept                    { return reinterpret_cast<libusb_device*> (&deviceTagStorage); }
    libusb_device_handle* handleTag() noexcept          { return reinterpret_cast<libusb_device_handle*> (&handleTagStorage); }

    static juce::uint64 hashOf (const std::vector<juce::uint32>& words)
    {
        juce::uint64 h = 1469598103934665603ull ^ words.size();

        for (auto w : words)
            h = (h ^ w) * 1099511628211ull;

        return h;
    }

    /** The reply a read brought right after a block: the link takes it for that block's answer. */
    void judgeAnswer (const Reply& reply)
    {
        const auto& asked = blocks.back();
        const bool sameBlock = reply.blockSerial > asked.lastOtherBlock;

        if (sameBlock || ! looksLikeSuccess (asked.code, reply.word))
            return;

        addViolation ("block #" + juce::String ((int) blocks.size() - 1) + " (0x" + juce::String::toHexString (asked.code)
                      + ") got 0x" + juce::String::toHexString (reply.word) + ", the reply to "
                      + (reply.blockSerial < 0 ? juce::String ("an earlier program's block")
                                               : "block #" + juce::String (reply.blockSerial) + " (0x"
                                                   + juce::String::toHexString (blocks[(size_t) reply.blockSerial].code) + ")"));
    }

    /** Whether a link would take this word as the command's success. Queries are judged by their values. */
    static bool looksLikeSuccess (int code, juce::uint32 word)
    {
        if (code == 0x10 || code == 0x11)
            return false;

        if (code == 0x30)
            return word == 0xC7 || word == 0xD7;

        if (code >= 0x70 && code < 0x81)
            return word == 0xC1;

        return word == 0xC0;
    }

    void receiveBlock (const std::vector<juce::uint32>& words)
    {
        const auto code = words.empty() ? -1 : (int) ((words[0] >> 8) & 0xFF);
        const auto hash = hashOf (words);
        const int serial = (int) blocks.size();
        const int lastOther = blocks.empty() ? -1 : (blocks.back().hash == hash ? blocks.back().lastOtherBlock : serial - 1);
        blocks.push_back ({ code, hash, lastOther });

        if (silent)
            return;

        const auto word = carryOut (code, words);
        const auto fate = fates != nullptr ? fates (serial, code) : Fate {};

        if (! fate.lost)
            queue.push_back ({ word, serial, juce::jmax (lastAvailable(), nowMs + fate.latenessMs) });
    }

    juce::uint32 carryOut (int code, const std::vector<juce::uint32>& w)
    {
        const auto previous = std::exchange (lastCommand, code);
        const auto previousVerdictOk = std::exchange (lastCheckMatched, false);
        const auto n = w.size();

        if (n == 0 || (w[0] & 0xFF) != 0xA5 || (w[0] >> 16) != (~w[0] & 0xFFFF))
            return 0xE1;

        for (auto it = refusals.begin(); it != refusals.end(); ++it)
            if (it->first == code)
            {
                const auto refusal = it->second;
                refusals.erase (it);
                return refusal;
            }

        const bool isChunk = code >= 0x70 && code <= 0x81;

        if (! isChunk && nextChunk != 0 && ! pageComplete)
            nextChunk = 0;

        auto argumentOk = [&] { return n == 3 && w[2] == ~w[1]; };

        switch (code)
        {
            case 0x01: return n == 1 ? 0xC0 : 0xE2;
            case 0x10: return n == 1 ? dataReply (modelCode) : 0xE2;
            case 0x11: return n == 1 ? dataReply (versionRecord) : 0xE2;
            case 0x21: versionRecord = 0xFFFF; return 0xC0;
            case 0x27: if (! argumentOk()) return 0xE8; versionRecord = (juce::uint16) w[1]; return 0xC0;

            case 0x20:
                if (! argumentOk() || w[1] < 4 || w[1] > 127) return 0xE8;
                programmed.erase ((int) w[1]);
                erased.insert ((int) w[1]);
                return 0xC0;

            case 0x38:
                if (n != 9) return 0xE8;
                for (size_t i = 1; i <= 4; ++i)
                    if (w[i + 4] != ~w[i]) return 0xE8;
                return 0xC0;

            case 0x30:
            {
                if (! argumentOk()) return 0xE8;
                const bool matches = pageComplete && w[1] == crcOfHeldPage();
                lastCheckMatched = matches;
                return matches ? 0xC7 : 0xD7;
            }

            case 0x37:
            {
                const auto page = w.size() > 1 ? (w[1] & 0x7FFFFFFFu) : 0;

                if (! argumentOk() || page < 4 || page > 127 || ! pageComplete)
                    return 0xE5;

                if (previous != 0x30 || ! previousVerdictOk)
                    addViolation ("page " + juce::String ((int) page) + " programmed without a CRC check answered 0xC7 right before it");

                programmed[(int) page] = heldPage;
                erased.erase ((int) page);
                return 0xC0;
            }

            default: break;
        }

        if (! isChunk)
            return 0xE1;

        const int index = code == 0x81 ? 17 : code - 0x70;
        const size_t expectedWords = index == 17 ? 2 : 16;

        if (index == 0)
            nextChunk = 0, pageComplete = false;

        if (index != nextChunk || n != expectedWords)
        {
            nextChunk = 0;
            pageComplete = false;
            return 0xE4;
        }

        for (size_t i = 1; i < n; ++i)
            heldPage[(size_t) (15 * index) + i - 1] = w[i];

        nextChunk = index + 1;
        pageComplete = index == 17;
        return index == 17 ? 0xC0 : 0xC1;
    }

    juce::uint32 crcOfHeldPage() const
    {
        // The link's CRC is the complement of the standard CRC-32 over the little-endian bytes.
        unsigned char bytes[4 * 256];

        for (size_t i = 0; i < 256; ++i)
            for (int b = 0; b < 4; ++b)
                bytes[4 * i + (size_t) b] = (unsigned char) (heldPage[i] >> (8 * b));

        return ~(juce::uint32) crc32 (crc32 (0L, Z_NULL, 0), bytes, (uInt) sizeof (bytes));
    }

    juce::uint16 modelCode, versionRecord;
    std::map<int, Page> programmed;     // pages written since; the others hold oldPage unless erased
    std::set<int> erased;
    Page oldPage, erasedPage, heldPage {};
    int nextChunk = 0;
    bool pageComplete = false;
    int lastCommand = -1;
    bool lastCheckMatched = false;
    bool silent = false;

    std::deque<Reply> queue;
    std::vector<Block> blocks;
    std::vector<std::pair<int, juce::uint32>> refusals;
    FateSource fates;
    double nowMs = 0;
    bool lastWasOut = false;

    std::vector<juce::uint32> blockWords;
    bool handleOpen = false, claimed = false;
    std::vector<libusb_device*> listEntries;
    int deviceTagStorage = 0, handleTagStorage = 0;
    juce::StringArray violations;
};

} // namespace QuenrowTest
