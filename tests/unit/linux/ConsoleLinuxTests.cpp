// The command-line edition's Linux platform files: reading a user's file as hostile, arguments
// and folder names that are not text, and Ctrl-C.
#include <gtest/gtest.h>
#include <Console.h>
#include <SystemInterrupts.h>
#include <quenrow_upgrade/RegularFile.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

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

// Only well-formed UTF-8 becomes text; every other argument is listed by position and never read.
TEST (ConsoleLinux, ArgumentsThatAreNotUTF8AreListedAndNeverRead)
{
    std::vector<std::string> bytes {
        "quenrow-firmware-update-cli", "fetch", "--to", "pkg\200", "T\xc3\xafkka \xf0\x9f\x8e\xb9", "",
        "x\xc0\x80", "x\xed\xa0\x80", "x\xf4\x90\x80\x80", "cut\xe2\x82", "\a\x1b[31m\x7f"
    };
    std::vector<char*> argv;

    for (auto& word : bytes)
        argv.push_back (word.data());

    const auto arguments = Console::getArguments ((int) argv.size(), argv.data());

    EXPECT_EQ (arguments.unreadable, (juce::Array<int> { 2, 5, 6, 7, 8 }));
    ASSERT_EQ (arguments.words.size(), 10);
    EXPECT_EQ (arguments.words[0], "fetch");
    EXPECT_EQ (arguments.words[2], juce::String()) << "an unreadable word is not read";
    EXPECT_EQ (arguments.words[3].toStdString(), bytes[4]);
    EXPECT_EQ (arguments.words[4], juce::String());
    EXPECT_EQ (arguments.words[9].toStdString(), bytes[10]);
}

TEST (ConsoleLinux, AWorkingFolderWhoseNameIsNotUTF8IsNotReadable)
{
    const juce::TemporaryFile scratch;
    ASSERT_TRUE (scratch.getFile().createDirectory());
    const auto parent = scratch.getFile().getFullPathName().toStdString();
    const auto hostile = parent + "/x\200y";
    ASSERT_EQ (mkdir (hostile.c_str(), 0700), 0);

    const auto before = juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString();
    EXPECT_TRUE (Console::isWorkingFolderReadable());

    ASSERT_EQ (chdir (hostile.c_str()), 0);
    EXPECT_FALSE (Console::isWorkingFolderReadable());
    ASSERT_EQ (chdir (parent.c_str()), 0);
    EXPECT_TRUE (Console::isWorkingFolderReadable());

    ASSERT_EQ (chdir (before.c_str()), 0);
    rmdir (hostile.c_str());
}

// The handler the test had before must be back afterwards; between start and stop Ctrl-C
// (SIGINT) and the end requests (SIGTERM, SIGHUP) are counted apart, and none ends the test.
TEST (SystemInterruptsLinux, CountsCtrlCAndEndRequestsApartWhileCountingAndRestoresTheHandlersAfterwards)
{
    struct sigaction ignore {}, before {}, after {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    ASSERT_EQ (sigaction (SIGINT, &ignore, &before), 0);

    {
        SystemInterrupts interrupts;
        interrupts.startCounting();
        EXPECT_FALSE (interrupts.getRequests().any());

        raise (SIGINT);
        raise (SIGTERM);
        raise (SIGHUP);
        raise (SIGHUP);   // a closed terminal sends it twice
        EXPECT_EQ (interrupts.getRequests().ctrlC, 1);
        EXPECT_EQ (interrupts.getRequests().endRequests, 3);

        interrupts.jobEnded();
        interrupts.stopCounting();
        EXPECT_EQ (interrupts.getRequests().ctrlC, 1);

        interrupts.startCounting();
        EXPECT_FALSE (interrupts.getRequests().any()) << "a new job starts from nothing";
    }   // destroyed while counting: stops

    ASSERT_EQ (sigaction (SIGINT, &before, &after), 0);
    EXPECT_EQ (after.sa_handler, SIG_IGN);
}

// From the console's start a write to a closed pipe fails with EPIPE instead of ending the program.
TEST (ConsoleLinux, AClosedPipeIsAFailedWriteNotTheEnd)
{
    struct sigaction before {};
    ASSERT_EQ (sigaction (SIGPIPE, nullptr, &before), 0);

    {
        const Console console;
        int ends[2];
        ASSERT_EQ (pipe (ends), 0);
        close (ends[0]);

        errno = 0;
        EXPECT_EQ (write (ends[1], "x", 1), -1);
        EXPECT_EQ (errno, EPIPE);
        close (ends[1]);
    }

    sigaction (SIGPIPE, &before, nullptr);
}

} // namespace
