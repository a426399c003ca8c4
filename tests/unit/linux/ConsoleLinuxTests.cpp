// The command-line edition's Linux platform files: reading a user's file as hostile, and Ctrl-C.
#include <gtest/gtest.h>
#include <SystemInterrupts.h>
#include <quenrow_upgrade/RegularFile.h>
#include <csignal>
#include <sys/stat.h>

namespace
{

TEST (RegularFileLinux, ReadsOnlyWholeRegularFilesWithinTheLimitAndNeverBlocks)
{
    const juce::TemporaryFile scratch;
    const auto folder = scratch.getFile();
    ASSERT_TRUE (folder.createDirectory());

    const auto plain = folder.getChildFile ("plain.fw");
    ASSERT_TRUE (plain.replaceWithText ("0123456789"));
    const auto link = folder.getChildFile ("link.fw");
    ASSERT_TRUE (plain.createSymbolicLink (link, true));
    const auto pipe = folder.getChildFile ("pipe.fw");
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);   // no writer: a blocking open would hang

    struct Case { juce::File file; size_t limit; bool ok; juce::String why; };

    const Case cases[] = {
        { plain, 10, true, {} },
        { link, 10, true, {} },
        { plain, 9, false, "file longer than 9 bytes" },
        { pipe, 10, false, "not a regular file" },
        { folder, 10, false, "not a regular file" },
        { juce::File ("/dev/zero"), 10, false, "not a regular file" },
        { folder.getChildFile ("missing.fw"), 10, false, "No such file or directory" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFullPathName());
        juce::MemoryBlock data;
        juce::String why;

        EXPECT_EQ (Quenrow::RegularFile::read (c.file, c.limit, data, why), c.ok);
        EXPECT_EQ (why, c.why);
        EXPECT_EQ (data.getSize(), c.ok ? 10u : 0u);
    }
}

// The handler the test had before must be back afterwards, and a press between start and stop
// must be counted, not end the test.
TEST (SystemInterruptsLinux, CountsCtrlCWhileCountingAndRestoresTheHandlersAfterwards)
{
    struct sigaction ignore {}, before {}, after {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    ASSERT_EQ (sigaction (SIGINT, &ignore, &before), 0);

    {
        SystemInterrupts interrupts;
        interrupts.startCounting();
        EXPECT_EQ (interrupts.getCount(), 0);

        raise (SIGINT);
        raise (SIGTERM);
        EXPECT_EQ (interrupts.getCount(), 2);

        interrupts.stopCounting();
        EXPECT_EQ (interrupts.getCount(), 2);

        interrupts.startCounting();
        EXPECT_EQ (interrupts.getCount(), 0) << "a new job starts from nothing";
    }   // destroyed while counting: stops

    ASSERT_EQ (sigaction (SIGINT, &before, &after), 0);
    EXPECT_EQ (after.sa_handler, SIG_IGN);
}

} // namespace
