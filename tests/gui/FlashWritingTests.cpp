/*
 * Tests how a verified firmware image is written to a unit in its bootloader, by calling the
 * worker's upgradeToFirmware() directly on the test's thread. The simulated unit holds the flash
 * pages and the version record, and the world's transcript keeps each USB command and reply, so
 * both the result and the way to it can be checked. A test calls load() first, then adds its
 * faults, then upgrades. The order the tests hold the worker to is: IV, version record erased,
 * pages sent, checked and programmed, unused pages erased, version record written.
 */
#include <gtest/gtest.h>
#include <quenrow_bootloader/BootloaderCommands.h>
#include <quenrow_sim/SimCrc32.h>
#include <quenrow_sim/SimWorld.h>
#include <quenrow_sim/server/ContainerBuilder.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include "support/RecordingDesktop.h"

using Quenrow::BootloaderComm;
using Quenrow::FirmwareFile;
using QuenrowSim::ContainerBuilder;
using QuenrowSim::TranscriptEntry;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
using QuenrowSim::UsbFault;
using QuenrowSim::UsbTrigger;
namespace Wire = QuenrowSim::Wire;

namespace
{

// Differs from an erased page and from the images' patterns, so a page that was never touched can
// be told from one that was erased or programmed.
const std::vector<juce::uint32> junkPage (Wire::pageWords, 0x5A5A0F0Fu);

/** A device sitting in its bootloader with an old firmware in flash, and a worker holding a
    verified image, as the upgrade job has them when it starts writing. */
class FlashWriting : public testing::Test
{
protected:
    FlashWriting()
    {
        auto setup = UnitSetup::tikkaII (Wire::versionBlob (2, 7));
        setup.initialState = UnitState::bootloader;
        world.addUnit (setup);

        // Old code everywhere, so that erasing shows.
        for (int page = 4; page < Wire::numPages; ++page)
            device().setPage (page, junkPage);

        // Called on this thread: the tests call the flash operations directly.
        worker.progressObserver = [this] (double value) { progress.push_back (value); };
    }

    /** Checks the container with the application's own file checks, as a finished download leaves it. */
    void load (const ContainerBuilder& builder)
    {
        const auto file = builder.build();

        Quenrow::FirmwareListEntry entry;
        entry.version = Quenrow::FirmwareVersion (builder.getVersionText());
        entry.sha256 = ContainerBuilder::digestOf (file);

        auto& record = worker.firmwareDownloader;
        // Fills in by hand what a download would have left. The page numbers that the upgrade
        // later works from, such as usedPageNumbers, come from the verify() call below.
        record.targetDevice = Quenrow::DeviceID::TIKKA_II;
        record.imageData = file;
        // A failed ASSERT leaves only load() and not the test that called it, so the test's later
        // expectations may fail along with it.
        ASSERT_EQ (FirmwareFile::verify (record, entry), FirmwareFile::Outcome::valid);

        ASSERT_EQ (worker.bootloaderComm.isDeviceConnected(), BootloaderComm::RESULT_OK);
        // The connection check above sends commands of its own. Clearing after it makes each
        // count, and the first command in the transcript, belong to the upgrade alone.
        world.transcript().clear();
        progress.clear();
    }

    QuenrowSim::SimUnit& device()   { return world.getUnit (0); }

    /** Argument words of every block sent with this command code. */
    std::vector<std::vector<juce::uint32>> blocksSent (int commandCode)
    {
        // Resent blocks are included, so a retry shows up as one more entry.
        std::vector<std::vector<juce::uint32>> blocks;

        for (const auto& e : world.transcript().getEntries())
            if (e.kind == TranscriptEntry::Kind::usbOut && e.commandCode == commandCode)
                blocks.push_back (e.words);

        return blocks;
    }

    std::vector<juce::uint32> erasedPagesSent()
    {
        std::vector<juce::uint32> pages;

        // Word 0 of a block is the command word and word 1 the page; at() throws if a block is too
        // short to hold one.
        for (const auto& block : blocksSent (Wire::cmdErasePage))
            pages.push_back (block.at (1));

        return pages;
    }

    QuenrowSim::SimWorld world;
    QuenrowTest::RecordingDesktop desktop;
    // No server is started: load() puts the image in place, so the upgrade has nothing to
    // download.
    Quenrow::PlatformServices services { world.midiPorts(), world.usb(), desktop, { "https://127.0.0.1:1/", "https://quenrow.test" } };
    Quenrow::FirmwareUpgrader worker { nullptr, services };
    std::vector<double> progress;
};

// Both ends are included: range (21, 31) gives 11 pages and range (4, 4) gives one.
std::vector<juce::uint32> range (juce::uint32 first, juce::uint32 last)
{
    std::vector<juce::uint32> pages;

    for (auto p = first; p <= last; ++p)
        pages.push_back (p);

    return pages;
}

std::vector<juce::uint32> asVector (const ContainerBuilder::PageData& data)
{
    return { data.begin(), data.end() };
}

//==============================================================================
namespace
{
// An image that fills pages 4 to lastImagePage, and the pages left over in the code area of that
// version, which have to be erased.
struct LayoutCase
{
    const char* version;
    int lastImagePage;
    std::vector<juce::uint32> pagesToErase;
};
} // namespace

class FlashLayout : public FlashWriting, public testing::WithParamInterface<LayoutCase> {};

TEST_P (FlashLayout, WritesEveryImagePageErasesTheRestOfTheCodeAreaAndRecordsTheVersion)
{
    const auto& c = GetParam();
    // Kept without pages, as the source of the expected patterns and version; load() gets a copy
    // with the pages added.
    const ContainerBuilder image (Wire::modelTikkaII, juce::String (c.version));
    load (ContainerBuilder (image).withCodePages (4, c.lastImagePage));
    // Images start at page 4, so one that ends at page 20 has 17 pages.
    const int numPages = c.lastImagePage - 3;

    ASSERT_TRUE (worker.upgradeToFirmware (c.version)) << worker.errorMessage;
    EXPECT_TRUE (worker.errorMessage.isEmpty());

    for (int p = 4; p <= c.lastImagePage; ++p)
        EXPECT_EQ (device().getPage (p), asVector (image.patternFor ((juce::uint32) p))) << "page " << p;

    EXPECT_EQ (erasedPagesSent(), c.pagesToErase);

    for (auto p : c.pagesToErase)
        EXPECT_TRUE (device().isPageErased ((int) p)) << "page " << p;

    // Page 48 still holds the junk from the constructor, so erasing stops at the end of the code
    // area.
    EXPECT_EQ (device().getPage (48), junkPage) << "beyond every code area";
    EXPECT_EQ (device().getVersionRecord(), image.getVersionBlob());
    EXPECT_EQ (worker.firmwareDownloader.currentPageIndex, numPages - 1);

    // IV first, version record erased before any page and written last.
    const auto codes = world.transcript().getUsbCommandCodes();
    ASSERT_FALSE (codes.empty());
    EXPECT_EQ (codes.front(), Wire::cmdSetIv);
    EXPECT_EQ (codes.at (1), Wire::cmdEraseVersion);
    EXPECT_EQ (codes.back(), Wire::cmdWriteVersion);

    // Three steps report before the first page. Each page then reports twice, half done and done,
    // sharing the span from 0.1 to 0.85: with 17 pages the first gives about 0.122 and 0.144.
    std::vector<double> expected { 0.0, 0.05, 0.1 };

    for (int i = 0; i < numPages; ++i)
    {
        expected.push_back (0.1 + 0.75 * (2 * i + 1) / (2.0 * numPages));
        expected.push_back (0.1 + 0.75 * (i + 1) / numPages);
    }

    // Each erased page reports the same 0.9, and a full image reports none. For 4.0 ending at page
    // 20 that makes 3 + 34 + 11 + 1 = 49 values.
    expected.insert (expected.end(), c.pagesToErase.size(), 0.9);
    expected.push_back (1.0);

    // Has to stop the test on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ (progress.size(), expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR (progress[i], expected[i], 1e-9) << "progress value " << i;
}

// The version decides where the code area ends: page 31 for 4.0 and its beta, page 47 for 4.1. The
// last case fills the area to page 31, so nothing is left to erase.
INSTANTIATE_TEST_SUITE_P (CodeAreas, FlashLayout, testing::Values (
    LayoutCase { "4.0",      20, range (21, 31) },
    LayoutCase { "4.1",      20, range (21, 47) },
    LayoutCase { "4.0-beta", 20, range (21, 31) },
    LayoutCase { "4.0",      31, {} }));

//==============================================================================
TEST_F (FlashWriting, APageThatArrivesDamagedIsSentOnceMore)
{
    const ContainerBuilder image (Wire::modelTikkaII, juce::String ("3.0"));
    load (ContainerBuilder (image).withCodePages (4, 8));

    // The device receives the first page's first chunk with a flipped bit.
    world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdFirstChunk, 0), UsbFault::flipBit (1, 3));

    ASSERT_TRUE (worker.upgradeToFirmware ("3.0")) << worker.errorMessage;

    // 0xD7 refuses the damaged page and 0xC7 accepts a good one. Five pages and one resend make
    // six checks and six first chunks, but only five are programmed, because programming waits for
    // a good check.
    EXPECT_EQ (world.transcript().getUsbReplies (Wire::cmdCheckCrc),
               (std::vector<juce::uint32> { 0xD7, 0xC7, 0xC7, 0xC7, 0xC7, 0xC7 }));
    EXPECT_EQ (world.transcript().countUsbCommands (Wire::cmdFirstChunk), 6);
    EXPECT_EQ (world.transcript().countUsbCommands (Wire::cmdProgramPage), 5);
    EXPECT_EQ (device().getPage (4), asVector (image.patternFor (4)));
    EXPECT_EQ (device().getVersionRecord(), Wire::versionBlob (3, 0));
}

TEST_F (FlashWriting, APageDamagedTwiceEndsWithTheInvalidCRCMessage)
{
    load (ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 8));

    // The indexes 0 and 1 are the first page's first sending and its one resend. Both arrive
    // damaged, so the worker gives up instead of trying a third time.
    world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdFirstChunk, 0), UsbFault::flipBit (1, 3));
    world.faults().addUsbFault (UsbTrigger::onSend (Wire::cmdFirstChunk, 1), UsbFault::flipBit (2, 0));

    EXPECT_FALSE (worker.upgradeToFirmware ("3.0"));

    const auto& message = worker.errorMessage;
    EXPECT_TRUE (message.startsWith ("An error occured while writing the firmware (invalid CRC), please try again (support info: ")) << message;
    EXPECT_TRUE (message.contains (" C=0x30")) << message;
    EXPECT_TRUE (message.contains (" R=0xd7")) << message;
    EXPECT_TRUE (message.endsWith (")")) << message;

    EXPECT_EQ (world.transcript().countUsbCommands (Wire::cmdProgramPage), 0);
    EXPECT_EQ (world.transcript().countUsbCommands (Wire::cmdWriteVersion), 0);
    EXPECT_EQ (device().getVersionRecord(), Wire::erasedVersion) << "erased before the first page, never rewritten";
    // The page's old content is still there: data that fails its check does not reach the flash.
    EXPECT_EQ (device().getPage (4), junkPage);
}

//==============================================================================
struct FailingStep
{
    const char* name;
    int commandCode;
};

class FlashStepFailure : public FlashWriting, public testing::WithParamInterface<FailingStep> {};

// Takes each kind of command in turn and lets its reply time out, to show that any step gives up
// after three attempts and names its own command in the support info.
TEST_P (FlashStepFailure, AStepTimingOutThreeTimesStopsWithTheTimeoutMessage)
{
    const auto& step = GetParam();
    // Ends at page 20 so that pages are left to erase; with a full image the EraseEmptyPage case
    // would never send its command.
    load (ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 20));

    // Exactly three replies are lost. A fourth attempt would be answered and the upgrade would go
    // on, so the failure itself shows where the limit lies.
    world.faults().addUsbFault (UsbTrigger::onReplyTo (step.commandCode, -1).withTimes (3), UsbFault::timeout());

    EXPECT_FALSE (worker.upgradeToFirmware ("3.0"));

    const auto& message = worker.errorMessage;
    EXPECT_TRUE (message.startsWith ("Timed out while communicating with device, please check your USB connection (support info: ")) << message;
    EXPECT_TRUE (message.contains (" C=0x" + juce::String::toHexString (step.commandCode))) << message;

    // Three attempts in a row, then nothing more is sent.
    EXPECT_EQ (world.transcript().countUsbCommands (step.commandCode), 3);
    // The failed command is also the last one sent: no clean-up or later step follows it.
    EXPECT_EQ (world.transcript().getUsbCommandCodes().back(), step.commandCode);
}

// Listed in the order the upgrade takes them. The names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Steps, FlashStepFailure, testing::Values (
    FailingStep { "SendIV",        Wire::cmdSetIv },
    FailingStep { "EraseVersion",  Wire::cmdEraseVersion },
    FailingStep { "SendPageData",  Wire::cmdFirstChunk },
    FailingStep { "CheckCRC",      Wire::cmdCheckCrc },
    FailingStep { "ProgramPage",   Wire::cmdProgramPage },
    FailingStep { "EraseEmptyPage", Wire::cmdErasePage },
    FailingStep { "WriteVersion",  Wire::cmdWriteVersion }),
    [] (const testing::TestParamInfo<FailingStep>& param) { return std::string (param.param.name); });

//==============================================================================
// A reply later than the read's time-out, alone or with the next one late too: the retried
// step waits for it, and a link that stayed a reply behind would pair every later command
// with the answer to the one before.
namespace
{
// trigger picks the reply that is held back, and fault says how late it comes and whether the next
// one is late as well.
struct LateReplyCase
{
    const char* name;
    UsbTrigger trigger;
    UsbFault fault;
};
} // namespace

class FlashLateReply : public FlashWriting, public testing::WithParamInterface<LateReplyCase> {};

TEST_P (FlashLateReply, EveryPageIsProgrammedOnItsOwnVerdictAndTheLinkEndsInStep)
{
    const auto& c = GetParam();
    const ContainerBuilder image (Wire::modelTikkaII, juce::String ("3.0"));
    load (ContainerBuilder (image).withCodePages (4, 8));
    world.faults().addUsbFault (c.trigger, c.fault);

    ASSERT_TRUE (worker.upgradeToFirmware ("3.0")) << worker.errorMessage;

    for (int p = 4; p <= 8; ++p)
        EXPECT_EQ (device().getPage (p), asVector (image.patternFor ((juce::uint32) p))) << "page " << p;

    // The code area of 3.0 ends at page 31, so everything after the image's page 8 must be blank.
    for (int p = 9; p <= 31; ++p)
        EXPECT_TRUE (device().isPageErased (p)) << "page " << p;

    EXPECT_EQ (device().getVersionRecord(), Wire::versionBlob (3, 0));

    // The device's own account: each "program page" came right after a CRC check it answered
    // 0xC7 for that very page.
    for (const auto& programmed : device().getProgramLog())
    {
        // The expected checksum comes from the image's own pattern for that page, so a verdict
        // that belonged to the page before would not match, and a missing one fails too.
        const auto data = image.patternFor ((juce::uint32) programmed.pageNumber);
        EXPECT_EQ (programmed.matchedCrc, std::optional<uint32_t> (QuenrowSim::SimCrc32::ofWords (data.data(), data.size())))
            << "page " << programmed.pageNumber << " programmed without its own verdict";
    }

    // In step at the end: the restart command is answered by its own 0xC0, which sends the unit off.
    const juce::uint32 restart[] = { Quenrow::makeCommandWord (Quenrow::BTL_COMMAND_RESTART_TO_NORMAL) };
    auto result = BootloaderComm::RESULT_TIMEOUT;
    EXPECT_TRUE (worker.bootloaderComm.exchangeCommand (restart, 1, Quenrow::BTL_REPLY_OK, result));
    EXPECT_EQ (device().getState(), UnitState::firmware);
}

// Occurrences count from 0, so index 3 is the fourth page's check and index 2 the third page's
// programming. Index 4 of the erase commands is page 13, as the pages after the image start at 9.
INSTANTIATE_TEST_SUITE_P (BeyondTheDrainWindow, FlashLateReply, testing::Values (
    LateReplyCase { "FourthPageVerdictBy1500",   UsbTrigger::onReplyTo (Wire::cmdCheckCrc, 3), UsbFault::lateReplyBy (1500) },
    LateReplyCase { "FourthPageVerdictBy3000",   UsbTrigger::onReplyTo (Wire::cmdCheckCrc, 3), UsbFault::lateReplyBy (3000) },
    LateReplyCase { "FourthPageVerdictAndNext",  UsbTrigger::onReplyTo (Wire::cmdCheckCrc, 3), UsbFault::lateReplies (1600, 700) },
    LateReplyCase { "ThirdProgramReplyBy1500",   UsbTrigger::onReplyTo (Wire::cmdProgramPage, 2), UsbFault::lateReplyBy (1500) },
    LateReplyCase { "ThirdProgramReplyBy3000",   UsbTrigger::onReplyTo (Wire::cmdProgramPage, 2), UsbFault::lateReplyBy (3000) },
    LateReplyCase { "ThirdProgramReplyAndNext",  UsbTrigger::onReplyTo (Wire::cmdProgramPage, 2), UsbFault::lateReplies (1600, 700) },
    LateReplyCase { "FifthEmptyPageEraseBy1500", UsbTrigger::onReplyTo (Wire::cmdErasePage, 4), UsbFault::lateReplyBy (1500) },
    LateReplyCase { "FifthEmptyPageEraseBy3000", UsbTrigger::onReplyTo (Wire::cmdErasePage, 4), UsbFault::lateReplyBy (3000) },
    LateReplyCase { "FifthEmptyPageEraseAndNext", UsbTrigger::onReplyTo (Wire::cmdErasePage, 4), UsbFault::lateReplies (1600, 700) }),
    [] (const testing::TestParamInfo<LateReplyCase>& param) { return std::string (param.param.name); });

//==============================================================================
TEST_F (FlashWriting, APageWordWithBit31IsProgrammedAsStored)
{
    // The top bit is part of the page word stored in the container and not of the page number: the
    // unit must end up with this data in page 5.
    ContainerBuilder image (Wire::modelTikkaII, juce::String ("3.0"));
    const auto data = image.patternFor (5);
    load (ContainerBuilder (image).addPage (0x80000005u, data).withCodePages (6, 9));

    // The list of used pages holds the plain number, without the top bit; otherwise page 5 would
    // count as unused and be erased.
    ASSERT_EQ (worker.firmwareDownloader.usedPageNumbers, (juce::Array<juce::uint32> { 5, 6, 7, 8, 9 }));
    ASSERT_TRUE (worker.upgradeToFirmware ("3.0")) << worker.errorMessage;

    const auto programmed = blocksSent (Wire::cmdProgramPage);
    ASSERT_EQ (programmed.size(), 5u);
    // The command carries the stored word unchanged, followed by its complement: 0x80000005
    // inverted is 0x7FFFFFFA.
    EXPECT_EQ (programmed[0], (std::vector<juce::uint32> { 0xC85A37A5u, 0x80000005u, 0x7FFFFFFAu }));

    EXPECT_EQ (device().getPage (5), asVector (data));
    // Page 4 is not in this image, so it is erased as well: unused pages before the image count
    // just like those after it.
    EXPECT_EQ (erasedPagesSent(), [] { auto p = range (4, 4); auto rest = range (10, 31); p.insert (p.end(), rest.begin(), rest.end()); return p; }());
}

TEST_F (FlashWriting, TheVersionRecordIsWrittenFromTheVersionText)
{
    load (ContainerBuilder (Wire::modelTikkaII, juce::String ("4.3")).withCodePages (4, 47));

    ASSERT_TRUE (worker.upgradeToFirmware ("4.3")) << worker.errorMessage;

    // Version 4.3 becomes 0x0203, sent once and followed by its complement 0xFFFFFDFC.
    EXPECT_EQ (blocksSent (Wire::cmdWriteVersion), (std::vector<std::vector<juce::uint32>> { { 0xD85A27A5u, 0x00000203u, 0xFFFFFDFCu } }));
    EXPECT_EQ (device().getVersionRecord(), 0x0203);
}

TEST_F (FlashWriting, AnImageShorterThanItsPageCountIsRefusedBeforeAnythingIsSent)
{
    load (ContainerBuilder (Wire::modelTikkaII, juce::String ("3.0")).withCodePages (4, 6));

    // The image has three pages, 4 to 6. A count of 4 asks for more than it holds, and 0 and -1
    // leave nothing to write.
    for (auto numPages : { 4, 0, -1 })
    {
        SCOPED_TRACE (numPages);
        // Set after load(), since the file check there has to pass first; this reaches the
        // upgrade's own check of the count.
        worker.firmwareDownloader.numPages = numPages;

        EXPECT_FALSE (worker.upgradeToFirmware ("3.0"));
        EXPECT_EQ (worker.errorMessage, "The firmware '3.0' seems to be invalid, please try again and contact support");
        // The transcript is not cleared between rounds, so the zero covers the earlier counts too.
        EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::usbOut), 0);
    }

    // The refusal comes before the version record is erased, so the unit still reports its old
    // 2.7.
    EXPECT_EQ (device().getVersionRecord(), Wire::versionBlob (2, 7));
}

} // namespace
