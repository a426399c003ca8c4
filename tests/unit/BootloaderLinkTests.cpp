/*
 * Tests the host side of the bootloader protocol from its pure parts up to the whole USB link. The
 * CRC, command word, message and retry tests need no device. The rest share the BootloaderLink
 * fixture, which owns a simulated world and the BootloaderComm link under test. A link test adds a
 * unit, makes the link, queues faults, runs an operation, then compares the returned result, the
 * link's recorded state and the host's transcript. Order matters: the link must exist before it is
 * used, and clearing the transcript decides which calls a later assertion sees.
 */
#include <gtest/gtest.h>
#include <quenrow_bootloader/Bootloader.h>
#include <quenrow_bootloader/BootloaderCommands.h>
#include <quenrow_core/CRC32.h>
#include <quenrow_sim/quenrow_sim.h>
#include <zlib.h>
#include <algorithm>
#include <map>
#include <vector>

using Quenrow::BootloaderComm;
using Quenrow::CRC32;
using Quenrow::makeCommandWord;
using QuenrowSim::TranscriptEntry;
using QuenrowSim::UsbCall;
using QuenrowSim::UsbFault;
using QuenrowSim::UsbTrigger;

namespace
{
    // Expected support texts are built from the library's own wording, so the assertions hold
    // whatever text the linked libusb gives for a code.
    juce::String libusbText (int code)
    {
        return libusb_strerror (code);
    }

    // Word i is seed * 0x9E3779B1 + i * 0x01000193, wrapping at 32 bits. Seed 0 would give 0,
    // 0x01000193, 0x02000326 and so on. Both multipliers are odd, so no two words of a page are
    // equal and two seeds give different pages. A lost, repeated or swapped chunk therefore shows
    // up when a page is compared.
    std::vector<juce::uint32> makePage (juce::uint32 seed)
    {
        std::vector<juce::uint32> page ((size_t) Quenrow::PAGE_SIZE_WORDS);

        for (size_t i = 0; i < page.size(); ++i)
            page[i] = seed * 0x9E3779B1u + (juce::uint32) i * 0x01000193u;

        return page;
    }

    // The version blob for 4.3 is 0x0203, that is 4 * 128 + 3, and many expected values below rest
    // on it. The state is set after tikkaII() has filled the setup, so the unit starts in its
    // bootloader although it holds a version record.
    QuenrowSim::UnitSetup bootloaderUnit()
    {
        auto setup = QuenrowSim::UnitSetup::tikkaII (QuenrowSim::Wire::versionBlob (4, 3));
        setup.initialState = QuenrowSim::UnitState::bootloader;
        return setup;
    }
}

//==============================================================================
// CRC-32 over words
//==============================================================================
namespace
{
// One input for the CRC and the register value it must end with, before any final inversion.
struct CrcVector
{
    std::vector<juce::uint32> words;
    juce::uint32 expected;
};
} // namespace

class CRC32Vectors : public testing::TestWithParam<CrcVector> {};

// Runs the same words through the Array overload and the bitwise routine, so a mistake in either
// one shows against a fixed number and not just as a disagreement between the two.
TEST_P (CRC32Vectors, BitwiseAndTableFormsGiveTheKnownValue)
{
    const auto& v = GetParam();
    juce::Array<juce::uint32> words (v.words.data(), (int) v.words.size());

    EXPECT_EQ (CRC32::calculate (words), v.expected);
    EXPECT_EQ (CRC32::calculateBitwise (v.words.data(), (int) v.words.size()), v.expected);
}

// The empty row fixes the starting value: with no words nothing is mixed in and 0xFFFFFFFF comes
// back. The single zero word gives 0xDEBB20E3, the complement of 0x2144DF1C, which is the standard
// CRC-32 of four zero bytes.
INSTANTIATE_TEST_SUITE_P (Known, CRC32Vectors, testing::Values (
    CrcVector { {}, 0xFFFFFFFFu },
    CrcVector { { 0x00000000u }, 0xDEBB20E3u },
    CrcVector { { 0x64636261u }, 0x127D32EEu },     // "abcd" little-endian: ~0xED82CD11
    CrcVector { { 0x12345678u, 0x9ABCDEF0u }, 0x797D6214u }));

// A checksum that merely summed or XORed the words would give both arrays the same value. Order
// has to count, because a page arrives in chunks that must sit in the right places.
TEST (CRC32, DependsOnTheOrderOfTheWords)
{
    const juce::Array<juce::uint32> forward { 0x12345678u, 0x9ABCDEF0u };
    const juce::Array<juce::uint32> swapped { 0x9ABCDEF0u, 0x12345678u };

    EXPECT_NE (CRC32::calculate (forward), CRC32::calculate (swapped));
}

// Ties the word-based CRC to zlib's: each word is fed as four bytes, lowest first, and the result
// lacks the final inversion that the standard CRC applies. Comparing with ~standard puts that
// inversion back on the expected side.
TEST (CRC32, IsTheComplementOfTheStandardCrcOverLittleEndianBytes)
{
    // The fixed seed makes every run use the same words, so a failure can be repeated.
    juce::Random random (0x51D3);

    // The lengths include one word, counts just below and above 256, the number of words in a
    // page, and one well beyond it.
    for (int numWords : { 1, 2, 3, 15, 255, 256, 257, 1000 })
    {
        juce::Array<juce::uint32> words;
        std::vector<unsigned char> bytes;

        for (int i = 0; i < numWords; ++i)
        {
            const auto w = (juce::uint32) random.nextInt();
            words.add (w);

            // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
            for (int b = 0; b < 4; ++b)
                bytes.push_back ((unsigned char) (w >> (8 * b)));
        }

        // The inner call, with a null buffer, returns zlib's initial value; the outer one runs
        // over the bytes.
        const auto standard = (juce::uint32) crc32 (crc32 (0L, Z_NULL, 0), bytes.data(), (uInt) bytes.size());

        EXPECT_EQ (CRC32::calculate (words), ~standard) << numWords << " words";
        EXPECT_EQ (CRC32::calculateBitwise (words.begin(), words.size()), ~standard) << numWords << " words";

        // Straight from the stored bytes, at an odd address as inside a firmware file.
        std::vector<unsigned char> shifted (1, 0xA5);
        // The one filler byte in front puts the data at offset 1, so the routine must assemble
        // each word from single bytes and not rely on the pointer being aligned to four.
        shifted.insert (shifted.end(), bytes.begin(), bytes.end());
        EXPECT_EQ (CRC32::calculateLittleEndian (shifted.data() + 1, (size_t) numWords), ~standard) << numWords << " words";
    }

    // With a count of zero the pointer must not be read, and the result is the same starting value
    // as for an empty word list.
    EXPECT_EQ (CRC32::calculateLittleEndian (nullptr, 0), 0xFFFFFFFFu);
}

//==============================================================================
// Command framing
//==============================================================================
TEST (BootloaderCommandWord, FramesTheCodeWithMarkerAndComplement)
{
    // From the low byte up, a command word is 0xA5, the code, 0x5A and the code's complement. For
    // code 0x27 the complement is 0xD8, which gives 0xD85A27A5.
    const std::pair<juce::uint8, juce::uint32> cases[] = {
        { 0x01, 0xFE5A01A5u }, { 0x10, 0xEF5A10A5u }, { 0x11, 0xEE5A11A5u }, { 0x20, 0xDF5A20A5u },
        { 0x21, 0xDE5A21A5u }, { 0x27, 0xD85A27A5u }, { 0x30, 0xCF5A30A5u }, { 0x37, 0xC85A37A5u },
        { 0x38, 0xC75A38A5u }, { 0x70, 0x8F5A70A5u }, { 0x81, 0x7E5A81A5u }
    };

    for (auto [code, word] : cases)
        EXPECT_EQ (makeCommandWord (code), word) << "code 0x" << juce::String::toHexString (code);
}

//==============================================================================
// Messages
//==============================================================================
TEST (BootloaderErrorMessages, MatchTheResultWithSupportInfo)
{
    // The text begins with a space, as getErrorInfoString() builds it. That is why the expected
    // messages have two spaces after "support info:".
    const juce::String info (" E=Operation timed out C=0x37");

    // The result is held as a plain int so that a number such as 9 can be listed too; the loop
    // casts it to the enum.
    struct Case { int result; const char* withInfo; const char* withoutInfo; };
    // A disconnection gives the same message with or without support info. RESULT_OK also has an
    // error text, because an exchange that got a wrong reply fails with RESULT_OK: the transport
    // worked but the answer did not fit. The value 9 falls to that same text.
    const Case cases[] = {
        { BootloaderComm::RESULT_DISCONNECTED,
          "The device disconnected during communication, please check your USB connection",
          "The device disconnected during communication, please check your USB connection" },
        { BootloaderComm::RESULT_TIMEOUT,
          "Timed out while communicating with device, please check your USB connection (support info:  E=Operation timed out C=0x37)",
          "Timed out while communicating with device, please check your USB connection (support info: )" },
        { BootloaderComm::RESULT_USB_ERROR,
          "An internal error happened (support info:  E=Operation timed out C=0x37)",
          "An internal error happened (support info: )" },
        { BootloaderComm::RESULT_INVALID_REPLY,
          "An internal error happened (support info:  E=Operation timed out C=0x37)",
          "An internal error happened (support info: )" },
        { BootloaderComm::RESULT_OK,
          "Unexpected response from the device (support info:  E=Operation timed out C=0x37)",
          "Unexpected response from the device (support info: )" },
        { 9,
          "Unexpected response from the device (support info:  E=Operation timed out C=0x37)",
          "Unexpected response from the device (support info: )" },
    };

    for (const auto& c : cases)
    {
        const auto result = (BootloaderComm::command_result_t) c.result;
        EXPECT_EQ (Quenrow::getErrorMsgForResult (result, info), juce::String (c.withInfo)) << "result " << c.result;
        EXPECT_EQ (Quenrow::getErrorMsgForResult (result, {}), juce::String (c.withoutInfo)) << "result " << c.result;
    }
}

//==============================================================================
// Retries
//==============================================================================
TEST (BootloaderRetries, StopAtTheFirstSuccessAndMakeAtMostThreeCalls)
{
    // The outcomes are what the attempts return, in order. The last row holds a success in fourth
    // place, which must stay unreached: three failures end the run with false after three calls.
    struct Case { std::vector<bool> outcomes; bool expected; int expectedCalls; };
    const Case cases[] = {
        { { true }, true, 1 },
        { { false, true }, true, 2 },
        { { false, false, true }, true, 3 },
        { { false, false, false, true }, false, 3 },
    };

    for (const auto& c : cases)
    {
        int calls = 0;
        // The lambda counts as it picks its outcome, so calls is both the index of the next
        // outcome and the number of attempts made.
        const auto ok = Quenrow::runWithRetries ("check CRC", [&] { return c.outcomes[(size_t) calls++]; });

        EXPECT_EQ (ok, c.expected);
        EXPECT_EQ (calls, c.expectedCalls);
    }
}

//==============================================================================
// The link against the simulated USB host
//==============================================================================
class BootloaderLink : public testing::Test
{
protected:
    // Declared before the link, so the link is destroyed first and can still reach the host it was
    // given by reference.
    QuenrowSim::SimWorld world;     // a root hub and a receiver are listed before any unit
    // Null until makeLink() runs. Setting it to null again destroys the link, which is how the
    // tests trigger closing.
    std::unique_ptr<BootloaderComm> link;

    QuenrowSim::SimUsbHost& usb()        { return world.usb(); }
    QuenrowSim::SimFaults& faults()      { return world.faults(); }
    QuenrowSim::SimTranscript& log()     { return world.transcript(); }
    // Goes through the link, so it may be used only between makeLink() and the link's destruction.
    Quenrow::Bootloader& bootloader()    { return link->getBootloader(); }

    // Creating the link is what initialises libusb, even if no device is ever opened. A failure of
    // that step must therefore be queued before this call.
    void makeLink()                      { link = std::make_unique<BootloaderComm> (usb()); }

    // Leaves an open link and an empty transcript, so that a test sees only its own calls and
    // blocks. No ping or query has been sent yet, so the first command of a test is also the first
    // the unit receives. Call counts and fault occurrence numbers are not reset by clearing the
    // transcript. It returns void because ASSERT_EQ leaves the function with a bare return.
    void openUnit()
    {
        world.addUnit (bootloaderUnit());
        makeLink();
        ASSERT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
        log().clear();
    }

    /** The libusb calls other than transfers, as the host logged them, with their results. */
    std::vector<juce::String> usbCalls()
    {
        std::vector<juce::String> calls;

        // Detail after the first colon is cut off, and a nonzero result becomes the suffix. A
        // release that went wrong therefore reads "release interface 0 failed", and one that
        // worked just "release interface 0".
        for (auto& e : log().getEntries())
            if (e.kind == TranscriptEntry::Kind::usbCall)
                calls.push_back (e.text.upToFirstOccurrenceOf (":", false, false) + (e.result != 0 ? " failed" : ""));

        return calls;
    }

    int countEntries (TranscriptEntry::Kind kind)    { return log().countKind (kind); }

    // Gives the words of the newest outgoing block, command word first, or an empty vector if the
    // transcript holds none. Blocks sent before the last clear() are not seen.
    std::vector<juce::uint32> lastBlockSent()
    {
        auto entries = log().getEntries();

        // Searches from the end, so replies and other calls logged after the block are passed
        // over.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->kind == TranscriptEntry::Kind::usbOut)
                return { it->words.begin(), it->words.end() };

        return {};
    }

    /** Reads right after a block that brought the reply to another block: not the block itself,
        nor a copy of it sent just before with nothing else in between (a retry, which any of its
        replies answers). The host names the block a reply answers when it is not the last one sent. */
    std::vector<juce::String> repliesTakenOutOfStep()
    {
        std::vector<juce::String> found;
        const auto entries = log().getEntries();
        // Keyed by transfer index and kept in order, so walking from the answered block to the end
        // visits the blocks sent from then on, oldest first.
        std::map<int, std::vector<uint32_t>> blocks;
        // The -1 is not used as a key: it is read only when afterBlock is true, and by then a
        // block has set it.
        int lastBlock = -1;
        bool afterBlock = false;

        for (const auto& e : entries)
        {
            if (e.kind == TranscriptEntry::Kind::usbOut)
            {
                blocks[e.transferIndex] = e.words;
                lastBlock = e.transferIndex;
            }

            // Only a read directly after a block is of interest. The host adds "reply to #" when
            // the reply belongs to an earlier block, so a read without that text got the newest
            // block's own answer.
            if (e.kind == TranscriptEntry::Kind::usbIn && afterBlock && e.text.contains ("reply to #"))
            {
                const auto answered = e.text.fromFirstOccurrenceOf ("reply to #", false, false).getIntValue();
                // An answered block that is not in the transcript, for instance because the log
                // was cleared after it, cannot be shown to be a copy, so its reply is reported.
                bool copies = blocks.count (answered) > 0;

                // Every block from the answered one to the newest must have the same words. Take
                // blocks A, A, B: after the second A, a reply to the first is accepted, but after
                // B, a reply to the second A is reported, since A and B differ.
                for (auto it = blocks.find (answered); copies && it != blocks.end(); ++it)
                    copies = it->second == blocks[lastBlock];

                if (! copies)
                    found.push_back (e.toString());
            }

            // Entries other than transfers leave the flag as it was. After a read it becomes
            // false, so a second read in a row, such as one that drains old replies, is not
            // judged.
            if (e.kind == TranscriptEntry::Kind::usbOut || e.kind == TranscriptEntry::Kind::usbIn)
                afterBlock = e.kind == TranscriptEntry::Kind::usbOut;
        }

        return found;
    }

    // Sends the record as three words: command, blob and the blob's complement over the full 32
    // bits, so 0x0203 is followed by 0xFFFFFDFC. It returns true only if the device answers
    // BTL_REPLY_OK, while result says how the transport went. A false return with RESULT_OK
    // therefore means a wrong answer.
    bool writeVersion (juce::uint16 blob, BootloaderComm::command_result_t& result)
    {
        const juce::uint32 words[] = { makeCommandWord (Quenrow::BTL_COMMAND_WRITE_FW_VERSION), blob, ~(juce::uint32) blob };
        return link->exchangeCommand (words, 3, Quenrow::BTL_REPLY_OK, result);
    }

    // The link goes first, so that whatever it does while closing is in the transcript before
    // misuse is counted. The check applies to every test on this fixture and its subclasses, and
    // prints the whole transcript if it fails.
    void TearDown() override
    {
        link = nullptr;
        EXPECT_EQ (countEntries (TranscriptEntry::Kind::misuse), 0) << log().toString();
    }
};

//==============================================================================
TEST_F (BootloaderLink, OpensTheBootloaderDeviceAmongOthersAndClaimsItsInterface)
{
    world.addUnit (bootloaderUnit());
    makeLink();

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_TRUE (bootloader().isOpen);
    EXPECT_NE (bootloader().handle, nullptr);
    // The count covers bootloader devices only; the root hub and the receiver on the same bus are
    // not included.
    EXPECT_EQ (link->getNumDevicesFound(), 1);
    EXPECT_EQ (usb().getClaimedInterfaceCount(), 1);
    // A nonzero value would mean that a device list was fetched and not given back.
    EXPECT_EQ (usb().getOutstandingListCount(), 0);

    // The system configured it on arrival: configuration 1 is left alone, not set again.
    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "init", "get device list", "open", "set auto detach kernel driver 1",
                                                        "get configuration", "claim interface 0" }));
    EXPECT_EQ (usb().getActiveConfiguration (0), 1);

    // Just opened: not pinged in the same call.
    EXPECT_EQ (countEntries (TranscriptEntry::Kind::usbOut), 0);
}

TEST_F (BootloaderLink, SelectsConfigurationOneBeforeClaimingWhenTheSystemLeftTheDeviceUnconfigured)
{
    world.addUnit (bootloaderUnit());
    // Set before the link looks for devices, since it decides what the configuration query will
    // report. Index 0 is the first unit added.
    usb().setConfiguredOnEnumeration (0, false);
    makeLink();

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "init", "get device list", "open", "set auto detach kernel driver 1",
                                                        "get configuration", "set configuration 1", "claim interface 0" }));
    EXPECT_EQ (usb().getActiveConfiguration (0), 1);

    juce::uint16 model = 0;
    // A real exchange shows that the endpoints work after the configuration was selected, not
    // merely that the calls were made in the right order.
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), BootloaderComm::RESULT_OK);
    EXPECT_EQ (model, QuenrowSim::Wire::modelTikkaII);
}

// With auto-detach switched on, libusb itself detaches the kernel driver when the interface is
// claimed and attaches it again when the interface is released. The link only has to release the
// interface on closing for the driver to return.
TEST_F (BootloaderLink, TakesInterfaceZeroFromAKernelDriverAndGivesItBackOnClosing)
{
    world.addUnit (bootloaderUnit());
    usb().setKernelDriver (0, true);
    makeLink();

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_FALSE (usb().isKernelDriverBound (0));

    juce::uint16 model = 0;
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), BootloaderComm::RESULT_OK);

    link = nullptr;
    EXPECT_TRUE (usb().isKernelDriverBound (0));
}

// The refused auto-detach call is the one step of opening whose error does not count. It must
// leave no trace, neither in lastUsbResult nor in the support text, or a later message would show
// a harmless code as the cause.
TEST_F (BootloaderLink, OpensEvenWhereKernelDriversCannotBeDetached)
{
    world.addUnit (bootloaderUnit());
    faults().failUsbCall (UsbCall::setAutoDetachKernelDriver, LIBUSB_ERROR_NOT_SUPPORTED);
    makeLink();

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_EQ (bootloader().lastUsbResult, 0);
    EXPECT_EQ (link->getErrorInfoString(), "");
}

// The search goes on after its first match so that it can count both devices, yet only one handle
// is opened. A caller can thus see that more than one unit is connected.
TEST_F (BootloaderLink, WithTwoDevicesCountsBothAndOpensTheFirstListed)
{
    world.addUnit (bootloaderUnit());
    world.addUnit (bootloaderUnit());
    makeLink();

    ASSERT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_EQ (link->getNumDevicesFound(), 2);
    EXPECT_EQ (usb().getOpenHandleCount(), 1);

    juce::uint16 model = 0;
    ASSERT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), BootloaderComm::RESULT_OK);

    // Checks the unit behind each open and each block: counting handles alone would not show which
    // of the two devices was chosen.
    for (auto& e : log().getEntries())
    {
        if (e.kind == TranscriptEntry::Kind::usbOut || e.text == "open")
        {
            EXPECT_EQ (e.unitIndex, 0) << e.toString();
        }
    }
}

// On an open link, the check fetches the list once to refresh the count, then sends the identify
// command 0x10 as a ping. The single "get device list" and the lack of a second "open" show that
// the handle was kept.
TEST_F (BootloaderLink, WhenOpenRecountsAndPingsInsteadOfReopening)
{
    openUnit();
    world.addUnit (bootloaderUnit());

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_EQ (link->getNumDevicesFound(), 2);
    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "get device list" }));
    EXPECT_EQ (log().getUsbCommandCodes(), (std::vector<int> { 0x10 }));
    EXPECT_EQ (lastBlockSent(), (std::vector<juce::uint32> { 0xEF5A10A5u }));
}

TEST_F (BootloaderLink, APingWithABadReplyClosesAndReopensInTheSameCall)
{
    openUnit();
    // In 0x00010001 the upper half should be the complement of the lower, 0xFFFE for 0x0001. It is
    // 0x0001, so the ping's answer is rejected although the transfer itself succeeded.
    faults().addUsbFault (UsbTrigger::onReplyTo (0x10), UsbFault::wrongReply (0x00010001u));

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_TRUE (bootloader().isOpen);
    EXPECT_EQ (usb().getOpenHandleCount(), 1);
    // The first list belongs to the recount and the second to the new search. Between them the old
    // handle is released and closed, so one handle is open at the end.
    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "get device list", "release interface 0", "close",
                                                        "get device list", "open", "set auto detach kernel driver 1",
                                                        "get configuration", "claim interface 0" }));
}

// The check must not go on reporting a link whose device has left: handle, open flag and count are
// all reset, and the caller gets RESULT_DISCONNECTED.
TEST_F (BootloaderLink, APingToAVanishedDeviceClosesTheLink)
{
    openUnit();
    world.getUnit (0).unplug();

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_FALSE (bootloader().isOpen);
    EXPECT_EQ (bootloader().handle, nullptr);
    EXPECT_EQ (link->getNumDevicesFound(), 0);
    EXPECT_EQ (usb().getOpenHandleCount(), 0);
}

//==============================================================================
// An open starts out of step: what an earlier program left in the unit is dropped before the
// first block, and the unit must stay quiet up to the deadline. A bootloader the link saw
// appear while it waited for the unit's restart starts in step.
namespace
{
// One way of coming to an open link, and how long the bus must stay quiet before the first block
// then goes out.
struct OpenCase
{
    const char* name;
    bool sawItAppear;
    bool earlierProgramLeftAReply;
    // Simulated bus time in milliseconds. It is compared exactly, which works because the
    // simulated clock and not the real one is read.
    double quietBeforeFirstBlockMs;
};
} // namespace

// Adds a second USB client to the fixture, so that a reply can be left waiting in the unit before
// the link under test opens it.
class BootloaderLinkOpen : public BootloaderLink,
                           public testing::WithParamInterface<OpenCase>
{
protected:
    /** Another program on the same unit: opens it, sends one block and ends without reading. */
    static bool sendAndQuit (Quenrow::UsbApi& api, juce::uint32 word)
    {
        libusb_device** list = nullptr;
        // A negative count means the list could not be read. The loop then does not run, the
        // handle stays null and the function returns false.
        const auto count = api.getDeviceList (&list);
        libusb_device_handle* handle = nullptr;

        for (ssize_t i = 0; i < count && handle == nullptr; ++i)
        {
            libusb_device_descriptor d {};

            if (api.getDeviceDescriptor (list[i], &d) == 0 && d.idVendor == Quenrow::BTL_USB_VENDOR_ID && d.idProduct == Quenrow::BTL_USB_PRODUCT_ID)
                api.open (list[i], &handle);
        }

        // The list is freed with its device references. An open handle keeps its own reference to
        // the device, so it stays valid.
        api.freeDeviceList (list, 1);

        if (handle == nullptr || api.claimInterface (handle, 0) != 0)
            return false;

        unsigned char bytes[4];

        // The word travels lowest byte first: 0xEF5A10A5 goes out as A5 10 5A EF.
        for (int b = 0; b < 4; ++b)
            bytes[b] = (unsigned char) (word >> (8 * b));

        int transferred = 0;
        // Only the send is made. The unit's answer stays queued, and the interface is released and
        // the handle closed next, so the link under test can claim it.
        const bool sent = api.bulkTransfer (handle, Quenrow::BTL_USB_ENDPOINT_OUT, bytes, 4, &transferred, 1000) == 0;
        api.releaseInterface (handle, 0);
        api.close (handle);
        return sent;
    }
};

TEST_P (BootloaderLinkOpen, DropsWhatTheUnitHeldUnlessItHasJustEnumerated)
{
    const auto& p = GetParam();
    auto setup = bootloaderUnit();
    // For the case in which the link sees the device appear, the unit has to be absent at first.
    // Otherwise it is waiting in its bootloader from the start.
    setup.initialState = p.sawItAppear ? QuenrowSim::UnitState::unplugged : QuenrowSim::UnitState::bootloader;
    setup.versionRecord = QuenrowSim::Wire::erasedVersion;   // plugged in, it boots into its bootloader
    auto& unit = world.addUnit (setup);
    makeLink();

    if (p.sawItAppear)
    {
        // The first search has to come back empty. Only a search that missed the device lets the
        // next one conclude that it has just appeared and cannot hold an old reply.
        ASSERT_EQ (link->findRestartedBootloader(), BootloaderComm::RESULT_DISCONNECTED);
        unit.plugIn();
        ASSERT_EQ (link->findRestartedBootloader(), BootloaderComm::RESULT_OK);
    }
    else
    {
        if (p.earlierProgramLeftAReply)
        {
            // Another program asked for the model and quit before it read the answer.
            ASSERT_TRUE (sendAndQuit (usb(), makeCommandWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID)));
        }

        ASSERT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    }

    // Cleared after opening, so the reply counted below can only have been read by the query that
    // follows.
    log().clear();
    // Opening itself does not do the waiting. The quiet time falls between this reading of the
    // clock and the first block, so it is measured across the query.
    const auto busBefore = usb().getBusTimeMs();
    juce::uint16 version = 0;
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_FW_VERSION, version), BootloaderComm::RESULT_OK);
    EXPECT_EQ (version, QuenrowSim::Wire::erasedVersion) << "not the model the earlier program asked for";
    EXPECT_EQ (usb().getBusTimeMs() - busBefore, p.quietBeforeFirstBlockMs);
    // The stale answer appears once in the log because the drain read it and dropped it. With no
    // earlier program there is nothing of that command to read.
    EXPECT_EQ (log().getUsbReplies (Quenrow::BTL_COMMAND_GET_DEVICE_ID).size(), p.earlierProgramLeftAReply ? 1u : 0u);
    EXPECT_TRUE (bootloader().isInStep());
}

// Both waiting cases last exactly one reply deadline, so reading a stale reply on the way does not
// lengthen the wait. A device seen to appear costs no wait at all.
INSTANTIATE_TEST_SUITE_P (Opens, BootloaderLinkOpen, testing::Values (
    OpenCase { "FoundWaiting",                 false, false, Quenrow::BTL_REPLY_DEADLINE_MS },
    OpenCase { "FoundWaitingWithAStaleReply",  false, true,  Quenrow::BTL_REPLY_DEADLINE_MS },
    OpenCase { "SeenToAppear",                 true,  false, 0 }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

//==============================================================================
// Each way the search can fail, with the code it leaves for the support text.
namespace
{
// One failing libusb call during the search, the code it returns and the result the caller must
// get.
struct SearchFailure
{
    UsbCall call;
    int code;
    BootloaderComm::command_result_t expected;
    bool leftUnconfigured = false;     // so that the link has to select configuration 1
};
} // namespace

class BootloaderLinkSearch : public BootloaderLink,
                             public testing::WithParamInterface<SearchFailure> {};

// Fails one step of opening and checks that nothing stays behind: no handle, no claimed device and
// no unfreed list. The libusb code is kept in lastUsbResult and the support text, which has no
// command part because no command was sent.
TEST_P (BootloaderLinkSearch, FailsWithTheMappedResultAndLeavesNothingOpen)
{
    const auto& p = GetParam();
    world.addUnit (bootloaderUnit());
    // The flag is inverted here. The link asks for a configuration to be set only if the device
    // has none, so a setConfiguration fault would not be reached on a configured device.
    usb().setConfiguredOnEnumeration (0, ! p.leftUnconfigured);
    makeLink();
    // Added after makeLink() and before the search. It strikes one call only, which is why the
    // second check below succeeds.
    faults().failUsbCall (p.call, p.code);

    EXPECT_EQ (link->isDeviceConnected(), p.expected);
    EXPECT_FALSE (bootloader().isOpen);
    EXPECT_EQ (bootloader().handle, nullptr);
    EXPECT_EQ (bootloader().lastUsbResult, p.code);
    EXPECT_EQ (link->getErrorInfoString(), " E=" + libusbText (p.code));
    EXPECT_EQ (usb().getOpenHandleCount(), 0);
    EXPECT_EQ (usb().getOutstandingListCount(), 0);

    // The claim comes last: a failed configuration or claim closes without releasing.
    for (auto& call : usbCalls())
        EXPECT_FALSE (call.startsWith ("release")) << call;

    // The next call searches afresh and succeeds.
    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    // A successful open clears the old code, so a later message cannot show an error that has been
    // overcome.
    EXPECT_EQ (bootloader().lastUsbResult, 0);
}

// LIBUSB_ERROR_NO_DEVICE maps to RESULT_DISCONNECTED at whichever step it comes, and the other
// codes listed map to RESULT_USB_ERROR.
INSTANTIATE_TEST_SUITE_P (EveryStep, BootloaderLinkSearch, testing::Values (
    SearchFailure { UsbCall::getDeviceList,       LIBUSB_ERROR_NO_MEM,    BootloaderComm::RESULT_USB_ERROR },
    SearchFailure { UsbCall::getDeviceList,       LIBUSB_ERROR_NO_DEVICE, BootloaderComm::RESULT_DISCONNECTED },
    SearchFailure { UsbCall::getDeviceDescriptor, LIBUSB_ERROR_IO,        BootloaderComm::RESULT_USB_ERROR },
    SearchFailure { UsbCall::open,                LIBUSB_ERROR_ACCESS,    BootloaderComm::RESULT_USB_ERROR },
    SearchFailure { UsbCall::open,                LIBUSB_ERROR_NO_DEVICE, BootloaderComm::RESULT_DISCONNECTED },
    SearchFailure { UsbCall::getConfiguration,    LIBUSB_ERROR_IO,        BootloaderComm::RESULT_USB_ERROR },
    SearchFailure { UsbCall::getConfiguration,    LIBUSB_ERROR_NO_DEVICE, BootloaderComm::RESULT_DISCONNECTED },
    SearchFailure { UsbCall::setConfiguration,    LIBUSB_ERROR_IO,        BootloaderComm::RESULT_USB_ERROR,    true },
    SearchFailure { UsbCall::setConfiguration,    LIBUSB_ERROR_NO_DEVICE, BootloaderComm::RESULT_DISCONNECTED, true },
    SearchFailure { UsbCall::claimInterface,      LIBUSB_ERROR_BUSY,      BootloaderComm::RESULT_USB_ERROR },
    SearchFailure { UsbCall::claimInterface,      LIBUSB_ERROR_NO_DEVICE, BootloaderComm::RESULT_DISCONNECTED }));

TEST_F (BootloaderLink, AnUnreadableDescriptorEndsTheSearchEvenAfterAMatch)
{
    // The order of adding is the order of listing: a match, a broken device, another match. The
    // search must fail at the second one although it already knows a device it could open, and it
    // must still free the list.
    world.addUnit (bootloaderUnit());
    usb().addUnreadableDevice (LIBUSB_ERROR_IO);
    world.addUnit (bootloaderUnit());
    makeLink();

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_USB_ERROR);
    EXPECT_FALSE (bootloader().isOpen);
    EXPECT_EQ (usb().getCallCount (UsbCall::open), 0);
    EXPECT_EQ (usb().getOutstandingListCount(), 0);
    EXPECT_EQ (link->getErrorInfoString(), " E=" + libusbText (LIBUSB_ERROR_IO));
}

TEST_F (BootloaderLink, AnUnreadableDescriptorDuringTheRecountKeepsTheLinkOpen)
{
    openUnit();
    usb().addUnreadableDevice (LIBUSB_ERROR_IO);
    world.addUnit (bootloaderUnit());

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_TRUE (bootloader().isOpen);
    // The recount sees the open unit, then stops at the unreadable device, so the unit listed
    // after it is left out. On a link that is already open this affects only the number, not the
    // result.
    EXPECT_EQ (link->getNumDevicesFound(), 1);     // counting stopped at the broken device
    // Call counts are kept when the transcript is cleared, so the one open counted here is the one
    // made by openUnit().
    EXPECT_EQ (usb().getCallCount (UsbCall::open), 1);
}

// Finding no device is not a libusb failure: the result is RESULT_DISCONNECTED while lastUsbResult
// stays 0.
TEST_F (BootloaderLink, WithoutADeviceReportsDisconnected)
{
    makeLink();

    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_EQ (link->getNumDevicesFound(), 0);
    EXPECT_EQ (bootloader().lastUsbResult, 0);
    EXPECT_EQ (usb().getOutstandingListCount(), 0);
}

//==============================================================================
TEST_F (BootloaderLink, WhenLibusbCannotStartEveryOperationFailsAndTheSupportTextShowsWhy)
{
    // Queued before makeLink(), because the link initialises libusb as it is created.
    faults().failUsbCall (UsbCall::init, LIBUSB_ERROR_ACCESS);
    world.addUnit (bootloaderUnit());
    makeLink();

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_USB_ERROR);

    // The failed start is remembered: three checks return the same error and none of them asks for
    // a device list or tries to initialise again.
    EXPECT_EQ (usb().getCallCount (UsbCall::getDeviceList), 0);
    EXPECT_EQ (link->getErrorInfoString(), " E=" + libusbText (LIBUSB_ERROR_ACCESS));

    const juce::uint32 eraseVersion[] = { makeCommandWord (Quenrow::BTL_COMMAND_ERASE_FW_VERSION) };
    auto result = BootloaderComm::RESULT_OK;
    EXPECT_FALSE (link->exchangeCommand (eraseVersion, 1, Quenrow::BTL_REPLY_OK, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_USB_ERROR);
    // The command is recorded even though it could not be sent, so the support text gains C=0x21
    // beside the reason libusb did not start.
    EXPECT_EQ (link->getErrorInfoString(), " E=" + libusbText (LIBUSB_ERROR_ACCESS) + " C=0x21");

    // Nothing was initialised, so nothing is ended.
    link = nullptr;
    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "init failed" }));
    EXPECT_EQ (usb().getInitBalance(), 0);
}

// The interface has to be released while the handle is valid, and the handle closed while libusb
// is still running. Any other order would use something that has already been given back.
TEST_F (BootloaderLink, OnDestructionReleasesClosesAndEndsLibusbInThatOrder)
{
    openUnit();
    link = nullptr;

    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "release interface 0", "close", "exit" }));
    EXPECT_EQ (usb().getInitBalance(), 0);
    EXPECT_EQ (usb().getOpenHandleCount(), 0);
}

// With no device opened there is no interface or handle to give back, so ending libusb is the only
// call besides its start.
TEST_F (BootloaderLink, OnDestructionWhileClosedOnlyEndsLibusb)
{
    makeLink();
    link = nullptr;

    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "init", "exit" }));
}

//==============================================================================
// One transfer's outcome, the state it leaves and what the support text then says.
namespace
{
// One fault on the version query, and everything the link must show afterwards: result, stored
// code, open or closed, and support text.
struct TransferCase
{
    const char* name;
    // Empty for the undisturbed case, in which no fault is queued.
    std::optional<UsbTrigger> trigger;
    UsbFault fault;
    BootloaderComm::command_result_t expected;
    int expectedUsbResult;
    bool staysOpen;
    const char* supportText;      // "E" stands for the libusb text of expectedUsbResult
};
} // namespace

class BootloaderLinkTransfer : public BootloaderLink,
                               public testing::WithParamInterface<TransferCase> {};

// Follows one query through its outcome. A closed link must have lost its flag, its handle and its
// claim together, and a link that stays open must have kept all three.
TEST_P (BootloaderLinkTransfer, ClassifiesTheOutcome)
{
    const auto& p = GetParam();
    openUnit();

    if (p.trigger.has_value())
        faults().addUsbFault (*p.trigger, p.fault);

    // A marker value: on any failure the query must leave the caller's variable as it was, so
    // 0xABCD has to come back unchanged.
    juce::uint16 value = 0xABCD;
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_FW_VERSION, value), p.expected);
    EXPECT_EQ (bootloader().lastUsbResult, p.expectedUsbResult);
    EXPECT_EQ (bootloader().isOpen, p.staysOpen);
    EXPECT_EQ (bootloader().handle != nullptr, p.staysOpen);
    EXPECT_EQ (usb().getOpenHandleCount(), p.staysOpen ? 1 : 0);
    EXPECT_EQ (usb().getClaimedInterfaceCount(), p.staysOpen ? 1 : 0);
    EXPECT_EQ (value, p.expected == BootloaderComm::RESULT_OK ? QuenrowSim::Wire::versionBlob (4, 3) : 0xABCD);

    // The comparison is case-sensitive and each table text has at most one capital E, so only the
    // placeholder is replaced. The text of the Ok row has none and passes through unchanged.
    const auto expectedText = juce::String (p.supportText).replace ("E", "E=" + libusbText (p.expectedUsbResult));
    EXPECT_EQ (link->getErrorInfoString(), expectedText);

    // Whatever the failure left behind (a reply still queued, a halted endpoint), the next
    // command on a link that stayed open gets its own answer.
    if (p.staysOpen)
    {
        juce::uint16 model = 0;
        EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), BootloaderComm::RESULT_OK);
        EXPECT_EQ (model, QuenrowSim::Wire::modelTikkaII);
    }
}

// Only a vanished device closes the link. A transfer that moved too little, 2 of a reply's 4 bytes
// or 3 of a block's 4, is stored as LIBUSB_ERROR_OTHER. In the good reply 0xfdfc0203 the upper
// half 0xFDFC is the complement of the version 0x0203.
INSTANTIATE_TEST_SUITE_P (Outcomes, BootloaderLinkTransfer, testing::Values (
    TransferCase { "Ok", std::nullopt, {}, BootloaderComm::RESULT_OK, 0, true, " C=0x11 R=0xfdfc0203" },
    TransferCase { "ReplyTimesOut", UsbTrigger::onReplyTo (0x11), UsbFault::timeout(),
                   BootloaderComm::RESULT_TIMEOUT, LIBUSB_ERROR_TIMEOUT, true, " E C=0x11" },
    TransferCase { "SendTimesOut", UsbTrigger::onSend (0x11), UsbFault::timeout(),
                   BootloaderComm::RESULT_TIMEOUT, LIBUSB_ERROR_TIMEOUT, true, " E C=0x11" },
    TransferCase { "ShortReply", UsbTrigger::onReplyTo (0x11), UsbFault::shortTransfer (2),
                   BootloaderComm::RESULT_USB_ERROR, LIBUSB_ERROR_OTHER, true, " E C=0x11" },
    TransferCase { "ShortSend", UsbTrigger::onSend (0x11), UsbFault::shortTransfer (3),
                   BootloaderComm::RESULT_USB_ERROR, LIBUSB_ERROR_OTHER, true, " E C=0x11" },
    TransferCase { "OtherLibusbError", UsbTrigger::onReplyTo (0x11), UsbFault::libusbError (LIBUSB_ERROR_PIPE),
                   BootloaderComm::RESULT_USB_ERROR, LIBUSB_ERROR_PIPE, true, " E C=0x11" },
    TransferCase { "StalledReply", UsbTrigger::onReplyTo (0x11), UsbFault::stall(),
                   BootloaderComm::RESULT_USB_ERROR, LIBUSB_ERROR_PIPE, true, " E C=0x11" },
    TransferCase { "StalledSend", UsbTrigger::onSend (0x11), UsbFault::stall(),
                   BootloaderComm::RESULT_USB_ERROR, LIBUSB_ERROR_PIPE, true, " E C=0x11" },
    TransferCase { "UnpluggedDuringSend", UsbTrigger::onSend (0x11), UsbFault::disconnect(),
                   BootloaderComm::RESULT_DISCONNECTED, LIBUSB_ERROR_NO_DEVICE, false, " E C=0x11" },
    TransferCase { "UnpluggedDuringReply", UsbTrigger::onReplyTo (0x11), UsbFault::disconnect(),
                   BootloaderComm::RESULT_DISCONNECTED, LIBUSB_ERROR_NO_DEVICE, false, " E C=0x11" }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (BootloaderLink, ADeviceGoneMidTransferClosesTheLinkAndTheNextCheckSearchesAnew)
{
    auto setup = bootloaderUnit();
    setup.versionRecord = QuenrowSim::Wire::erasedVersion;   // boots back into its bootloader
    world.addUnit (setup);
    makeLink();
    ASSERT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);

    faults().addUsbFault (UsbTrigger::onSend (0x27), UsbFault::disconnect());
    log().clear();

    auto result = BootloaderComm::RESULT_OK;
    EXPECT_FALSE (writeVersion (0x0203, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_FALSE (bootloader().isOpen);
    // Releasing the interface fails because the device is gone, but the handle must be closed all
    // the same or it would leak.
    EXPECT_EQ (usbCalls(), (std::vector<juce::String> { "release interface 0 failed", "close" }));
    const auto entries = log().getEntries();
    // Searched from the end: if the newest transfer is an outgoing block, the link did not try to
    // read an answer to a block that was not delivered.
    const auto lastTransfer = std::find_if (entries.rbegin(), entries.rend(), [] (const TranscriptEntry& e)
                                            { return e.kind == TranscriptEntry::Kind::usbOut || e.kind == TranscriptEntry::Kind::usbIn; });
    ASSERT_NE (lastTransfer, entries.rend());
    EXPECT_EQ (lastTransfer->kind, TranscriptEntry::Kind::usbOut) << "no receive after a failed send";

    // The unit is still unplugged, so the fresh search finds nothing. Only after it has been
    // plugged in and is back in its bootloader does the same call open it again.
    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_DISCONNECTED);

    world.getUnit (0).plugIn();
    ASSERT_TRUE (world.waitForState (0, QuenrowSim::UnitState::bootloader, 1000));
    EXPECT_EQ (link->isDeviceConnected(), BootloaderComm::RESULT_OK);
    EXPECT_TRUE (writeVersion (0x0203, result));
}

// Sending does not open the link by itself; that is left to isDeviceConnected(). The command code
// is stored before the closed link is noticed, so the support text still names the step that was
// tried.
TEST_F (BootloaderLink, ASendWhileClosedMovesNothingButRecordsTheCommandCode)
{
    world.addUnit (bootloaderUnit());
    makeLink();

    auto result = BootloaderComm::RESULT_OK;
    EXPECT_FALSE (writeVersion (0x0203, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_EQ (usb().getTransferCount(), 0);
    EXPECT_EQ (bootloader().lastCommandCode, 0x27u);
    EXPECT_EQ (link->getErrorInfoString(), " C=0x27");
}

TEST_F (BootloaderLink, AReplyThatTimesOutLeavesNoReplyInTheSupportText)
{
    openUnit();
    juce::uint16 model = 0;
    // Puts a good reply word on record first, so the checks below can tell that the next exchange
    // removes it.
    ASSERT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), BootloaderComm::RESULT_OK);
    ASSERT_TRUE (bootloader().hasReplyWord);

    faults().addUsbFault (UsbTrigger::onReplyTo (0x37), UsbFault::timeout());
    // Command, page number and the number's complement, the same layout as for the version record.
    const juce::uint32 program[] = { makeCommandWord (Quenrow::BTL_COMMAND_PROGRAM_PAGE), 4, ~4u };
    auto result = BootloaderComm::RESULT_OK;

    EXPECT_FALSE (link->exchangeCommand (program, 3, Quenrow::BTL_REPLY_OK, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_TIMEOUT);
    // An old reply word left in place would make the support text pair command 0x37 with an answer
    // to command 0x10.
    EXPECT_FALSE (bootloader().hasReplyWord);
    EXPECT_EQ (bootloader().lastReplyWord, 0u);
    EXPECT_EQ (link->getErrorInfoString(), " E=" + libusbText (LIBUSB_ERROR_TIMEOUT) + " C=0x37");
}

// Zero is a possible reply word, so the text goes by hasReplyWord and not by whether the word is
// nonzero. Without that flag, R=0x0 would look the same as no answer.
TEST_F (BootloaderLink, AZeroReplyWordShowsAsZeroInTheSupportText)
{
    openUnit();
    faults().addUsbFault (UsbTrigger::onReplyTo (0x21), UsbFault::wrongReply (0));

    const juce::uint32 eraseVersion[] = { makeCommandWord (Quenrow::BTL_COMMAND_ERASE_FW_VERSION) };
    auto result = BootloaderComm::RESULT_TIMEOUT;
    EXPECT_FALSE (link->exchangeCommand (eraseVersion, 1, Quenrow::BTL_REPLY_OK, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (link->getErrorInfoString(), " C=0x21 R=0x0");
}

//==============================================================================
// Commands
//==============================================================================
TEST_F (BootloaderLink, WritesTheVersionRecordWithTheBlobAndItsComplement)
{
    openUnit();
    // The unit starts out holding 0x0203, the very value to be written. Erasing the record first
    // makes the final check prove that the write took place.
    world.getUnit (0).setVersionRecord (QuenrowSim::Wire::erasedVersion);

    auto result = BootloaderComm::RESULT_TIMEOUT;
    EXPECT_TRUE (writeVersion (0x0203, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (lastBlockSent(), (std::vector<juce::uint32> { 0xD85A27A5u, 0x00000203u, 0xFFFFFDFCu }));
    EXPECT_EQ (world.getUnit (0).getVersionRecord(), 0x0203);
}

namespace
{
// A fault on the version write and the result it must leave. In each row the exchange itself
// returns false.
struct ExchangeCase
{
    const char* name;
    UsbTrigger trigger;
    UsbFault fault;
    BootloaderComm::command_result_t expected;
};
} // namespace

class BootloaderLinkExchange : public BootloaderLink,
                               public testing::WithParamInterface<ExchangeCase> {};

TEST_P (BootloaderLinkExchange, FailsWithTheTransportResultOrOkForAWrongReply)
{
    const auto& p = GetParam();
    openUnit();
    faults().addUsbFault (p.trigger, p.fault);

    // No row expects this starting value, so a match proves that the exchange wrote the result.
    auto result = BootloaderComm::RESULT_INVALID_REPLY;
    EXPECT_FALSE (writeVersion (0x0203, result));
    EXPECT_EQ (result, p.expected);
}

// The wrong reply 0xC1 came over a working transport and therefore gives RESULT_OK. Callers have
// to look at the return value as well as the result.
INSTANTIATE_TEST_SUITE_P (Failures, BootloaderLinkExchange, testing::Values (
    ExchangeCase { "SendRefused", UsbTrigger::onSend (0x27), UsbFault::libusbError (LIBUSB_ERROR_IO), BootloaderComm::RESULT_USB_ERROR },
    ExchangeCase { "NoReply", UsbTrigger::onReplyTo (0x27), UsbFault::timeout(), BootloaderComm::RESULT_TIMEOUT },
    ExchangeCase { "Unplugged", UsbTrigger::onReplyTo (0x27), UsbFault::disconnect(), BootloaderComm::RESULT_DISCONNECTED },
    ExchangeCase { "WrongReply", UsbTrigger::onReplyTo (0x27), UsbFault::wrongReply (0xC1), BootloaderComm::RESULT_OK }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (BootloaderLink, SendsAPageInEighteenChunksTheDeviceReassembles)
{
    openUnit();
    // A page is 256 words. Seventeen chunks carry 15 words each, 255 in all, and the eighteenth
    // carries the last one, under the codes 0x70 to 0x81.
    const auto page = makePage (7);

    auto result = BootloaderComm::RESULT_TIMEOUT;
    EXPECT_TRUE (link->sendPageData (page.data(), result));
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_TRUE (world.getUnit (0).holdsCompletePage());
    EXPECT_EQ (world.getUnit (0).getHeldPage(), (std::vector<uint32_t> (page.begin(), page.end())));

    std::vector<int> expectedCodes;

    for (int code = 0x70; code <= 0x81; ++code)
        expectedCodes.push_back (code);

    EXPECT_EQ (log().getUsbCommandCodes(), expectedCodes);

    auto entries = log().getEntries();

    // Every block is one command word plus its data: 16 words, or 64 bytes, for the full chunks
    // and 2 words for the last.
    for (auto& e : entries)
    {
        if (e.kind == TranscriptEntry::Kind::usbOut)
        {
            EXPECT_EQ (e.words.size(), e.commandCode == 0x81 ? 2u : 16u) << e.toString();
        }
    }

    EXPECT_EQ (lastBlockSent(), (std::vector<juce::uint32> { 0x7E5A81A5u, page[255] }));
}

TEST_F (BootloaderLink, APageAttemptWithAWrongReplyStopsThereAndTheNextStartsAfresh)
{
    openUnit();
    const auto page = makePage (3);
    // 0x75 is the sixth chunk. Its answer arrives but is not the expected word, so the attempt
    // ends there with RESULT_OK and no further chunk is sent.
    faults().addUsbFault (UsbTrigger::onReplyTo (0x75), UsbFault::wrongReply (0xC0));

    auto result = BootloaderComm::RESULT_TIMEOUT;
    EXPECT_FALSE (link->sendPageData (page.data(), result));
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (log().getUsbCommandCodes(), (std::vector<int> { 0x70, 0x71, 0x72, 0x73, 0x74, 0x75 }));

    // Cleared so that the 18 blocks counted below belong to the second attempt alone. It begins
    // again at 0x70 and does not resume at the chunk that failed.
    log().clear();
    EXPECT_TRUE (link->sendPageData (page.data(), result));
    EXPECT_EQ (log().getUsbCommandCodes().front(), 0x70);
    EXPECT_EQ (log().getUsbCommandCodes().size(), 18u);
    EXPECT_EQ (world.getUnit (0).getHeldPage(), (std::vector<uint32_t> (page.begin(), page.end())));
}

TEST_F (BootloaderLink, APageAttemptEndsAtTheFirstTransportFailure)
{
    openUnit();
    const auto page = makePage (5);
    faults().addUsbFault (UsbTrigger::onSend (0x7A), UsbFault::timeout());

    auto result = BootloaderComm::RESULT_OK;
    EXPECT_FALSE (link->sendPageData (page.data(), result));
    EXPECT_EQ (result, BootloaderComm::RESULT_TIMEOUT);
    // 0x7B would be the next chunk. Sending it after 0x7A was lost would leave a gap in the page
    // the device puts together.
    EXPECT_EQ (log().countUsbCommands (0x7B, true), 0);
}

TEST_F (BootloaderLink, ChecksTheHeldPageAgainstTheCRCOfTheWords)
{
    openUnit();
    const auto page = makePage (11);
    auto result = BootloaderComm::RESULT_TIMEOUT;
    ASSERT_TRUE (link->sendPageData (page.data(), result));

    const auto crc = CRC32::calculate (page.data(), (int) page.size());
    // Not one of the two verdicts, so the check has to overwrite it.
    juce::uint32 reply = 1;

    // The return value only says that a verdict arrived. Whether the page matched is in reply, and
    // callers must read it before going on.
    EXPECT_TRUE (link->checkPageCRC (crc, reply, result));
    EXPECT_EQ (reply, Quenrow::BTL_REPLY_CRC_OK);
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (lastBlockSent(), (std::vector<juce::uint32> { 0xCF5A30A5u, crc, ~crc }));

    // A different CRC is still an answer: the verdict is for the caller.
    EXPECT_TRUE (link->checkPageCRC (crc ^ 1, reply, result));
    EXPECT_EQ (reply, Quenrow::BTL_REPLY_CRC_BAD);
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (link->getErrorInfoString(), " C=0x30 R=0xd7");
}

TEST_F (BootloaderLink, ACRCCheckAnsweredWithAnotherWordOrNotAtAllFails)
{
    openUnit();
    juce::uint32 reply = 1;
    auto result = BootloaderComm::RESULT_TIMEOUT;

    // The second argument picks the occurrence of that command, counted from 0 over the whole
    // test. 0xC0 is a normal reply to other commands but no CRC verdict, so the check fails, yet
    // the word is handed back for the caller.
    faults().addUsbFault (UsbTrigger::onReplyTo (0x30, 0), UsbFault::wrongReply (0xC0));
    EXPECT_FALSE (link->checkPageCRC (0x12345678, reply, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (reply, 0xC0u);

    faults().addUsbFault (UsbTrigger::onReplyTo (0x30, 1), UsbFault::timeout());
    EXPECT_FALSE (link->checkPageCRC (0x12345678, reply, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_TIMEOUT);
    // The 0xC0 from the previous check must not survive a time-out, or it could be taken for this
    // check's answer.
    EXPECT_EQ (reply, 0u);
}

TEST_F (BootloaderLink, ReadsDataRepliesAndRefusesOnesFailingTheComplementCheck)
{
    openUnit();
    juce::uint16 value = 0;

    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, value), BootloaderComm::RESULT_OK);
    EXPECT_EQ (value, QuenrowSim::Wire::modelTikkaII);

    // The lower half is 0x0001 and the upper half 0xFFFE, its complement, so this made-up word is
    // accepted. It is occurrence 1 because the query above was occurrence 0.
    faults().addUsbFault (UsbTrigger::onReplyTo (0x10, 1), UsbFault::wrongReply (0xFFFE0001u));
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, value), BootloaderComm::RESULT_OK);
    EXPECT_EQ (value, 1);

    faults().addUsbFault (UsbTrigger::onReplyTo (0x10, 2), UsbFault::wrongReply (0x00010001u));
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, value), BootloaderComm::RESULT_INVALID_REPLY);
    // The refused word would also have given 1 in its lower half; the result, not the value, is
    // what tells the caller that the reply was bad.
    EXPECT_EQ (value, 1);
    EXPECT_EQ (link->getErrorInfoString(), " C=0x10 R=0x10001");
}

// The link itself guards programming: programPage() sends its command only while
// holdsVerifiedPage() is true for that CRC. The proof needs complete page data followed by a good
// verdict on the same CRC, and one program command uses it up.
TEST_F (BootloaderLink, ProgramsAPageOnlyOnAVerdictThatAnsweredThatPagesOwnCheck)
{
    openUnit();
    const auto page = makePage (13);
    const auto crc = CRC32::calculate (page.data(), (int) page.size());
    auto result = BootloaderComm::RESULT_TIMEOUT;
    juce::uint32 reply = 0;

    // Sends the page, runs a step in between, then gets a good verdict. The device says OK each
    // time, so the returned value shows whether the link still counts that verdict as proof after
    // the step.
    auto verdictAfter = [&] (std::function<void()> between)
    {
        EXPECT_TRUE (link->sendPageData (page.data(), result));
        between();
        EXPECT_TRUE (link->checkPageCRC (crc, reply, result));
        EXPECT_EQ (reply, Quenrow::BTL_REPLY_CRC_OK);
        return link->holdsVerifiedPage (crc);
    };

    // The refusal happens in the link: it returns false with RESULT_OK, and the count of program
    // commands at the end shows that nothing was sent.
    EXPECT_FALSE (link->programPage (5, crc, result)) << "no page sent yet";
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);

    EXPECT_TRUE (verdictAfter ([] {}));
    EXPECT_FALSE (link->holdsVerifiedPage (crc ^ 1));
    EXPECT_TRUE (link->programPage (5, crc, result));
    EXPECT_FALSE (link->holdsVerifiedPage (crc)) << "one verdict, one program";

    // The device still holds the page and confirms it again, but the link asks for fresh page data
    // after a program command before it trusts a verdict.
    EXPECT_TRUE (link->checkPageCRC (crc, reply, result));
    EXPECT_EQ (reply, Quenrow::BTL_REPLY_CRC_OK);
    EXPECT_FALSE (link->holdsVerifiedPage (crc)) << "no page data since the program";
    EXPECT_FALSE (link->programPage (5, crc, result));

    // Checks of this page that went unanswered in time keep the proof; anything else ends it.
    faults().addUsbFault (UsbTrigger::onReplyTo (0x30, 2), UsbFault::lateReplyBy (1500));
    // This inner check is occurrence 2 of the CRC command, after the one in the first verdictAfter
    // and the one following the program. It times out, and the check repeated after it asks the
    // same question, so the proof stands.
    EXPECT_TRUE (verdictAfter ([&] { EXPECT_FALSE (link->checkPageCRC (crc, reply, result)); }));
    EXPECT_FALSE (verdictAfter ([&] { juce::uint16 model = 0; link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model); }));
    EXPECT_FALSE (verdictAfter ([&] { link->checkPageCRC (crc ^ 1, reply, result); })) << "a check of other data came first";

    // Of the three programPage() calls only the one with proof reached the device.
    EXPECT_EQ (log().countUsbCommands (Quenrow::BTL_COMMAND_PROGRAM_PAGE), 1);
    EXPECT_EQ (log().getUsbCommandCodes().back(), Quenrow::BTL_COMMAND_CHECK_CRC);
}

//==============================================================================
// Retried steps against the device
//==============================================================================
TEST_F (BootloaderLink, AStepThatTimesOutOnceSucceedsOnItsSecondAttemptWithoutReopening)
{
    openUnit();
    faults().addUsbFault (UsbTrigger::onReplyTo (0x27, 0), UsbFault::timeout());

    auto result = BootloaderComm::RESULT_OK;
    int attempts = 0;
    // The version write is repeated as a whole, command and data. Writing the same blob twice
    // leaves the same record, so it does not matter whether the first attempt took effect.
    const auto ok = Quenrow::runWithRetries ("write FW version", [&] { ++attempts; return writeVersion (0x0203, result); });

    EXPECT_TRUE (ok);
    EXPECT_EQ (attempts, 2);
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    // No calls besides transfers: a time-out does not make the link close, search or claim again.
    EXPECT_TRUE (usbCalls().empty());
}

TEST_F (BootloaderLink, AStepFailingThreeTimesKeepsTheLastResultForItsMessage)
{
    openUnit();
    // Occurrences 0, 1 and 2 are the three attempts. The first ends in a time-out and the others
    // in a wrong reply, so the outcomes differ and it can be seen which one is kept.
    faults().addUsbFault (UsbTrigger::onReplyTo (0x30, 0), UsbFault::timeout());
    faults().addUsbFault (UsbTrigger::onReplyTo (0x30, 1), UsbFault::wrongReply (0xC0));
    faults().addUsbFault (UsbTrigger::onReplyTo (0x30, 2), UsbFault::wrongReply (0xC0));

    auto result = BootloaderComm::RESULT_TIMEOUT;
    juce::uint32 reply = 0;
    const auto ok = Quenrow::runWithRetries ("check CRC", [&] { return link->checkPageCRC (0xCAFEF00D, reply, result); });

    EXPECT_FALSE (ok);
    EXPECT_EQ (log().countUsbCommands (0x30), 3);
    // The time-out of the first attempt has been overwritten by the last one's RESULT_OK, so the
    // message speaks of an unexpected response and not of a time-out.
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (Quenrow::getErrorMsgForResult (result, link->getErrorInfoString()),
               "Unexpected response from the device (support info:  C=0x30 R=0xc0)");
}

//==============================================================================
// Replies that come after their receive timed out
//==============================================================================
TEST_F (BootloaderLink, ARetryMayTakeItsFirstAttemptsLateReplyAndTheNextCommandGetsItsOwn)
{
    openUnit();
    const auto page = makePage (9);
    auto result = BootloaderComm::RESULT_TIMEOUT;
    ASSERT_TRUE (link->sendPageData (page.data(), result));

    // The first "program page" is answered too late; the retry reaches the device damaged (a
    // flipped complement bit), which it refuses with 0xE3. The late 0xC0 answers the very block
    // the retry repeats: the page was programmed.
    faults().addUsbFault (UsbTrigger::onReplyTo (0x37, 0), UsbFault::lateReply());
    faults().addUsbFault (UsbTrigger::onSend (0x37, 1), UsbFault::flipBit (2, 0));

    const juce::uint32 program[] = { makeCommandWord (Quenrow::BTL_COMMAND_PROGRAM_PAGE), 4, ~4u };
    EXPECT_TRUE (Quenrow::runWithRetries ("program page", [&] { return link->exchangeCommand (program, 3, Quenrow::BTL_REPLY_OK, result); }));
    EXPECT_EQ (log().countUsbCommands (0x37), 2);
    // Two blocks went out but the device programmed once, since it refused the damaged copy.
    EXPECT_EQ (world.getUnit (0).getProgramLog().size(), 1u);
    EXPECT_FALSE (bootloader().isInStep()) << "the refusal is still to be read";

    // Page 2 holds the bootloader: the device refuses to erase it, and that refusal is what the
    // erase reads; the retry's 0xE3 was dropped before the erase went out.
    const juce::uint32 eraseBootloaderPage[] = { makeCommandWord (Quenrow::BTL_COMMAND_ERASE_PAGE), 2, ~2u };
    EXPECT_FALSE (link->exchangeCommand (eraseBootloaderPage, 3, Quenrow::BTL_REPLY_OK, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    EXPECT_EQ (link->getErrorInfoString(), " C=0x20 R=0xe6");
    // Both answers to the program command were read: 0xC0 by the retry and 0xE3 by the drain
    // before the erase.
    EXPECT_EQ (log().getUsbReplies (0x37), (std::vector<uint32_t> { 0xC0, 0xE3 }));
    EXPECT_EQ (repliesTakenOutOfStep(), std::vector<juce::String>()) << log().toString();
}

TEST_F (BootloaderLink, TheNextCommandAfterATimeOutGetsItsOwnReply)
{
    openUnit();
    faults().addUsbFault (UsbTrigger::onReplyTo (0x21), UsbFault::lateReply());

    const juce::uint32 eraseVersion[] = { makeCommandWord (Quenrow::BTL_COMMAND_ERASE_FW_VERSION) };
    auto result = BootloaderComm::RESULT_OK;
    ASSERT_FALSE (link->exchangeCommand (eraseVersion, 1, Quenrow::BTL_REPLY_OK, result));
    ASSERT_EQ (result, BootloaderComm::RESULT_TIMEOUT);

    // Page 2 holds the bootloader: the device refuses to erase it.
    const juce::uint32 eraseBootloaderPage[] = { makeCommandWord (Quenrow::BTL_COMMAND_ERASE_PAGE), 2, ~2u };
    EXPECT_FALSE (link->exchangeCommand (eraseBootloaderPage, 3, Quenrow::BTL_REPLY_OK, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_OK);
    // Had the late 0xC0 been taken for the erase's answer, a refused erase would have looked like
    // a success.
    EXPECT_EQ (bootloader().lastReplyWord, QuenrowSim::Wire::replyPageRefused);

    // The drain read the late 0xC0 before the block went out, and left the support text alone.
    EXPECT_EQ (log().getUsbReplies (0x21), (std::vector<uint32_t> { 0xC0 }));
    EXPECT_EQ (bootloader().lastUsbResult, 0);
    EXPECT_EQ (link->getErrorInfoString(), " C=0x20 R=0xe6");
}

TEST_F (BootloaderLink, DrainingLeavesTheSupportTextToTheRealExchange)
{
    openUnit();
    faults().addUsbFault (UsbTrigger::onReplyTo (0x30), UsbFault::lateReply());
    // The send fails after the drain has run, so a drained word that had been recorded would be
    // the one shown beside this error.
    faults().addUsbFault (UsbTrigger::onSend (0x37), UsbFault::libusbError (LIBUSB_ERROR_IO));

    juce::uint32 reply = 1;
    auto result = BootloaderComm::RESULT_OK;
    EXPECT_FALSE (link->checkPageCRC (0x12345678, reply, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_TIMEOUT);

    // The drained 0xD7 is nobody's answer: the failed send that follows shows no reply at all.
    const juce::uint32 program[] = { makeCommandWord (Quenrow::BTL_COMMAND_PROGRAM_PAGE), 4, ~4u };
    EXPECT_FALSE (link->exchangeCommand (program, 3, Quenrow::BTL_REPLY_OK, result));
    EXPECT_EQ (result, BootloaderComm::RESULT_USB_ERROR);
    EXPECT_EQ (log().getUsbReplies (0x30), (std::vector<uint32_t> { 0xD7 }));
    EXPECT_FALSE (bootloader().hasReplyWord);
    EXPECT_EQ (link->getErrorInfoString(), " E=" + libusbText (LIBUSB_ERROR_IO) + " C=0x37");
}

//==============================================================================
// Replies later than a read waits for them
//==============================================================================
namespace
{
// The steps that a late reply can strike, used to pick a row's action in runStep().
enum class LateStep { writeVersion, pageData, checkCRC, identifyQuery, versionQuery, ping };
} // namespace

/** A page held by the device, and one step run against it as the worker runs it. */
class BootloaderLinkStep : public BootloaderLink
{
protected:
    // Must stay ahead of crc, which is calculated from it: members are initialised in the order
    // they are declared.
    const std::vector<juce::uint32> page = makePage (21);
    const juce::uint32 crc = CRC32::calculate (page.data(), (int) page.size());

    // Sending the page here already uses occurrence 0 of each chunk code. Clearing the transcript
    // does not reset that count, so a fault on a chunk of the later step has to ask for occurrence
    // 1.
    void openUnitHoldingThePage()
    {
        openUnit();
        auto result = BootloaderComm::RESULT_TIMEOUT;
        ASSERT_TRUE (link->sendPageData (page.data(), result));
        log().clear();
    }

    /** Retried where the worker retries it; a CRC step succeeds only on the page's own 0xC7. */
    bool runStep (LateStep step)
    {
        auto result = BootloaderComm::RESULT_TIMEOUT;
        juce::uint16 value = 0;

        switch (step)
        {
            case LateStep::writeVersion:
                return Quenrow::runWithRetries ("write FW version", [&] { return writeVersion (QuenrowSim::Wire::versionBlob (4, 3), result); });

            case LateStep::pageData:
                return Quenrow::runWithRetries ("send page data", [&] { return link->sendPageData (page.data(), result); });

            case LateStep::checkCRC:
            {
                juce::uint32 reply = 0;
                // The verdict must be good and must also count as proof for programming. A retry
                // that took its first attempt's late answer has to satisfy both.
                return Quenrow::runWithRetries ("check CRC", [&] { return link->checkPageCRC (crc, reply, result); })
                         && reply == Quenrow::BTL_REPLY_CRC_OK && link->holdsVerifiedPage (crc);
            }

            // Queries are asked once, without retry, so a late reply makes this step fail; the
            // point is then what the following commands get.
            case LateStep::identifyQuery:
                return link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, value) == BootloaderComm::RESULT_OK
                         && value == QuenrowSim::Wire::modelTikkaII;

            case LateStep::versionQuery:
                return link->queryDataWord (Quenrow::BTL_COMMAND_GET_FW_VERSION, value) == BootloaderComm::RESULT_OK
                         && value == QuenrowSim::Wire::versionBlob (4, 3);

            case LateStep::ping:
                // A ping that fails makes the same call close and reopen the link, so this step
                // can succeed although its first answer came too late.
                return link->isDeviceConnected() == BootloaderComm::RESULT_OK;
        }

        return false;
    }

    /** What a check asks after it (the model, then the version), then the restart: each must
        get its own answer, as it would not from a link a reply behind. */
    void expectEveryLaterCommandGetsItsOwnReply()
    {
        juce::uint16 model = 0, version = 0;
        // If the link were one reply behind, this would return the struck step's answer and each
        // later command the one before its own.
        EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), BootloaderComm::RESULT_OK);
        EXPECT_EQ (model, QuenrowSim::Wire::modelTikkaII);
        EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_FW_VERSION, version), BootloaderComm::RESULT_OK);
        EXPECT_EQ (version, QuenrowSim::Wire::versionBlob (4, 3)) << "a Tikka II on 4.3, not FW 0." << (version & 0x7F);

        const juce::uint32 restart[] = { makeCommandWord (Quenrow::BTL_COMMAND_RESTART_TO_NORMAL) };
        auto result = BootloaderComm::RESULT_TIMEOUT;
        // The restart comes last because the unit leaves its bootloader once it has been accepted,
        // and no further bootloader command could be answered.
        EXPECT_TRUE (link->exchangeCommand (restart, 1, Quenrow::BTL_REPLY_OK, result));
        EXPECT_EQ (world.getUnit (0).getState(), QuenrowSim::UnitState::firmware) << "the restart's own 0xC0 was read";
    }
};

namespace
{
// A step, the reply to delay and by how much, and whether the step still succeeds.
struct LateReplyCase
{
    const char* name;
    LateStep step;
    UsbTrigger trigger;
    UsbFault fault;
    bool stepSucceeds;     // an unretried query ends at its time-out
};
} // namespace

class BootloaderLinkLateReply : public BootloaderLinkStep,
                                public testing::WithParamInterface<LateReplyCase> {};

TEST_P (BootloaderLinkLateReply, TheStepEndsAndEveryLaterCommandGetsItsOwnReply)
{
    const auto& p = GetParam();
    openUnitHoldingThePage();
    // Added once the page is in the unit, so that setting up is not disturbed by the fault.
    faults().addUsbFault (p.trigger, p.fault);

    // Success differs by row, but the two checks after it are the same for all: later commands get
    // their own answers, and no reply was taken for a different block.
    EXPECT_EQ (runStep (p.step), p.stepSucceeds);
    expectEveryLaterCommandGetsItsOwnReply();
    EXPECT_EQ (repliesTakenOutOfStep(), std::vector<juce::String>()) << log().toString();
}

// A reply later than the read's time-out may still come: a retry of the same block may take it
// (it answers that very block), and any other block waits until no reply can still arrive.
// Up to 3 s after its block, a reply is never taken for another block's answer.
INSTANTIATE_TEST_SUITE_P (BeyondTheReadTimeOut, BootloaderLinkLateReply, testing::Values (
    LateReplyCase { "WriteVersionBy1500",  LateStep::writeVersion, UsbTrigger::onReplyTo (0x27), UsbFault::lateReplyBy (1500), true },
    LateReplyCase { "WriteVersionBy3000",  LateStep::writeVersion, UsbTrigger::onReplyTo (0x27), UsbFault::lateReplyBy (3000), true },
    LateReplyCase { "PageChunkBy1500",     LateStep::pageData,     UsbTrigger::onReplyTo (0x75, 1), UsbFault::lateReplyBy (1500), true },
    LateReplyCase { "PageChunkBy3000",     LateStep::pageData,     UsbTrigger::onReplyTo (0x75, 1), UsbFault::lateReplyBy (3000), true },
    LateReplyCase { "CRCVerdictBy1500",    LateStep::checkCRC,     UsbTrigger::onReplyTo (0x30), UsbFault::lateReplyBy (1500), true },
    LateReplyCase { "CRCVerdictBy3000",    LateStep::checkCRC,     UsbTrigger::onReplyTo (0x30), UsbFault::lateReplyBy (3000), true },
    LateReplyCase { "VersionQueryBy1500",  LateStep::versionQuery, UsbTrigger::onReplyTo (0x11), UsbFault::lateReplyBy (1500), false },
    LateReplyCase { "VersionQueryBy3000",  LateStep::versionQuery, UsbTrigger::onReplyTo (0x11), UsbFault::lateReplyBy (3000), false },
    LateReplyCase { "PingBy1500",          LateStep::ping,         UsbTrigger::onReplyTo (0x10), UsbFault::lateReplyBy (1500), true },
    LateReplyCase { "PingBy3000",          LateStep::ping,         UsbTrigger::onReplyTo (0x10), UsbFault::lateReplyBy (3000), true }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

// Two late replies in a row: 1.6 s and 0.7 s (a link that drained briefly and cleared between
// them read the identify's answer as the version, FW 0.16), and 2.5 s each (a link that asked
// twice after one loss stayed a reply behind). A page attempt restarts at its first chunk, so
// the second late reply costs the retry too, and the step ends at its time-outs.
INSTANTIATE_TEST_SUITE_P (TwoInARow, BootloaderLinkLateReply, testing::Values (
    LateReplyCase { "Ping",          LateStep::ping,          UsbTrigger::onReplyTo (0x10), UsbFault::lateReplies (1600, 700), true },
    LateReplyCase { "IdentifyQuery", LateStep::identifyQuery, UsbTrigger::onReplyTo (0x10), UsbFault::lateReplies (1600, 700), false },
    LateReplyCase { "VersionQuery",  LateStep::versionQuery,  UsbTrigger::onReplyTo (0x11), UsbFault::lateReplies (1600, 700), false },
    LateReplyCase { "PageChunk",     LateStep::pageData,      UsbTrigger::onReplyTo (0x75, 1), UsbFault::lateReplies (1600, 700), true },
    LateReplyCase { "CRCVerdict",    LateStep::checkCRC,      UsbTrigger::onReplyTo (0x30), UsbFault::lateReplies (1600, 700), true },
    LateReplyCase { "WriteVersionBothBy2500",  LateStep::writeVersion,  UsbTrigger::onReplyTo (0x27), UsbFault::lateReplies (2500, 2500), true },
    LateReplyCase { "CRCVerdictBothBy2500",    LateStep::checkCRC,      UsbTrigger::onReplyTo (0x30), UsbFault::lateReplies (2500, 2500), true },
    LateReplyCase { "PageChunkBothBy2500",     LateStep::pageData,      UsbTrigger::onReplyTo (0x75, 1), UsbFault::lateReplies (2500, 2500), false }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

// libusb reports the bytes a transfer moved with every status: one that completed as it was
// being cancelled at its time-out is LIBUSB_ERROR_TIMEOUT with the whole word moved.
TEST_F (BootloaderLink, ATransferDoneAsItTimedOutCountsAsDone)
{
    // The link must go by the bytes moved and not by the status alone. Counting such a transfer as
    // lost would leave a reply unread, or send a block the device already has a second time.
    openUnit();

    faults().addUsbFault (UsbTrigger::onReplyTo (0x11), UsbFault::doneAtTimeout());
    juce::uint16 version = 0;
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_FW_VERSION, version), BootloaderComm::RESULT_OK);
    EXPECT_EQ (version, QuenrowSim::Wire::versionBlob (4, 3));
    EXPECT_EQ (link->getErrorInfoString(), " C=0x11 R=0xfdfc0203");

    // The block reached the device: it is answered once and not sent again.
    faults().addUsbFault (UsbTrigger::onSend (0x21), UsbFault::doneAtTimeout());
    const juce::uint32 eraseVersion[] = { makeCommandWord (Quenrow::BTL_COMMAND_ERASE_FW_VERSION) };
    auto result = BootloaderComm::RESULT_TIMEOUT;
    EXPECT_TRUE (Quenrow::runWithRetries ("erase FW version", [&] { return link->exchangeCommand (eraseVersion, 1, Quenrow::BTL_REPLY_OK, result); }));
    EXPECT_EQ (log().countUsbCommands (Quenrow::BTL_COMMAND_ERASE_FW_VERSION, true), 1);

    // Nothing left to wait for or drain: the next query is one block and one read.
    const auto before = usb().getTransferCount();
    juce::uint16 model = 0;
    EXPECT_EQ (link->queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), BootloaderComm::RESULT_OK);
    EXPECT_EQ (model, QuenrowSim::Wire::modelTikkaII);
    // One block out and one reply in. Any drain would show up here as an extra read.
    EXPECT_EQ (usb().getTransferCount() - before, 2);
}

// The host's own account of which block a reply answers, on which the rows above rely.
TEST_F (BootloaderLink, TheSimulatedHostNamesAReplyReadAfterALaterBlock)
{
    openUnit();
    // The handle is taken from the link and used directly, so the blocks and reads below bypass
    // its own bookkeeping and can be put deliberately out of step.
    auto* handle = bootloader().handle;
    unsigned char reply[4];
    int transferred = 0;

    auto send = [&] (juce::uint8 code)
    {
        // The same four bytes, lowest first, as the link would send for a one-word command. The
        // lambda returns libusb's code, so 0 means sent.
        const juce::uint32 command = makeCommandWord (code);
        unsigned char block[4];

        for (int b = 0; b < 4; ++b)
            block[b] = (unsigned char) (command >> (8 * b));

        return usb().bulkTransfer (handle, Quenrow::BTL_USB_ENDPOINT_OUT, block, 4, &transferred, 1000);
    };

    // A copy of the block before it may take that block's reply; another block may not.
    ASSERT_EQ (send (Quenrow::BTL_COMMAND_GET_DEVICE_ID), 0);
    ASSERT_EQ (send (Quenrow::BTL_COMMAND_GET_DEVICE_ID), 0);
    // Two identical blocks are out and this read gets the first one's answer. The host names block
    // #0, but the helper accepts it because the newest block is a copy.
    ASSERT_EQ (usb().bulkTransfer (handle, Quenrow::BTL_USB_ENDPOINT_IN, reply, 4, &transferred, 1000), 0);
    EXPECT_TRUE (log().toString().contains ("reply to #0"));
    EXPECT_EQ (repliesTakenOutOfStep().size(), 0u);

    ASSERT_EQ (send (Quenrow::BTL_COMMAND_GET_FW_VERSION), 0);
    // One answer to the identify command is still queued, so the read after the version block gets
    // that one. The two blocks differ, and this is the case the helper must report.
    ASSERT_EQ (usb().bulkTransfer (handle, Quenrow::BTL_USB_ENDPOINT_IN, reply, 4, &transferred, 1000), 0);
    ASSERT_EQ (repliesTakenOutOfStep().size(), 1u);
    EXPECT_TRUE (repliesTakenOutOfStep().front().contains ("reply to #1")) << repliesTakenOutOfStep().front();

    // The third read takes the version block's own answer, so three blocks have had three replies
    // and nothing is left queued.
    ASSERT_EQ (usb().bulkTransfer (handle, Quenrow::BTL_USB_ENDPOINT_IN, reply, 4, &transferred, 1000), 0);
    EXPECT_EQ (repliesTakenOutOfStep().size(), 1u) << "the last read follows a read, not a block";
}
