/*
 * Pins down how the simulated unit and the hosts around it behave: reply words, state changes,
 * error codes and timing. Helpers written here build the command words, page chunks and CRC apart
 * from the simulator's own code, so the two can be held against each other. Some tests drive a
 * unit directly through receiveBlock, takeReply and receiveSysEx; others reach it through a
 * SimWorld, with RawUsb and RawMidi as the host program. Fault rules go into the world's plan
 * before the transfer or request they are to hit, and the transcript tells afterwards what passed.
 * A USB exchange needs the device opened, configured and claimed first, and each reply must be
 * read before the next can be seen.
 */
#include <gtest/gtest.h>
#include <quenrow_sim/quenrow_sim.h>
#include <atomic>
#include <thread>

// The simulated device, driven only through raw seam calls and checked against the wire
// tables written out here by hand.

using QuenrowSim::SimCrc32;
using QuenrowSim::SimUnit;
using QuenrowSim::SimWorld;
using QuenrowSim::SysExFault;
using QuenrowSim::SysExRequest;
using QuenrowSim::SysExTrigger;
using QuenrowSim::TranscriptEntry;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
using QuenrowSim::UnitStateChange;
using QuenrowSim::UsbCall;
using QuenrowSim::UsbFault;
using QuenrowSim::UsbTrigger;

namespace
{
    using Words = std::vector<uint32_t>;
    using Bytes = std::vector<uint8_t>;

    // Command word as the wire table frames it: A5, code, then the complement of both bytes.
    uint32_t cmd (uint32_t code)
    {
        // For code 0x10 the low half is 0x10A5 and its complement 0xEF5A, which gives 0xEF5A10A5.
        // The code must fit one byte, or it would spill into the upper half.
        const uint32_t low = 0xA5 + 256 * code;
        return low + 65536 * (low ^ 0xFFFF);
    }

    // The CRC as the table states it: whole words, bitwise, no final inversion.
    uint32_t referenceCrc (const Words& words)
    {
        // The start value is also the result for an empty list, as the first table vector expects.
        uint32_t crc = 0xFFFFFFFF;

        for (auto w : words)
        {
            // Taking a whole word in at once and shifting 32 times equals feeding its four bytes
            // lowest first. So 0x64636261 gives the usual CRC-32 of the text abcd before its final
            // inversion, 0x127D32EE.
            crc ^= w;

            for (int i = 0; i < 32; ++i)
                crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
        }

        return crc;
    }

    // Each word depends on the seed and on its position, and the 256 words of a page all differ.
    // So a page with words lost, repeated or swapped cannot compare equal, and pages from
    // different seeds do not match either.
    Words testPage (uint32_t seed)
    {
        Words page (256);

        for (uint32_t i = 0; i < 256; ++i)
            page[i] = seed * 0x01000193 + i * 0x9E3779B9;

        return page;
    }

    // Chunk i of a page: 0x70 + i with 15 words, or 0x81 with the last word.
    Words chunk (const Words& page, int i)
    {
        // The 17 chunks before this one carry 17 * 15 = 255 words, so one word is left for the
        // last. Its command 0x81 is simply 0x70 + 17.
        if (i == 17)
            return { cmd (0x81), page[255] };

        // Chunk 3, for example, is command 0x73 with the page words 45 to 59. The index must be
        // from 0 to 17, as nothing here checks it.
        Words c { cmd ((uint32_t) (0x70 + i)) };
        c.insert (c.end(), page.begin() + 15 * i, page.begin() + 15 * i + 15);
        return c;
    }

    // The bootloader wants each argument followed by its bitwise complement and answers 0xE3 if
    // the two do not fit.
    Words withComplement (uint32_t command, uint32_t argument)   { return { command, argument, ~argument }; }

    // Taking the reply is part of the protocol, not just a look at it: a restart goes ahead once
    // its reply has been taken. A missing reply fails the test and gives 0, which none of the
    // expected reply words equals.
    uint32_t exchangeOn (SimUnit& unit, const Words& words)
    {
        unit.receiveBlock (words);
        auto reply = unit.takeReply();
        EXPECT_TRUE (reply.has_value());
        return reply.value_or (0);
    }

    // These are whole messages with their F0 and F7 bytes, because midiOf() and receiveSysEx()
    // both take them in that form.
    const Bytes versionRequest       { 0xF0, 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A, 0xF7 };
    const Bytes errorDataRequest     { 0xF0, 0x7A, 0x2F, 0x10, 0x6B, 0xF7 };
    const Bytes restartRequest       { 0xF0, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, 0xF7 };

    juce::MidiMessage midiOf (const Bytes& b)   { return juce::MidiMessage (b.data(), (int) b.size()); }

    // The braces hold two pointers, which cannot be byte values, so this picks the vector
    // constructor that copies the range between them.
    Bytes bytesOf (const juce::MidiMessage& m)  { return { m.getRawData(), m.getRawData() + m.getRawDataSize() }; }

    // Takes the setup by value, so tikka27 itself keeps its initial state.
    UnitSetup inBootloader (UnitSetup setup)
    {
        setup.initialState = UnitState::bootloader;
        return setup;
    }

    // Its version record is 0x0107: major 2 from bit 7 up, which is 0x0100, plus minor 7.
    const auto tikka27 = UnitSetup::tikkaII (QuenrowSim::Wire::versionBlob (2, 7));

    //==============================================================================
    // The bootloader as a host program sees it through the libusb calls.
    struct RawUsb
    {
        // Keeps a reference, so the world that owns this UsbApi must outlive the object.
        explicit RawUsb (Quenrow::UsbApi& api) : usb (api) {}

        ~RawUsb()
        {
            // A handle may be open although a later step of openBootloader() failed, so the
            // pointer decides here and not that result. A test that closes the handle itself must
            // set it to null first, as the ones with std::exchange do.
            if (handle != nullptr)
            {
                usb.releaseInterface (handle, 0);
                usb.close (handle);
            }
        }

        // Opens the first 0x28E9:0xA1E4 device, selects configuration 1 unless it is active,
        // then claims interface 0; the failing step's code.
        int openBootloader()
        {
            // The count comes back as the return value, and a negative one is an error code. In
            // that case there is no list to free.
            libusb_device** list = nullptr;
            const auto n = usb.getDeviceList (&list);

            if (n < 0)
                return (int) n;

            libusb_device* found = nullptr;

            for (ssize_t i = 0; i < n && found == nullptr; ++i)
            {
                libusb_device_descriptor d {};

                // A device whose descriptor cannot be read is passed over, so such a failure ends
                // as LIBUSB_ERROR_NOT_FOUND. The loop stops at the first match; with several
                // bootloaders the others are not looked at.
                if (usb.getDeviceDescriptor (list[i], &d) == 0 && d.idVendor == 0x28E9 && d.idProduct == 0xA1E4)
                    found = list[i];
            }

            // Opening comes before the list is freed: freeing with 1 drops the list's references
            // to its devices, while an open handle holds one of its own.
            auto r = found != nullptr ? usb.open (found, &handle) : LIBUSB_ERROR_NOT_FOUND;
            usb.freeDeviceList (list, 1);

            // Each step below runs only if r is still 0, so the first failing code is the one
            // returned. The handle stays open even then, which lets a test go on with it after a
            // refused claim.
            int active = -1;
            if (r == 0) r = usb.getConfiguration (handle, &active);
            // Skipped when configuration 1 is active already, since setting it again would act as
            // a reset and is refused while an interface is held.
            if (r == 0 && active != 1) r = usb.setConfiguration (handle, 1);
            if (r == 0) r = usb.claimInterface (handle, 0);
            return r;
        }

        // Splits each word into bytes, lowest first, so 0xEF5A10A5 leaves as A5 10 5A EF.
        int send (const Words& words)
        {
            Bytes bytes;

            for (auto w : words)
                for (int i = 0; i < 4; ++i)
                    bytes.push_back ((uint8_t) (w >> (8 * i)));

            lastWire = bytes;
            // Set to a value no transfer reports, so a test can tell that the call itself wrote
            // the count.
            transferred = -1;
            return usb.bulkTransfer (handle, 0x01, bytes.data(), (int) bytes.size(), &transferred, 1000);
        }

        // The length may be at most 4, the size of the buffer; a test passes 2 to provoke an
        // overflow.
        int receive (uint32_t& word, int length = 4)
        {
            // Zeroed, so that a short reply leaves the missing upper bytes at 0: two bytes of
            // 0xFFEF0010 read as 0x0010.
            unsigned char bytes[4] {};
            transferred = -1;
            // Bit 7 of an endpoint address marks the direction towards the host, so 0x81 is the
            // reading counterpart of 0x01.
            const auto r = usb.bulkTransfer (handle, 0x81, bytes, length, &transferred, 1000);
            word = (uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8) | ((uint32_t) bytes[2] << 16) | ((uint32_t) bytes[3] << 24);
            return r;
        }

        // One command and its reply word; the test fails on any transfer error.
        uint32_t exchange (const Words& words)
        {
            // Uses EXPECT_ because ASSERT_ needs a function returning void. After a failed
            // transfer the reply is normally 0 and the caller's comparison fails as well.
            uint32_t reply = 0;
            EXPECT_EQ (send (words), 0);
            EXPECT_EQ (receive (reply), 0);
            return reply;
        }

        // The bootloader answers 0xC1 while it wants more chunks and 0xC0 once the page is
        // complete. A failed ASSERT_ leaves this helper but not the test that called it.
        void sendPage (const Words& page)
        {
            for (int i = 0; i < 18; ++i)
                ASSERT_EQ (exchange (chunk (page, i)), i < 17 ? 0xC1u : 0xC0u) << "chunk " << i;
        }

        // Not owned; several RawUsb objects may share it, each with a handle of its own.
        Quenrow::UsbApi& usb;
        libusb_device_handle* handle = nullptr;
        // The bytes of the latest send as they were handed to the transfer, kept so that a test
        // can look at their order.
        Bytes lastWire;
        int transferred = 0;
    };

    //==============================================================================
    // Records what a MIDI input delivers, and on which thread.
    struct Collector : public juce::MidiInputCallback
    {
        // Called on the MIDI host's delivery thread.
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            // Set before the pause, so that a test can catch the callback in the middle and see
            // whether stop() waits for it.
            inCallback = true;

            if (holdMs > 0)
                juce::Thread::sleep (holdMs);

            {
                // The test thread reads these lists while the delivery thread adds to them, so
                // both sides take the lock.
                std::lock_guard<std::mutex> l (lock);
                messages.push_back (bytesOf (message));
                threads.push_back (std::this_thread::get_id());
            }

            inCallback = false;

            // Signalled after the message has been stored, so whoever wakes finds it in
            // received(). Clock and note messages do not signal.
            if (message.isSysEx())
                sysExArrived.signal();
        }

        // Returns a copy made under the lock, so the caller can walk through it while further
        // messages arrive.
        std::vector<Bytes> received() const
        {
            std::lock_guard<std::mutex> l (lock);
            return messages;
        }

        std::vector<std::thread::id> callingThreads() const
        {
            std::lock_guard<std::mutex> l (lock);
            return threads;
        }

        mutable std::mutex lock;
        std::vector<Bytes> messages;
        std::vector<std::thread::id> threads;
        // Resets itself when a wait succeeds, so each successful wait uses up one signal; one that
        // nobody waited for stays set until reset() or the next wait.
        juce::WaitableEvent sysExArrived;
        std::atomic<int> holdMs { 0 };
        std::atomic<bool> inCallback { false };
    };

    // The name must match exactly and the first match counts. Without a match the identifier is
    // empty, which the caller passes on to the open call.
    juce::String identifierOf (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& name)
    {
        for (auto& d : devices)
            if (d.name == name)
                return d.identifier;

        return {};
    }

    // Keeps the order of the device list, so comparing the names checks the order too.
    juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        juce::StringArray names;

        for (auto& d : devices)
            names.add (d.name);

        return names;
    }

    // The unit's two MIDI ports opened through the seam, the input started.
    struct RawMidi
    {
        RawMidi (Quenrow::MidiPorts& ports, const juce::String& outputName, const juce::String& inputName, bool start = true)
        {
            // Ports that could not be opened stay null; the constructor does not fail the test, so
            // tests that need a port check it themselves.
            output = ports.openOutput (identifierOf (ports.getAvailableOutputs(), outputName));
            input = ports.openInput (identifierOf (ports.getAvailableInputs(), inputName), &collector);

            if (input != nullptr && start)
                input->start();
        }

        // Sends and waits for the first SysEx back.
        std::optional<Bytes> request (const Bytes& message, int waitMs = 1000)
        {
            // Clears a signal left over from an earlier reply; otherwise the wait below could
            // return before this request was answered.
            collector.sysExArrived.reset();
            output->sendMessageNow (midiOf (message));

            if (! collector.sysExArrived.wait (waitMs))
                return std::nullopt;

            // Clock and note messages may have come in around the reply, so the first byte decides
            // what counts as SysEx.
            for (auto& m : collector.received())
                if (! m.empty() && m[0] == 0xF0)
                    return m;

            return std::nullopt;
        }

        // Declared before the ports, so it is destroyed after them: the input port holds a pointer
        // to it and may call it until it is closed.
        Collector collector;
        std::unique_ptr<Quenrow::MidiOutputPort> output;
        std::unique_ptr<Quenrow::MidiInputPort> input;
    };
}

//==============================================================================
TEST (SimulatorWire, CrcOverWordsMatchesTheTableVectorsAndTheBitwiseDefinition)
{
    struct Case { Words words; uint32_t crc; };

    // The first vector is the bare start value, and the last two words show that the result of one
    // word feeds into the next.
    for (auto& c : { Case { {}, 0xFFFFFFFF },
                     Case { { 0x00000000 }, 0xDEBB20E3 },
                     Case { { 0x64636261 }, 0x127D32EE },
                     Case { { 0x12345678, 0x9ABCDEF0 }, 0x797D6214 } })
    {
        // Both implementations are held against the same literal, so an error shared by the two
        // would still show.
        EXPECT_EQ (SimCrc32::ofWords (c.words.data(), c.words.size()), c.crc);
        EXPECT_EQ (referenceCrc (c.words), c.crc);
    }

    // A full page has no literal here, so the simulator is compared with the bitwise version that
    // the vectors have just confirmed.
    const auto page = testPage (7);
    EXPECT_EQ (SimCrc32::ofWords (page.data(), page.size()), referenceCrc (page));

    // The same two words as in the last vector but in the other order: a sum that ignored the
    // order would give the same value.
    const Words swapped { 0x9ABCDEF0, 0x12345678 };
    EXPECT_NE (SimCrc32::ofWords (swapped.data(), swapped.size()), 0x797D6214u);
}

TEST (SimulatorWire, CommandWordsCarryMarkerCodeAndComplement)
{
    struct Case { uint8_t code; uint32_t word; };

    // Read from the top byte down, a word is the code's complement, 5A as the complement of A5,
    // the code, and A5: code 0x27 gives D8 5A 27 A5.
    for (auto c : { Case { 0x01, 0xFE5A01A5 }, Case { 0x10, 0xEF5A10A5 }, Case { 0x11, 0xEE5A11A5 },
                    Case { 0x20, 0xDF5A20A5 }, Case { 0x21, 0xDE5A21A5 }, Case { 0x27, 0xD85A27A5 },
                    Case { 0x30, 0xCF5A30A5 }, Case { 0x37, 0xC85A37A5 }, Case { 0x38, 0xC75A38A5 },
                    Case { 0x81, 0x7E5A81A5 } })
    {
        EXPECT_EQ (QuenrowSim::Wire::commandWord (c.code), c.word) << std::hex << (int) c.code;
        EXPECT_EQ (cmd (c.code), c.word);
    }
}

//==============================================================================
// The bootloader as a state machine, without any transport.
struct SimulatorBootloader : public ::testing::Test
{
    // GoogleTest builds the fixture anew for each test, so flash, held page, IV and replies start
    // fresh every time.
    SimUnit unit { inBootloader (tikka27) };

    uint32_t exchange (const Words& words)   { return exchangeOn (unit, words); }

    // The same sequence as RawUsb::sendPage, but given straight to the unit, so a failure here
    // cannot come from the USB side.
    void sendPage (const Words& page)
    {
        for (int i = 0; i < 18; ++i)
            ASSERT_EQ (exchange (chunk (page, i)), i < 17 ? 0xC1u : 0xC0u) << "chunk " << i;
    }
};

// A data reply has the value in its low half and the complement in its high half: version 0x0107
// comes as 0xFEF80107, and an erased record, 0xFFFF, as 0x0000FFFF.
TEST_F (SimulatorBootloader, AnswersIdentifyAndVersionWithComplementedDataReplies)
{
    EXPECT_EQ (exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);
    EXPECT_EQ (exchange ({ 0xEE5A11A5 }), 0xFEF80107u);

    EXPECT_EQ (exchange ({ 0xDE5A21A5 }), 0xC0u);
    EXPECT_EQ (exchange ({ 0xEE5A11A5 }), 0x0000FFFFu);
    EXPECT_EQ (unit.getVersionRecord(), 0xFFFF);

    // The version 4.3 as the flash writer sends it.
    EXPECT_EQ (exchange ({ 0xD85A27A5, 0x00000203, 0xFFFFFDFC }), 0xC0u);
    // The argument was complemented over 32 bits, but the reply complements 16: 0x0203 gives
    // 0xFDFC above it.
    EXPECT_EQ (exchange ({ 0xEE5A11A5 }), 0xFDFC0203u);
}

TEST_F (SimulatorBootloader, RefusesMalformedCommandsWithItsErrorWords)
{
    struct Case { const char* what; Words words; uint32_t reply; };

    // By the rows, 0xE1 is a broken command word, 0xE2 an unknown code, 0xE3 an argument that does
    // not fit its complement, 0xE4 a wrong length, 0xE6 a page outside the writable range, 0xE7 no
    // page to program and 0xE8 a version beyond 16 bits.
    const Case cases[] {
        { "wrong marker",                { 0xEF5A10A4 },                                   0xE1 },
        { "code complement wrong",       { 0xEE5A10A5 },                                   0xE1 },
        { "marker complement wrong",     { 0xEF5B10A5 },                                   0xE1 },
        { "unknown code",                { cmd (0x55) },                                   0xE2 },
        { "erase page complement",       { 0xDF5A20A5, 5, 5 },                             0xE3 },
        { "program page complement",     { 0xC85A37A5, 5, ~6u },                           0xE3 },
        { "CRC complement",              { 0xCF5A30A5, 0x1234, 0x1234 },                   0xE3 },
        { "version complement",          { 0xD85A27A5, 0x0203, 0x0203 },                   0xE3 },
        { "IV complements",              { 0xC75A38A5, 1, 2, 3, 4, ~1u, ~2u, ~3u, 4 },     0xE3 },
        { "identify with an argument",   { 0xEF5A10A5, 0 },                                0xE4 },
        { "IV too short",                { 0xC75A38A5, 1, 2, 3, 4 },                       0xE4 },
        { "erase page without argument", { 0xDF5A20A5 },                                   0xE4 },
        { "version with upper bits",     withComplement (0xD85A27A5, 0x10203),             0xE8 },
        { "erase bootloader page 3",     withComplement (0xDF5A20A5, 3),                   0xE6 },
        { "erase beyond the flash",      withComplement (0xDF5A20A5, 128),                 0xE6 },
        { "program without a page",      withComplement (0xC85A37A5, 4),                   0xE7 },
    };

    // All rows run on one unit, so a refused command must also leave it ready to judge the next
    // one correctly.
    for (auto& c : cases)
        EXPECT_EQ (exchange (c.words), c.reply) << c.what;

    EXPECT_EQ (unit.getVersionRecord(), 0x0107) << "nothing malformed may change the flash";
    EXPECT_FALSE (unit.hasIV());
}

TEST_F (SimulatorBootloader, TakesAPageInEighteenChunksInOrder)
{
    const auto page = testPage (1);
    sendPage (page);

    // Comparing the held page word for word shows that the command words were stripped and that
    // the single word of chunk 0x81 landed at the end.
    EXPECT_TRUE (unit.holdsCompletePage());
    EXPECT_EQ (unit.getHeldPage(), page);
}

// Walks through the ways a sequence breaks: a skipped chunk, a chunk of the wrong length and a
// foreign command in between. After each, the page has to begin again at 0x70.
TEST_F (SimulatorBootloader, ChunkOutOfSequenceResetsAndChunk70StartsAfresh)
{
    const auto page = testPage (2);

    for (int i = 0; i < 5; ++i)
        ASSERT_EQ (exchange (chunk (page, i)), 0xC1u);

    EXPECT_EQ (exchange (chunk (page, 6)), 0xE5u) << "0x75 skipped";
    // This chunk would have been the right one before the slip, so refusing it shows that the
    // earlier five were dropped and not merely the wrong one ignored.
    EXPECT_EQ (exchange (chunk (page, 5)), 0xE5u) << "the sequence was reset";
    EXPECT_EQ (exchange (withComplement (0xCF5A30A5, referenceCrc (page))), 0xD7u) << "no complete page held";

    // Without its last word the chunk has 15 words instead of 16 and is refused for its length,
    // not for its place in the sequence.
    auto shortChunk = chunk (page, 0);
    shortChunk.pop_back();
    EXPECT_EQ (exchange (shortChunk), 0xE4u);

    // Another command between chunks resets the sequence too.
    ASSERT_EQ (exchange (chunk (page, 0)), 0xC1u);
    ASSERT_EQ (exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);
    EXPECT_EQ (exchange (chunk (page, 1)), 0xE5u);

    // A full page goes through after all of these refusals, so none of them leaves the unit stuck.
    sendPage (page);
    EXPECT_EQ (unit.getHeldPage(), page);
}

TEST_F (SimulatorBootloader, ComparesTheCrcOfTheHeldPage)
{
    const auto page = testPage (3);
    sendPage (page);

    // 0xC7 means that the CRC fits and 0xD7 that it does not. The check leaves the page held, so
    // the second line can ask about the same page again.
    EXPECT_EQ (exchange (withComplement (0xCF5A30A5, referenceCrc (page))), 0xC7u);
    EXPECT_EQ (exchange (withComplement (0xCF5A30A5, referenceCrc (page) ^ 1)), 0xD7u);

    // Here the CRC is right and one bit of the page is wrong, the reverse of the line before. It
    // also shows that a new page replaces the held one.
    auto damaged = page;
    damaged[100] ^= 0x100;
    sendPage (damaged);
    EXPECT_EQ (exchange (withComplement (0xCF5A30A5, referenceCrc (page))), 0xD7u);
}

// Follows the flash through program, refusal and erase, with page 0 standing for the bootloader's
// own pages, which must come out unchanged.
TEST_F (SimulatorBootloader, ProgramsErasesAndKeepsTheIV)
{
    const auto page = testPage (4);
    const auto bootloaderPage = unit.getPage (0);

    // The IV command carries four words followed by their four complements, nine words in all with
    // the command.
    EXPECT_EQ (exchange ({ 0xC75A38A5, 1, 2, 3, 4, ~1u, ~2u, ~3u, ~4u }), 0xC0u);
    EXPECT_TRUE (unit.hasIV());
    EXPECT_EQ (unit.getIV(), (std::array<uint32_t, 4> { 1, 2, 3, 4 }));

    sendPage (page);
    // The page number ends up as 9 although the word sent is 0x80000009; the complement still has
    // to cover all 32 bits.
    EXPECT_EQ (exchange (withComplement (0xC85A37A5, 0x80000009)), 0xC0u) << "bit 31 of the page word is not part of the number";
    EXPECT_EQ (unit.getPage (9), page);

    // Page 2 belongs to the bootloader, and the refusal comes even though a complete page is held.
    EXPECT_EQ (exchange (withComplement (0xC85A37A5, 2)), 0xE6u);
    EXPECT_EQ (unit.getPage (0), bootloaderPage);
    EXPECT_FALSE (unit.isPageErased (0));

    EXPECT_EQ (exchange (withComplement (0xDF5A20A5, 9)), 0xC0u);
    EXPECT_TRUE (unit.isPageErased (9));
}

// Programs four pages from one held page and checks which log entries carry a CRC verdict. A
// matching check counts for the program command that follows it directly, and for one program
// only.
TEST_F (SimulatorBootloader, LogsEachProgramWithTheMatchingCrcCheckJustBeforeIt)
{
    const auto page = testPage (6);
    const auto crc = referenceCrc (page);
    sendPage (page);

    EXPECT_EQ (exchange (withComplement (0xC85A37A5, 5)), 0xC0u) << "a lenient bootloader programs what it holds";
    EXPECT_EQ (exchange (withComplement (0xCF5A30A5, crc)), 0xC7u);
    EXPECT_EQ (exchange (withComplement (0xC85A37A5, 6)), 0xC0u);
    EXPECT_EQ (exchange (withComplement (0xC85A37A5, 7)), 0xC0u) << "the verdict went to the program before";
    EXPECT_EQ (exchange (withComplement (0xCF5A30A5, crc)), 0xC7u);
    EXPECT_EQ (exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);
    EXPECT_EQ (exchange (withComplement (0xC85A37A5, 8)), 0xC0u) << "another command came in between";

    // The log keeps the order of programming: page 5 had no check before it, 6 had one, 7 came
    // after the verdict was used up, and 8 had an identify in between.
    const auto log = unit.getProgramLog();
    ASSERT_EQ (log.size(), 4u);
    EXPECT_EQ (log[0].pageNumber, 5);
    EXPECT_FALSE (log[0].matchedCrc.has_value());
    EXPECT_EQ (log[1].pageNumber, 6);
    EXPECT_EQ (log[1].matchedCrc, std::optional<uint32_t> (crc));
    EXPECT_FALSE (log[2].matchedCrc.has_value());
    EXPECT_FALSE (log[3].matchedCrc.has_value());
}

// Three commands go in before anything is read. Replies come out first in, first out, and the
// restart waits for its own reply, not for the first one taken.
TEST_F (SimulatorBootloader, KeepsUnreadRepliesInOrder)
{
    unit.receiveBlock ({ 0xEF5A10A5 });
    unit.receiveBlock ({ 0xEE5A11A5 });
    unit.receiveBlock ({ 0xFE5A01A5 });

    // Counted per session, so replies are tied to the run of the unit in which they were made.
    EXPECT_EQ (unit.countReplies (unit.getSession()), 3);
    EXPECT_EQ (unit.takeReply(), std::optional<uint32_t> (0xFFEF0010u));
    EXPECT_EQ (unit.takeReply(), std::optional<uint32_t> (0xFEF80107u));
    EXPECT_EQ (unit.getState(), UnitState::bootloader) << "restarts once the restart's own reply has gone";
    EXPECT_EQ (unit.takeReply(), std::optional<uint32_t> (0xC0u));
    EXPECT_EQ (unit.getState(), UnitState::firmware);
}

//==============================================================================
namespace
{
// The version record alone decides where a restart ends: a written one leads to the firmware, an
// erased one back to the bootloader.
struct RestartCase
{
    const char* name;
    uint16_t versionRecord;
    UnitState endsIn;
};
} // namespace

class SimulatorRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P (SimulatorRestart, RestartsOnceTheReplyIsCollectedAndStaysInTheBootloaderWithoutAVersion)
{
    auto setup = inBootloader (tikka27);
    setup.versionRecord = GetParam().versionRecord;
    SimUnit unit (setup);
    // Kept to show that the number grows even if the unit comes back in the same state, which is
    // how a host can find its old handle dead.
    const auto session = unit.getSession();

    std::vector<UnitStateChange> changes;
    unit.setStateListener ([&changes] (const UnitStateChange& c) { changes.push_back (c); });

    unit.receiveBlock ({ 0xFE5A01A5 });
    EXPECT_EQ (unit.getState(), UnitState::bootloader) << "still there until the host reads the reply";
    EXPECT_EQ (unit.takeReply(), std::optional<uint32_t> (0xC0));

    EXPECT_EQ (unit.getState(), GetParam().endsIn);
    EXPECT_GT (unit.getSession(), session);
    // Both changes are reported within takeReply(): no delay is set, so the unit goes into the
    // restarting state and out of it at once.
    ASSERT_EQ (changes.size(), 2u);
    EXPECT_EQ (changes[0].to, UnitState::restartingToFirmware);
    EXPECT_EQ (changes[1].to, GetParam().endsIn);

    if (GetParam().endsIn == UnitState::bootloader)
    {
        EXPECT_EQ (exchangeOn (unit, { 0xEF5A10A5 }), 0xFFEF0010u) << "answers as bootloader again";
    }
}

// The lambda supplies the test name from the case, so names may hold letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P (Records, SimulatorRestart,
                          ::testing::Values (RestartCase { "VersionWritten", 0x0180, UnitState::firmware },
                                             RestartCase { "VersionErased", 0xFFFF, UnitState::bootloader }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// A unit does not time its own delay. It reports the delay and a token to the listener, and
// whoever listens must call completeRestart() with that token later.
TEST (SimulatorUnit, RestartDelaysHoldTheUnitUntilCompletedWithItsToken)
{
    auto setup = tikka27;
    setup.restartToBootloaderDelayMs = 50;
    SimUnit unit (setup);

    std::vector<UnitStateChange> changes;
    unit.setStateListener ([&changes] (const UnitStateChange& c) { changes.push_back (c); });

    EXPECT_TRUE (unit.receiveSysEx (restartRequest).empty()) << "the restart request has no reply";
    EXPECT_EQ (unit.getState(), UnitState::restartingToBootloader);
    ASSERT_EQ (changes.size(), 1u);
    EXPECT_EQ (changes[0].delayMs, 50);

    // Any other token is ignored, so a completion meant for an earlier restart cannot cut a later
    // one short.
    unit.completeRestart (changes[0].restartToken + 1);
    EXPECT_EQ (unit.getState(), UnitState::restartingToBootloader) << "a stale token does nothing";

    unit.completeRestart (changes[0].restartToken);
    EXPECT_EQ (unit.getState(), UnitState::bootloader);
}

TEST (SimulatorUnit, PowerLossAndReplugBootFromTheFlashAsItIs)
{
    SimUnit unit (inBootloader (tikka27));
    // Gives the unit an IV, so the test can tell what is lost with the power from what stays in
    // the flash.
    unit.receiveBlock ({ 0xC75A38A5, 1, 2, 3, 4, ~1u, ~2u, ~3u, ~4u });

    // The version record is still 2.7, so the unit leaves the bootloader it was in and starts its
    // firmware.
    unit.powerCycle();
    EXPECT_EQ (unit.getState(), UnitState::firmware);
    EXPECT_FALSE (unit.hasIV()) << "the IV does not survive";

    // With the record erased the unit has no firmware to start, so plugging it in below ends in
    // the bootloader.
    unit.setVersionRecord (0xFFFF);
    unit.unplug();
    EXPECT_EQ (unit.getState(), UnitState::unplugged);
    EXPECT_TRUE (unit.receiveSysEx (versionRequest).empty());

    unit.plugIn();
    EXPECT_EQ (unit.getState(), UnitState::bootloader);
}

//==============================================================================
namespace
{
// The reply is written out by hand as the whole message, so framing, order and grouping are all
// checked together.
struct VersionReplyCase
{
    const char* name;
    UnitSetup setup;
    Bytes reply;
};
} // namespace

class SimulatorVersionReply : public ::testing::TestWithParam<VersionReplyCase> {};

TEST_P (SimulatorVersionReply, CarriesModelAndVersionAsFourBitGroups)
{
    SimUnit unit (GetParam().setup);
    const auto replies = unit.receiveSysEx (versionRequest);

    ASSERT_EQ (replies.size(), 1u);
    EXPECT_EQ (replies[0], GetParam().reply);
}

// After F0 come the model and then the version, each as four groups of four bits, lowest first.
// Model 0x0010 gives 00 01 00 00, and 3.5 with tag 1 is 0x4185, which gives 05 08 01 04. The tag
// sits in the top two bits.
INSTANTIATE_TEST_SUITE_P (Models, SimulatorVersionReply, ::testing::Values (
    VersionReplyCase { "TikkaAt35Beta", UnitSetup::tikkaII (QuenrowSim::Wire::versionBlob (3, 5, 1)),
                       { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x05, 0x08, 0x01, 0x04, 0xF7 } },
    VersionReplyCase { "CadenzorAt27", UnitSetup::cadenzor (0x0107),
                       { 0xF0, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xF7 } },
    VersionReplyCase { "AlphaTagAndHighMajor", UnitSetup::cadenzor (0xBFFF),
                       { 0xF0, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x0F, 0x0F, 0x0B, 0xF7 } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (SimulatorFirmware, OldFirmwareAnswersOnlyTheErrorDataRequestWithTheVersionAtTheEnd)
{
    // Several payload lengths, because the version has to be found from the end of the reply and
    // not at a fixed offset from its start.
    for (int payload : { 164, 224, 300 })
    {
        SimUnit unit (UnitSetup::oldCadenzor (0x0104, payload));
        EXPECT_TRUE (unit.receiveSysEx (versionRequest).empty());
        EXPECT_TRUE (unit.receiveSysEx (restartRequest).empty());
        EXPECT_EQ (unit.getState(), UnitState::firmware) << "old firmware knows no restart request";

        const auto replies = unit.receiveSysEx (errorDataRequest);
        ASSERT_EQ (replies.size(), 1u);
        const auto& r = replies[0];
        // The payload length leaves out the F0 and F7 bytes, hence the 2.
        ASSERT_EQ ((int) r.size(), payload + 2);
        EXPECT_EQ (r.front(), 0xF0);
        EXPECT_EQ (Bytes (r.end() - 5, r.end()), (Bytes { 0x04, 0x00, 0x02, 0x00, 0xF7 })) << "2.4: minor 4, major 2";
        // Bytes from 0x80 up are status bytes in MIDI and would end the SysEx early, so the
        // payload between the framing bytes must stay below that.
        EXPECT_TRUE (std::all_of (r.begin() + 1, r.end() - 1, [] (uint8_t b) { return b < 0x80; })) << "payload " << payload;
    }

    SimUnit current (UnitSetup::cadenzor (0x0107));
    EXPECT_TRUE (current.receiveSysEx (errorDataRequest).empty()) << "current firmware ignores the old request";
}

//==============================================================================
struct SimulatorUsb : public ::testing::Test
{
    // The order of these members matters: unit refers into world and raw uses its USB side, and at
    // the end raw goes first and closes its handle while the world still exists.
    SimWorld world;
    SimUnit& unit = world.addUnit (inBootloader (tikka27));
    RawUsb raw { world.usb() };
};

TEST_F (SimulatorUsb, ListsBootloaderUnitsAmongUnrelatedDevicesWithTheirIdentity)
{
    world.addUnit (tikka27);   // running its firmware: not on the USB list

    libusb_device** list = nullptr;
    const auto n = world.usb().getDeviceList (&list);
    // Two unrelated devices and the one unit in its bootloader. The list also ends with a null
    // pointer, as libusb's does.
    ASSERT_EQ (n, 3);
    EXPECT_EQ (list[3], nullptr);

    std::vector<std::pair<int, int>> ids;

    for (ssize_t i = 0; i < n; ++i)
    {
        libusb_device_descriptor d {};
        ASSERT_EQ (world.usb().getDeviceDescriptor (list[i], &d), 0);
        ids.emplace_back (d.idVendor, d.idProduct);
    }

    // The unrelated devices stand before the bootloader, so a host that simply took the first
    // entry would get the wrong device.
    EXPECT_EQ (ids, (std::vector<std::pair<int, int>> { { 0x1D6B, 0x0002 }, { 0x046D, 0xC52B }, { 0x28E9, 0xA1E4 } }));

    libusb_device_handle* h = nullptr;
    EXPECT_EQ (world.usb().open (list[0], &h), LIBUSB_ERROR_ACCESS);
    world.usb().freeDeviceList (list, 1);
    // Each list obtained must be given back; this count would show one that a host forgot.
    EXPECT_EQ (world.usb().getOutstandingListCount(), 0);
}

// Covers plain transfers and the error codes for an empty endpoint, a buffer too small and an
// endpoint that does not exist, none of which counts as misuse.
TEST_F (SimulatorUsb, MovesLittleEndianWordsAndReportsLibusbCodes)
{
    ASSERT_EQ (raw.openBootloader(), 0);
    EXPECT_EQ (world.usb().getOpenHandleCount(), 1);
    EXPECT_EQ (world.usb().getClaimedInterfaceCount(), 1);

    uint32_t word = 0;
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT) << "nothing to read";

    EXPECT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
    EXPECT_EQ (raw.lastWire, (Bytes { 0xA5, 0x10, 0x5A, 0xEF }));
    EXPECT_EQ (raw.transferred, 4);
    EXPECT_EQ (raw.receive (word), 0);
    EXPECT_EQ (word, 0xFFEF0010u);
    EXPECT_EQ (raw.transferred, 4);

    EXPECT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
    // The reply has four bytes and the read offers room for two, which is an overflow and not a
    // short read.
    EXPECT_EQ (raw.receive (word, 2), LIBUSB_ERROR_OVERFLOW);

    unsigned char buffer[4] {};
    int moved = 0;
    EXPECT_EQ (world.usb().bulkTransfer (raw.handle, 0x02, buffer, 4, &moved, 1000), LIBUSB_ERROR_PIPE);

    EXPECT_STREQ (world.usb().errorText (LIBUSB_ERROR_TIMEOUT), libusb_strerror (LIBUSB_ERROR_TIMEOUT));
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::misuse), 0) << world.transcript().toString();
}

// A restart ends a handle's use even if the unit comes back as a bootloader, because it has
// enumerated anew. The host must list and open it again.
TEST_F (SimulatorUsb, AHandleDiesWithItsSessionAndAnUnclaimedInterfaceIsMisuse)
{
    ASSERT_EQ (raw.openBootloader(), 0);
    // Erasing the version record first makes the restart end in the bootloader, so the failure
    // below comes from the old handle and not from a missing device.
    ASSERT_EQ (raw.exchange ({ 0xDE5A21A5 }), 0xC0u);
    ASSERT_EQ (raw.exchange ({ 0xFE5A01A5 }), 0xC0u);

    EXPECT_EQ (unit.getState(), UnitState::bootloader) << "erased version record: back in the bootloader";
    EXPECT_EQ (raw.send ({ 0xEF5A10A5 }), LIBUSB_ERROR_NO_DEVICE) << "but re-enumerated";

    RawUsb again (world.usb());
    ASSERT_EQ (again.openBootloader(), 0);
    EXPECT_EQ (again.exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);

    // The handle is still good and the unit still there, but without the claim a transfer fails
    // with an I/O error and the transcript notes a misuse.
    EXPECT_EQ (world.usb().releaseInterface (again.handle, 0), 0);
    EXPECT_EQ (again.send ({ 0xEF5A10A5 }), LIBUSB_ERROR_IO);
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::misuse), 1);

    unit.unplug();
    libusb_device** list = nullptr;
    // The two unrelated devices stay on the list when the unit is unplugged.
    ASSERT_EQ (world.usb().getDeviceList (&list), 2);
    world.usb().freeDeviceList (list, 1);
}

// Shows why openBootloader() asks for the active configuration first: setting one is refused while
// an interface is held, even if it is the same configuration.
TEST_F (SimulatorUsb, RefusesAConfigurationChangeWhileAnyHandleHoldsTheInterface)
{
    auto& usb = world.usb();
    ASSERT_EQ (raw.openBootloader(), 0);
    EXPECT_EQ (usb.getCallCount (UsbCall::setConfiguration), 0) << "enumerated in configuration 1";

    EXPECT_EQ (usb.setConfiguration (raw.handle, 1), LIBUSB_ERROR_BUSY);

    RawUsb other (usb);
    // Listing, opening and reading the configuration succeed; the claim is what fails, so
    // other.handle is open for the calls that follow.
    EXPECT_EQ (other.openBootloader(), LIBUSB_ERROR_BUSY) << "interface 0 is held by the first handle";
    EXPECT_EQ (usb.setConfiguration (other.handle, 1), LIBUSB_ERROR_BUSY) << "whichever handle holds it";
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::misuse), 2);

    ASSERT_EQ (usb.releaseInterface (raw.handle, 0), 0);
    EXPECT_EQ (usb.setConfiguration (other.handle, 1), 0) << "the active one again: a reset";
    // The value -1 asks for the unconfigured state, which getConfiguration then reports as 0.
    // There is nothing to claim until configuration 1 is set again.
    EXPECT_EQ (usb.setConfiguration (other.handle, -1), 0);

    int active = -1;
    EXPECT_EQ (usb.getConfiguration (other.handle, &active), 0);
    EXPECT_EQ (active, 0);
    EXPECT_EQ (usb.claimInterface (other.handle, 0), LIBUSB_ERROR_NOT_FOUND) << "no interfaces while unconfigured";
    EXPECT_EQ (usb.setConfiguration (other.handle, 2), LIBUSB_ERROR_NOT_FOUND);

    EXPECT_EQ (usb.setConfiguration (other.handle, 1), 0);
    EXPECT_EQ (usb.claimInterface (other.handle, 0), 0);
    EXPECT_EQ (other.exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);
    EXPECT_EQ (usb.getActiveConfiguration (0), 1);
}

// The other branch of openBootloader(): the active configuration is not 1, so it is set, exactly
// once and before the claim.
TEST_F (SimulatorUsb, AUnitTheSystemLeftUnconfiguredIsConfiguredBeforeTheClaim)
{
    world.usb().setConfiguredOnEnumeration (0, false);
    EXPECT_EQ (raw.openBootloader(), 0);
    EXPECT_EQ (world.usb().getActiveConfiguration (0), 1);
    EXPECT_EQ (world.usb().getCallCount (UsbCall::setConfiguration), 1);
    EXPECT_EQ (raw.exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);
}

TEST_F (SimulatorUsb, AKernelDriversInterfaceIsClaimedOnlyWithAutoDetachAndGivenBackOnRelease)
{
    auto& usb = world.usb();
    usb.setKernelDriver (0, true);

    // The handle was opened and configuration 1 was active, so the busy code comes from the claim.
    // The driver keeps the interface after the refusal.
    EXPECT_EQ (raw.openBootloader(), LIBUSB_ERROR_BUSY);
    EXPECT_TRUE (usb.isKernelDriverBound (0));
    EXPECT_EQ (usb.setConfiguration (raw.handle, 1), LIBUSB_ERROR_BUSY) << "a driver's interface blocks it too";

    // This changes nothing by itself; the driver is taken off by the claim on the next line and
    // comes back with the release.
    EXPECT_EQ (usb.setAutoDetachKernelDriver (raw.handle, 1), 0);
    EXPECT_EQ (usb.claimInterface (raw.handle, 0), 0);
    EXPECT_FALSE (usb.isKernelDriverBound (0));
    EXPECT_EQ (raw.exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);

    EXPECT_EQ (usb.releaseInterface (raw.handle, 0), 0);
    EXPECT_TRUE (usb.isKernelDriverBound (0));
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::misuse), 0);
}

// A reply that misses its read is not lost. A host that paired replies with commands by count
// would take the identify reply for the version.
TEST_F (SimulatorUsb, ALateReplyWaitsInTheEndpointForTheNextRead)
{
    ASSERT_EQ (raw.openBootloader(), 0);
    world.faults().addUsbFault (UsbTrigger::onReplyTo (0x10), UsbFault::lateReply());

    uint32_t word = 0;
    ASSERT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT);

    // No read has fetched the identify reply yet, so the queue now holds two replies and a third
    // read finds it empty.
    ASSERT_EQ (raw.send ({ 0xEE5A11A5 }), 0);
    EXPECT_EQ (raw.receive (word), 0);
    EXPECT_EQ (word, 0xFFEF0010u) << "the identify reply, late";
    EXPECT_EQ (raw.receive (word), 0);
    EXPECT_EQ (word, 0xFEF80107u) << "then the version reply";
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT);
}

// Follows delays in bus time, which the simulator counts by itself, so the sums can be compared
// exactly and no real waiting is needed.
TEST_F (SimulatorUsb, AReplyLaterThanItsReadHoldsBackEveryLaterReplyUntilItsTime)
{
    auto& usb = world.usb();
    ASSERT_EQ (raw.openBootloader(), 0);
    world.faults().addUsbFault (UsbTrigger::onReplyTo (0x10), UsbFault::lateReplyBy (1500));
    const auto start = usb.getBusTimeMs();

    // Like receive(), but with a time-out of its own and room for 64 bytes, so that the waits can
    // add up to chosen amounts.
    auto read = [&] (unsigned int timeoutMs, uint32_t& word)
    {
        unsigned char bytes[64] {};
        int moved = 0;
        const auto r = usb.bulkTransfer (raw.handle, 0x81, bytes, (int) sizeof (bytes), &moved, timeoutMs);
        word = (uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8) | ((uint32_t) bytes[2] << 16) | ((uint32_t) bytes[3] << 24);
        return r;
    };

    uint32_t word = 0;
    ASSERT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ (read (250, word), LIBUSB_ERROR_TIMEOUT) << "not yet: 1250 ms";
    EXPECT_EQ (usb.getBusTimeMs() - start, 1250.0);

    ASSERT_EQ (raw.send ({ 0xEE5A11A5 }), 0);
    // The read starts at 1250 ms and ends when the reply is due at 1500 ms, after 250 of the 1000
    // ms it could have waited.
    EXPECT_EQ (raw.receive (word), 0);
    EXPECT_EQ (word, 0xFFEF0010u) << "the identify reply, 1500 ms after its read began";
    EXPECT_EQ (usb.getBusTimeMs() - start, 1500.0);

    EXPECT_EQ (read (250, word), 0);
    EXPECT_EQ (word, 0xFEF80107u) << "then the version reply, at once";
    EXPECT_EQ (read (250, word), LIBUSB_ERROR_TIMEOUT);
    // The read that got the version took no bus time, so the sum grows by the 250 ms of the last
    // time-out alone.
    EXPECT_EQ (usb.getBusTimeMs() - start, 1750.0);

    // A reply held back longer than the read waits also waits out a reopening.
    world.faults().addUsbFault (UsbTrigger::onReplyTo (0x11, 1), UsbFault::lateReplyBy (3000));
    // Occurrences count from 0 over the whole life of the world, not from the moment a rule is
    // added: the version query has gone out once, so index 1 is this one.
    ASSERT_EQ (raw.send ({ 0xEE5A11A5 }), 0);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT) << "the identify reply waits behind it";

    RawUsb again (usb);
    ASSERT_EQ (usb.releaseInterface (raw.handle, 0), 0);
    // Leaves null in the member, so the destructor does not close the same handle a second time.
    usb.close (std::exchange (raw.handle, nullptr));
    ASSERT_EQ (again.openBootloader(), 0);
    // Two reads have used up 2000 of the 3000 ms, and this one waits out the last 1000, so the
    // reply comes just as the read would end.
    EXPECT_EQ (again.receive (word), 0);
    EXPECT_EQ (word, 0xFEF80107u);
    EXPECT_EQ (again.receive (word), 0);
    EXPECT_EQ (word, 0xFFEF0010u);
}

// A stall blocks one endpoint in one direction until clearHalt() on that endpoint; replies made
// meanwhile are kept and come afterwards in order.
TEST_F (SimulatorUsb, AStalledEndpointRefusesEveryTransferUntilItsHaltIsCleared)
{
    auto& usb = world.usb();
    ASSERT_EQ (raw.openBootloader(), 0);
    world.faults().addUsbFault (UsbTrigger::onReplyTo (0x10), UsbFault::stall());

    uint32_t word = 0;
    ASSERT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_PIPE) << "still halted";
    EXPECT_EQ (raw.send ({ 0xEE5A11A5 }), 0) << "the other endpoint works";

    EXPECT_EQ (usb.clearHalt (raw.handle, 0x81), 0);
    EXPECT_EQ (raw.receive (word), 0);
    EXPECT_EQ (word, 0xFFEF0010u) << "nothing moved while halted: the identify reply waited";
    EXPECT_EQ (raw.receive (word), 0);
    EXPECT_EQ (word, 0xFEF80107u);

    // The halt is the device's: it outlives the handle.
    world.faults().addUsbFault (UsbTrigger::onSend (0x11, 1), UsbFault::stall());
    // The halt now sits on the endpoint for sending. One version query has gone out before, so
    // index 1 hits this send.
    EXPECT_EQ (raw.send ({ 0xEE5A11A5 }), LIBUSB_ERROR_PIPE);

    RawUsb again (usb);
    ASSERT_EQ (usb.releaseInterface (raw.handle, 0), 0);
    usb.close (std::exchange (raw.handle, nullptr));
    ASSERT_EQ (again.openBootloader(), 0);
    // Closing and reopening is no cure: the new handle meets the same halt.
    EXPECT_EQ (again.send ({ 0xEE5A11A5 }), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (usb.clearHalt (again.handle, 0x02), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ (usb.clearHalt (again.handle, 0x01), 0);
    EXPECT_EQ (again.exchange ({ 0xEE5A11A5 }), 0xFEF80107u);
    // The count includes the call that failed for endpoint 0x02.
    EXPECT_EQ (usb.getCallCount (UsbCall::clearHalt), 3);
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::misuse), 0);
}

//==============================================================================
namespace
{
// Each row puts one fault on either the send or the read of an identify exchange and gives the
// results of both, so it shows what a faulty send does to the read after it.
struct TransferFaultCase
{
    const char* name;
    int atOffset;       // 0: the identify send, 1: its reply
    UsbFault fault;
    int sendResult, receiveResult;
    int transferred;    // of the faulty transfer
    uint32_t word;      // the word read when it succeeds
    UnitState unitAfter;
};
} // namespace

class SimulatorUsbFault : public ::testing::TestWithParam<TransferFaultCase> {};

TEST_P (SimulatorUsbFault, FiresOnTheTransferWithThatIndexOnly)
{
    const auto& c = GetParam();
    SimWorld world;
    auto& unit = world.addUnit (inBootloader (tikka27));
    RawUsb raw (world.usb());
    ASSERT_EQ (raw.openBootloader(), 0);

    ASSERT_EQ (raw.exchange ({ 0xEE5A11A5 }), 0xFEF80107u) << "before";

    // The transfers so far give the index of the next one, so offset 0 hits the send below and
    // offset 1 the read. The exchange before it shows that the index is not simply the first
    // transfer.
    world.faults().addUsbFault (UsbTrigger::atTransfer (world.usb().getTransferCount() + c.atOffset), c.fault);

    uint32_t word = 0;
    EXPECT_EQ (raw.send ({ 0xEF5A10A5 }), c.sendResult);

    // Checked here for a faulty send, because the read below overwrites the count.
    if (c.atOffset == 0)
    {
        EXPECT_EQ (raw.transferred, c.transferred);
    }

    EXPECT_EQ (raw.receive (word), c.receiveResult);

    if (c.atOffset == 1)
    {
        EXPECT_EQ (raw.transferred, c.transferred);
    }

    if (c.receiveResult == 0)
    {
        EXPECT_EQ (word, c.word);
    }

    EXPECT_EQ (unit.getState(), c.unitAfter);
    // The rule is used up and left one fault entry, so it cannot strike again in the exchange
    // below.
    EXPECT_EQ (world.faults().getNumPendingRules(), 0);
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::fault), 1);

    if (c.unitAfter == UnitState::bootloader)
    {
        // A leftover identify reply would turn up here in place of the version, so this also shows
        // that nothing stayed behind in the endpoint.
        EXPECT_EQ (raw.exchange ({ 0xEE5A11A5 }), 0xFEF80107u) << "after";
    }
}

// A flip of bit 16 turns 0xEF5A10A5 into 0xEF5B10A5, whose marker complement is wrong, hence the
// 0xE1. A send cut to three bytes gets no answer, so its read times out. Power loss ends in the
// firmware because the version record is still there.
INSTANTIATE_TEST_SUITE_P (Faults, SimulatorUsbFault, ::testing::Values (
    TransferFaultCase { "TimeoutOnSend",      0, UsbFault::timeout(),           LIBUSB_ERROR_TIMEOUT,   LIBUSB_ERROR_TIMEOUT,   0, 0, UnitState::bootloader },
    TransferFaultCase { "TimeoutOnReply",     1, UsbFault::timeout(),           0,                      LIBUSB_ERROR_TIMEOUT,   0, 0, UnitState::bootloader },
    TransferFaultCase { "DisconnectOnSend",   0, UsbFault::disconnect(),        LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE, 0, 0, UnitState::unplugged },
    TransferFaultCase { "PowerLossOnReply",   1, UsbFault::powerLoss(),         0,                      LIBUSB_ERROR_NO_DEVICE, 0, 0, UnitState::firmware },
    TransferFaultCase { "ShortSend",          0, UsbFault::shortTransfer (3),   0,                      LIBUSB_ERROR_TIMEOUT,   3, 0, UnitState::bootloader },
    TransferFaultCase { "ShortReply",         1, UsbFault::shortTransfer (2),   0,                      0,                      2, 0x0010, UnitState::bootloader },
    TransferFaultCase { "WrongReply",         1, UsbFault::wrongReply (0xC1),   0,                      0,                      4, 0xC1, UnitState::bootloader },
    TransferFaultCase { "FlippedCommandBit",  0, UsbFault::flipBit (0, 16),     0,                      0,                      4, 0xE1, UnitState::bootloader },
    TransferFaultCase { "LibusbErrorOnSend",  0, UsbFault::libusbError (LIBUSB_ERROR_IO), LIBUSB_ERROR_IO, LIBUSB_ERROR_TIMEOUT, 0, 0, UnitState::bootloader }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (SimulatorUsbFaults, AUnitThatFallsSilentTakesBlocksAndAnswersNothingUntilReplugged)
{
    SimWorld world;
    auto& unit = world.addUnit (inBootloader (tikka27));
    RawUsb raw (world.usb());
    ASSERT_EQ (raw.openBootloader(), 0);
    ASSERT_EQ (raw.send ({ 0xEF5A10A5 }), 0);     // its reply waits in the endpoint

    // Takes effect with the next transfer, which is the erase below; the reply already waiting is
    // held back too.
    world.faults().addUsbFault (UsbTrigger::atTransfer (world.usb().getTransferCount()), UsbFault::silence());

    // An erase of the version record is taken and never carried out; nothing is answered, not even what was held.
    uint32_t word = 0;
    EXPECT_EQ (raw.send ({ 0xDE5A21A5 }), 0);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
    EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT);
    EXPECT_TRUE (unit.isSilent());
    // The erase was accepted on the wire, yet the record still reads 2.7. A successful send is
    // therefore no sign that a command was carried out.
    EXPECT_EQ (unit.getVersionRecord(), QuenrowSim::Wire::versionBlob (2, 7));

    // Plugging in again clears the silence and boots from the flash, and with the record intact
    // that leads to the firmware.
    unit.unplug();
    unit.plugIn();
    EXPECT_FALSE (unit.isSilent());
    EXPECT_EQ (unit.getState(), UnitState::firmware);
}

TEST (SimulatorUsbFaults, CommandTriggersHitTheOccurrenceAskedFor)
{
    SimWorld world;
    world.addUnit (inBootloader (tikka27));
    RawUsb raw (world.usb());
    ASSERT_EQ (raw.openBootloader(), 0);

    const auto page = testPage (5);
    const auto crcCheck = withComplement (0xCF5A30A5, referenceCrc (page));

    // The index counts from 0, so 1 means the second CRC check. Only the reply is altered; the
    // unit's own comparison was right.
    world.faults().addUsbFault (UsbTrigger::onReplyTo (0x30, 1), UsbFault::wrongReply (0xD7));
    world.faults().addUsbFault (UsbTrigger::onSend (0x75, 1), UsbFault::flipBit (3, 7));

    raw.sendPage (page);
    EXPECT_EQ (raw.exchange (crcCheck), 0xC7u);
    EXPECT_EQ (raw.exchange (crcCheck), 0xD7u) << "second CRC check";
    EXPECT_EQ (raw.exchange (crcCheck), 0xC7u);

    raw.sendPage (page);
    // The rule for the reply is spent, so this 0xD7 is the unit's real verdict on a page damaged
    // on its way.
    EXPECT_EQ (raw.exchange (crcCheck), 0xD7u) << "a bit of chunk 0x75 flipped on its second send";

    // The transcript holds the replies as the host saw them, the altered one included.
    EXPECT_EQ (world.transcript().getUsbReplies (0x30), (Words { 0xC7, 0xD7, 0xC7, 0xD7 }));
}

TEST (SimulatorUsbFaults, LibusbCallsFailWithTheCodeAskedFor)
{
    // The helper skips a device whose descriptor cannot be read, so that failure shows as not found.
    struct Case { UsbCall call; int code; int openResult; };

    // The descriptor row works because the single failure hits the bootloader's own descriptor,
    // after which the loop in openBootloader() finds no other match.
    for (auto c : { Case { UsbCall::getDeviceList, LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_NO_MEM },
                    Case { UsbCall::getDeviceDescriptor, LIBUSB_ERROR_IO, LIBUSB_ERROR_NOT_FOUND },
                    Case { UsbCall::open, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_ACCESS },
                    Case { UsbCall::claimInterface, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY },
                    Case { UsbCall::getConfiguration, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE } })
    {
        SimWorld world (false);
        world.addUnit (inBootloader (tikka27));
        world.faults().failUsbCall (c.call, c.code);

        {
            // The scope closes the first attempt's handle before the second begins, so a busy
            // interface cannot blur the result.
            RawUsb raw (world.usb());
            EXPECT_EQ (raw.openBootloader(), c.openResult);
        }

        RawUsb second (world.usb());
        EXPECT_EQ (second.openBootloader(), 0) << "fails once only";
    }

    SimWorld world;
    world.faults().failUsbCall (UsbCall::init, LIBUSB_ERROR_OTHER);
    EXPECT_EQ (world.usb().init(), LIBUSB_ERROR_OTHER);
    EXPECT_EQ (world.usb().init(), 0);
    // A failed init does not count, so one success after one failure leaves a balance of 1 to be
    // undone.
    EXPECT_EQ (world.usb().getInitBalance(), 1);
}

//==============================================================================
struct SimulatorMidi : public ::testing::Test
{
    SimWorld world;
    SimUnit& unit = world.addUnit (tikka27);
};

TEST_F (SimulatorMidi, NamesPortsAfterTheModelWhileTheFirmwareRuns)
{
    // Port names can be set apart from the model, as systems may name ports in their own way; the
    // listing must use them unchanged.
    auto custom = tikka27;
    custom.modelCode = 0x0001;
    custom.outputPortName = "cadenzor commands 2";
    custom.inputPortName = "cadenzor 2";
    world.addUnit (custom);
    world.addUnit (inBootloader (tikka27));

    EXPECT_EQ (namesOf (world.midiPorts().getAvailableOutputs()), juce::StringArray ({ "Midi Through Port-0", "Tikka II Commands", "cadenzor commands 2" }));
    EXPECT_EQ (namesOf (world.midiPorts().getAvailableInputs()), juce::StringArray ({ "Midi Through Port-0", "Tikka II", "cadenzor 2" }));

    // Both names came from the unit's state, so unplugging it removes its ports and leaves the
    // order of the rest.
    unit.unplug();
    EXPECT_EQ (namesOf (world.midiPorts().getAvailableOutputs()), juce::StringArray ({ "Midi Through Port-0", "cadenzor commands 2" }));
}

TEST_F (SimulatorMidi, RepliesArriveOnTheHostsOwnThreadOnlyWhileStarted)
{
    // Opens the input without starting it, so the first reply below has nowhere to go.
    RawMidi midi (world.midiPorts(), "Tikka II Commands", "Tikka II", false);
    ASSERT_NE (midi.output, nullptr);
    ASSERT_NE (midi.input, nullptr);

    midi.output->sendMessageNow (midiOf (versionRequest));
    ASSERT_TRUE (world.midiPorts().waitForDeliveries (1000));
    EXPECT_TRUE (midi.collector.received().empty()) << "not started";
    // The unit did answer. The reply was dropped at the input, not left out by the device, and it
    // is not delivered after the start either.
    EXPECT_EQ (world.transcript().getSysExFromDevice().size(), 1u);

    midi.input->start();
    const auto reply = midi.request (versionRequest);
    ASSERT_TRUE (reply.has_value());
    EXPECT_EQ (*reply, (Bytes { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xF7 }));

    for (auto id : midi.collector.callingThreads())
        EXPECT_NE (id, std::this_thread::get_id());

    midi.input->stop();
    midi.output->sendMessageNow (midiOf (versionRequest));
    ASSERT_TRUE (world.midiPorts().waitForDeliveries (1000));
    // Still the single reply from between start and stop; what comes after the stop is not
    // collected.
    EXPECT_EQ (midi.collector.received().size(), 1u);
}

// A host relies on this when it deletes its callback after stop(): no call may still be running
// then.
TEST_F (SimulatorMidi, StopWaitsForACallbackInProgress)
{
    RawMidi midi (world.midiPorts(), "Tikka II Commands", "Tikka II");
    midi.collector.holdMs = 100;
    midi.output->sendMessageNow (midiOf (versionRequest));

    // Waits until the callback has really begun; stopping earlier could pass without anything to
    // wait for.
    ASSERT_TRUE (world.runUntil ([&] { return midi.collector.inCallback.load(); }, 1000));
    midi.input->stop();

    EXPECT_FALSE (midi.collector.inCallback.load());
    EXPECT_EQ (midi.collector.received().size(), 1u);
}

// openRawInput() gives an input that behaves less kindly than openInput(): it can stay deaf after
// a quick restart, and it can deliver an old reply later.
TEST_F (SimulatorMidi, RawInputsBehaveLikeJuceAlsaInputs)
{
    auto& ports = world.midiPorts();
    Collector collector;
    auto output = ports.openOutput (identifierOf (ports.getAvailableOutputs(), "Tikka II Commands"));
    auto input = ports.openRawInput (identifierOf (ports.getAvailableInputs(), "Tikka II"), &collector);
    ASSERT_NE (output, nullptr);
    ASSERT_NE (input, nullptr);

    input->start();
    output->sendMessageNow (midiOf (versionRequest));
    ASSERT_TRUE (collector.sysExArrived.wait (1000));

    // Stopped and started again while the input thread is still ending: it ends all the same.
    input->stop();
    input->start();
    output->sendMessageNow (midiOf (versionRequest));
    ASSERT_TRUE (ports.waitForDeliveries (1000));
    // The second reply was sent but not delivered; it waits and turns up after the next proper
    // start.
    EXPECT_EQ (collector.received().size(), 1u) << "deaf after a quick restart";

    // Once that thread has gone, the next start runs a new one, which first reads the stale reply.
    juce::Thread::sleep (150);
    // Long enough for the old input thread to end. Without this pause the start below would again
    // meet the ending thread.
    input->stop();
    input->start();
    // The earlier successful wait used up its signal, so this one can only be woken by the stale
    // reply.
    ASSERT_TRUE (collector.sysExArrived.wait (1000));
    EXPECT_EQ (collector.received().size(), 2u);

    // Closing every port deletes the client and waits for its thread: reopened ports hear at once.
    input->stop();
    // Both ports have to go, since the client is deleted with the last of them; closing the input
    // alone would leave it in place.
    input = nullptr;
    output = nullptr;
    output = ports.openOutput (identifierOf (ports.getAvailableOutputs(), "Tikka II Commands"));
    input = ports.openRawInput (identifierOf (ports.getAvailableInputs(), "Tikka II"), &collector);
    input->start();
    output->sendMessageNow (midiOf (versionRequest));
    ASSERT_TRUE (collector.sysExArrived.wait (1000));
    EXPECT_EQ (collector.received().size(), 3u);
}

TEST_F (SimulatorMidi, OpenFailsWhenTheFaultPlanSaysSo)
{
    // The 1 limits the failure to a single attempt, so the second open of the same port succeeds.
    world.faults().failMidiOpen ("Tikka II Commands", 1);

    auto& ports = world.midiPorts();
    const auto id = identifierOf (ports.getAvailableOutputs(), "Tikka II Commands");
    EXPECT_EQ (ports.openOutput (id), nullptr);
    EXPECT_NE (ports.openOutput (id), nullptr);
    EXPECT_EQ (ports.openOutput ("no such port"), nullptr);
}

// A change made on the message thread calls the listener directly. One made elsewhere is posted
// and arrives once messages are pumped, which is why the list of calls needs no lock.
TEST_F (SimulatorMidi, ListenersHearOfChangesOnTheMessageThread)
{
    std::vector<std::thread::id> calls;
    auto connection = world.midiPorts().addDeviceListListener ([&calls] { calls.push_back (std::this_thread::get_id()); });

    unit.unplug();
    ASSERT_EQ (calls.size(), 1u) << "synchronous on the message thread";

    std::thread elsewhere ([this] { unit.plugIn(); });
    elsewhere.join();
    EXPECT_EQ (calls.size(), 1u) << "posted, not called on the other thread";

    // runUntil() pumps messages while it waits, so the posted call can get through.
    ASSERT_TRUE (world.runUntil ([&calls] { return calls.size() == 2; }, 1000));
    EXPECT_EQ (calls[1], std::this_thread::get_id());

    // The returned object is the registration itself: letting go of it removes the listener, and
    // the next change is not reported.
    connection.reset();
    unit.unplug();
    EXPECT_EQ (calls.size(), 2u);
    EXPECT_EQ (world.midiPorts().getNumListeners(), 0);
}

//==============================================================================
namespace
{
struct SysExFaultCase
{
    const char* name;
    SysExFault fault;
    std::vector<Bytes> delivered;
};
} // namespace

class SimulatorSysExFault : public ::testing::TestWithParam<SysExFaultCase> {};

TEST_P (SimulatorSysExFault, ChangesWhatTheHostReceives)
{
    SimWorld world;
    world.addUnit (tikka27);
    RawMidi midi (world.midiPorts(), "Tikka II Commands", "Tikka II");

    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery), GetParam().fault);
    midi.output->sendMessageNow (midiOf (versionRequest));
    // Waits for the deliveries and not for a SysEx, since the case without a reply would never
    // signal one.
    ASSERT_TRUE (world.midiPorts().waitForDeliveries (1000));

    EXPECT_EQ (midi.collector.received(), GetParam().delivered);
}

// Model 0x0010 and version 0x0107 in groups of four bits, lowest first: 00 01 00 00, then 07 00 01
// 00.
const Bytes tikka27Reply { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xF7 };

// The reply has ten bytes, so cutting it to nine loses just the closing F7. In the last case the
// reply is intact, but the host has to find it among other messages.
INSTANTIATE_TEST_SUITE_P (Faults, SimulatorSysExFault, ::testing::Values (
    SysExFaultCase { "NoReply", SysExFault::noReply(), {} },
    SysExFaultCase { "Garbled", SysExFault::garbled ({ 0xF0, 0x7F, 0xF7 }), { { 0xF0, 0x7F, 0xF7 } } },
    SysExFaultCase { "Truncated", SysExFault::truncated (9), { Bytes (tikka27Reply.begin(), tikka27Reply.begin() + 9) } },
    SysExFaultCase { "ClockAndNotes", SysExFault::clockAndNotes(),
                     { { 0xF8 }, { 0x90, 60, 100 }, tikka27Reply, { 0x80, 60, 0 }, { 0xF8 } } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (SimulatorSysExFaults, ALateReplyArrivesAfterItsDelayAndIndexTriggersHitOneRequest)
{
    SimWorld world;
    world.addUnit (tikka27);
    RawMidi midi (world.midiPorts(), "Tikka II Commands", "Tikka II");

    // The request count is the index of the next request, so adding 1 lets the first one through
    // and hits the second; the third is answered again.
    world.faults().addSysExFault (SysExTrigger::atRequest (world.midiPorts().getSysExRequestCount() + 1), SysExFault::noReply());
    EXPECT_TRUE (midi.request (versionRequest).has_value());
    EXPECT_FALSE (midi.request (versionRequest, 50).has_value());
    EXPECT_TRUE (midi.request (versionRequest).has_value());

    // With -1 the rule takes hold here although three version queries have passed already.
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, -1), SysExFault::lateReply (120));
    const auto sent = juce::Time::getMillisecondCounterHiRes();
    midi.collector.sysExArrived.reset();
    midi.output->sendMessageNow (midiOf (versionRequest));
    ASSERT_TRUE (midi.collector.sysExArrived.wait (2000));
    // The delay is 120 ms; the bound sits 10 ms lower to leave room for the precision of the
    // timers.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - sent, 110.0);
}

//==============================================================================
TEST (SimulatorLatency, WaitsForRealOnlyWhenAsked)
{
    SimWorld world;
    world.addUnit (inBootloader (tikka27));
    RawUsb raw (world.usb());
    ASSERT_EQ (raw.openBootloader(), 0);

    auto elapsedMs = [] (auto&& step)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        step();
        return juce::Time::getMillisecondCounterHiRes() - start;
    };

    uint32_t word = 0;
    // By default a time-out passes in bus time only, so a wait of 1000 ms must come back well
    // within half of that in real time.
    EXPECT_LT (elapsedMs ([&] { EXPECT_EQ (raw.receive (word), LIBUSB_ERROR_TIMEOUT); }), 500.0) << "a 1000 ms time-out reported at once";

    QuenrowSim::SimLatency latency;
    latency.usbRealTimeouts = true;
    latency.usbTransferMs = 15;
    world.setLatency (latency);

    // Deadlines are absolute, so a run of transfers lasts at least the sum of its waits.
    unsigned char buffer[4] {};
    int moved = 0;

    // Three transfers at 15 ms each, and the last one finds no reply and waits out its 40 ms,
    // which makes at least 85 ms.
    EXPECT_GE (elapsedMs ([&]
    {
        EXPECT_EQ (raw.send ({ 0xEF5A10A5 }), 0);
        raw.receive (word);
        world.usb().bulkTransfer (raw.handle, 0x81, buffer, 4, &moved, 40);
    }), 15.0 + 15.0 + 15.0 + 40.0);
}

TEST (SimulatorLatency, ARunOfWaitsLastsWhatTheModelSaysHoweverLateTheSleepsWake)
{
    // A fake monotonic clock whose sleeps all wake 0.3 ms late, one of them 5 ms late; the
    // caller spends 0.05 ms of its own between waits.
    double nowMs = 1000;
    int sleeps = 0;
    // The clock gets its time and its sleep from outside, so the test runs without waiting. The
    // tenth sleep is the one that wakes 5 ms late.
    QuenrowSim::SimWireClock clock ([&nowMs] { return nowMs; },
                                    [&] (double ms) { nowMs += ms + (++sleeps == 10 ? 5.0 : 0.3); });
    const auto start = nowMs;

    for (int i = 0; i < 1000; ++i)
    {
        clock.wait (1.0);
        nowMs += 0.05;
    }

    // One sleep per wait would take 1000 * 1.3 + 5 + 50 ms; to deadlines only the last lateness is left.
    EXPECT_GE (nowMs - start, 1000.0 + 50.0);
    // Each wait takes the lateness of the one before it off its own length, so errors do not add
    // up and at most the last 0.3 ms remain.
    EXPECT_LE (nowMs - start, 1000.0 + 50.0 + 0.3 + 1e-6);
    // After the sleep that woke 5 ms late, the next few waits of 1 ms already lie in the past and
    // return without sleeping.
    EXPECT_LT (sleeps, 1000) << "waits whose deadline had passed did not sleep";

    // The caller's own time is never taken off: a wait after a long pause still waits in full.
    const auto carried = clock.getCarriedMs();
    nowMs += 200;
    const auto before = nowMs;
    clock.wait (10.0);
    // Only the small lateness carried over may shorten this wait; the 200 ms pause before it must
    // not count as time already waited.
    EXPECT_GE (nowMs - before, 10.0 - carried);

    // A wait that ends elsewhere carries its lateness the same way.
    const auto deadline = clock.deadlineAfter (2.0);
    nowMs = deadline + 0.7;
    clock.reached (deadline);
    EXPECT_NEAR (clock.getCarriedMs(), 0.7, 1e-9);
    // The 0.7 ms carried are taken off the 1.0 ms asked for, which leaves a deadline 0.3 ms from
    // now.
    EXPECT_NEAR (clock.deadlineAfter (1.0), nowMs + 0.3, 1e-9);
}

//==============================================================================
// Firmware, restart request, bootloader, IV, 18 chunks, CRC check, program page, version
// record and restart, then the new version over SysEx: raw seam calls only.
TEST (SimulatorEndToEnd, AFirmwareUpdateDrivenThroughBothSeams)
{
    SimWorld world;
    auto& unit = world.addUnit (tikka27);
    auto& ports = world.midiPorts();

    int listChanges = 0;
    auto connection = ports.addDeviceListListener ([&listChanges] { ++listChanges; });

    {
        // The scope closes the MIDI ports once the restart request is out, since the unit's ports
        // vanish with its firmware.
        RawMidi midi (ports, "Tikka II Commands", "Tikka II");
        ASSERT_NE (midi.input, nullptr);
        EXPECT_EQ (midi.request (versionRequest), tikka27Reply);

        midi.output->sendMessageNow (midiOf (restartRequest));
    }

    ASSERT_TRUE (world.waitForState (0, UnitState::bootloader, 1000));
    // One change for the ports that went away; the second comes when the firmware is back.
    EXPECT_EQ (listChanges, 1);
    EXPECT_TRUE (namesOf (ports.getAvailableOutputs()).indexOf ("Tikka II Commands") < 0);

    const auto page = testPage (42);
    const auto crc = referenceCrc (page);

    {
        RawUsb usb (world.usb());
        ASSERT_EQ (usb.openBootloader(), 0);
        EXPECT_EQ (usb.exchange ({ 0xEF5A10A5 }), 0xFFEF0010u);
        EXPECT_EQ (usb.exchange ({ 0xC75A38A5, 0x11, 0x22, 0x33, 0x44, ~0x11u, ~0x22u, ~0x33u, ~0x44u }), 0xC0u);
        // The version record goes first and is written last. If the update broke off in between,
        // the unit would find no version and stay in its bootloader, where it can be tried again.
        EXPECT_EQ (usb.exchange ({ 0xDE5A21A5 }), 0xC0u);
        usb.sendPage (page);
        // The match has to be known before the next line, because a program command writes
        // whatever is held, right or wrong.
        EXPECT_EQ (usb.exchange (withComplement (0xCF5A30A5, crc)), 0xC7u);
        EXPECT_EQ (usb.exchange (withComplement (0xC85A37A5, 4)), 0xC0u);
        EXPECT_EQ (usb.exchange (withComplement (0xD85A27A5, 0x0180)), 0xC0u);   // 3.0
        EXPECT_EQ (usb.exchange ({ 0xFE5A01A5 }), 0xC0u);
    }

    ASSERT_TRUE (world.waitForState (0, UnitState::firmware, 1000));
    // The unit may already be in its firmware while the list change is still on its way as a
    // message, so this waits for it separately.
    ASSERT_TRUE (world.runUntil ([&listChanges] { return listChanges == 2; }, 1000));
    EXPECT_EQ (unit.getPage (4), page);
    EXPECT_EQ (unit.getIV(), (std::array<uint32_t, 4> {})) << "the IV went with the restart";

    // Opens the ports afresh, as the ones from before the restart belonged to the unit's earlier
    // run.
    RawMidi midi (ports, "Tikka II Commands", "Tikka II");
    // The version part 00 08 01 00, read lowest group first, is 0x0180, which is 3.0.
    EXPECT_EQ (midi.request (versionRequest), (Bytes { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0xF7 }));

    auto& t = world.transcript();
    // The codes in the order sent: identify, IV, erase of the version record, the 18 chunks, CRC
    // check, program, version record and restart.
    EXPECT_EQ (t.getUsbCommandCodes(), (std::vector<int> { 0x10, 0x38, 0x21, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,
                                                           0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x30, 0x37, 0x27, 0x01 }));
    EXPECT_LT (t.indexOfUsbReply (0x30, 0xC7), t.indexOfFirstUsbCommand (0x37));
    EXPECT_EQ (t.getStatePath (0), (std::vector<UnitState> { UnitState::firmware, UnitState::restartingToBootloader, UnitState::bootloader,
                                                             UnitState::restartingToFirmware, UnitState::firmware }));
    EXPECT_EQ (t.countKind (TranscriptEntry::Kind::misuse), 0) << t.toString();
}

TEST (SimulatorEndToEnd, RestartDelaysAreTimedByTheWorld)
{
    SimWorld world;
    auto setup = tikka27;
    setup.restartToBootloaderDelayMs = 30;
    auto& unit = world.addUnit (setup);

    RawMidi midi (world.midiPorts(), "Tikka II Commands", "Tikka II");
    midi.output->sendMessageNow (midiOf (restartRequest));
    // Checked right after the send without any pumping: the request reaches the unit within the
    // call, and only the end of the restart is left to time.
    EXPECT_EQ (unit.getState(), UnitState::restartingToBootloader);

    libusb_device** list = nullptr;
    EXPECT_EQ (world.usb().getDeviceList (&list), 2) << "neither on MIDI nor on USB while restarting";
    world.usb().freeDeviceList (list, 1);

    // Nothing here calls completeRestart(); the world listens to the unit and completes the
    // restart once the 30 ms are over.
    EXPECT_TRUE (world.waitForState (0, UnitState::bootloader, 1000));
}
