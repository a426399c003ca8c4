// The support trace (--trace FILE) of the command-line edition, in-process (see CommandLineDesk.h).
#include "CommandLineDesk.h"
#include <TraceSink.h>
#include <TracingUsbApi.h>
#include <quenrow_core/CRC32.h>

using namespace CommandLineDesk;
using QuenrowSim::TranscriptEntry;

namespace
{

/** The lines of kind `kind` ("usb", "sysex", ...), each with what follows "<kind>: ". */
juce::StringArray linesOf (const juce::StringArray& trace, const juce::String& kind)
{
    juce::StringArray found;

    for (const auto& line : trace)
        if (const auto at = line.indexOf ("] " + kind + ": "); at >= 0)
            found.add (line.substring (at + kind.length() + 4));

    return found;
}

juce::StringArray readTrace (const juce::File& file)
{
    juce::StringArray lines;
    file.readLines (lines);
    lines.removeEmptyStrings();
    return lines;
}

struct TracedDesk : Desk
{
    TracedDesk() : Desk (makeDeskCatalogue()) {}

    juce::TemporaryFile scratch { ".txt" };
    const juce::File traceFile = scratch.getFile();
};

//==============================================================================
TEST (CommandLineTrace, OneUpgradeHasEveryBlockRequestAndReplyInOrderWithThePageDataSummarised)
{
    TracedDesk desk;
    desk.addUnit();

    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json", "--trace", desk.traceFile.getFullPathName() }), 0) << desk.err.str();
    EXPECT_EQ (desk.field ("trace"), desk.traceFile.getFullPathName());
    EXPECT_FALSE (juce::String (desk.err.str()).contains ("The trace of this run")) << "named only after a failure";

    const auto trace = readTrace (desk.traceFile);
    const auto entries = desk.world.transcript().getEntries();

    // Every block the job sent, in the order it went, named by its command; as many replies read.
    juce::StringArray sent, expected;
    int repliesRead = 0;

    for (const auto& line : linesOf (trace, "usb"))
        if (line.startsWith ("OUT 1-1 "))
            sent.add (line.fromFirstOccurrenceOf ("OUT 1-1 ", false, false).upToFirstOccurrenceOf (":", false, false)
                          .upToFirstOccurrenceOf (" [", false, false));

    for (const auto& e : entries)
    {
        if (e.kind == TranscriptEntry::Kind::usbOut)
            expected.add (TracingUsbApi::describeCommand (e.commandCode));

        repliesRead += e.kind == TranscriptEntry::Kind::usbIn ? 1 : 0;
    }

    EXPECT_GT (expected.size(), 2 * 9 * 20) << "both passes over the nine pages";
    EXPECT_EQ (sent, expected) << trace.joinIntoString ("\n").substring (0, 3000);

    int inLines = 0;

    for (const auto& line : linesOf (trace, "usb"))
        inLines += line.startsWith ("IN 1-1 ") ? 1 : 0;

    EXPECT_EQ (inLines, repliesRead);

    // Page data as a count and a CRC-32 of its words: the first chunk's summary is that of the words sent.
    const auto firstChunk = std::find_if (entries.begin(), entries.end(), [] (const TranscriptEntry& e)
                                          { return e.kind == TranscriptEntry::Kind::usbOut && e.commandCode == Wire::cmdFirstChunk; });
    ASSERT_NE (firstChunk, entries.end());
    const std::vector<juce::uint32> pageWords (firstChunk->words.begin() + 1, firstChunk->words.end());
    const auto crc = juce::String::toHexString ((juce::int64) Quenrow::CRC32::calculate (pageWords.data(), (int) pageWords.size()))
                       .toUpperCase().paddedLeft ('0', 8);
    EXPECT_TRUE (trace.joinIntoString ("\n").contains ("page-data 1/18: 15 data words, CRC-32 0x" + crc + ": ok, 64 of 64 bytes"));

    // Every SysEx request as sent, in hex, in order; the unit's version reply as it came.
    juce::StringArray requests, expectedRequests;

    for (const auto& line : linesOf (trace, "sysex"))
        if (line.startsWith ("to "))
            requests.add (line.fromLastOccurrenceOf (": ", false, false));

    for (const auto& bytes : desk.world.transcript().getSysExToDevice())
        expectedRequests.add (TraceSink::hex (bytes.data(), bytes.size()));

    EXPECT_EQ (requests, expectedRequests);
    EXPECT_TRUE (linesOf (trace, "sysex").contains ("from 'Tikka II' [20-0]: F0 00 01 00 00 07 00 01 00 F7")) << trace.joinIntoString ("\n");

    // Every request to the server with its status, size and time; the decisions; the outcome last.
    const auto http = linesOf (trace, "http");
    ASSERT_EQ (http.size(), 3) << "the check's list, the job's list and the file";
    EXPECT_TRUE (http[0].matchesWildcard ("GET https://127.0.0.1:*/?deviceid=16: status 200, 2* bytes, *ms", false)) << http[0];
    EXPECT_TRUE (http[2].matchesWildcard ("GET https://127.0.0.1:*/firmware-tikka2-3.0.fw: status 200, * bytes, *ms", false)) << http[2];

    EXPECT_TRUE (linesOf (trace, "decision").contains ("no --unit: the links take the one unit they find, and refuse several"));
    EXPECT_TRUE (linesOf (trace, "usb").contains ("open the bootloader device at 1-1: ok"));
    EXPECT_TRUE (linesOf (trace, "midi").contains ("open output 'Tikka II Commands' [20-1]: ok"));
    EXPECT_TRUE (linesOf (trace, "job").contains ("succeeded at the stage 'restarting'"));
    const auto outcome = linesOf (trace, "outcome");
    ASSERT_EQ (outcome.size(), 1);
    EXPECT_TRUE (outcome[0].matchesWildcard ("upgraded, exit status 0; * bytes traced", false)) << outcome[0];

    // Each line: the time, the time since the start (never going back), the thread.
    double last = 0;

    for (const auto& line : trace)
    {
        ASSERT_TRUE (line.matchesWildcard ("20??" "-??" "-??T??:??:??.???Z +*.??? [*] *: *", false)) << line;
        const auto elapsed = line.fromFirstOccurrenceOf (" +", false, false).upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
        EXPECT_GE (elapsed, last) << line;
        last = elapsed;
    }
}

TEST (CommandLineTrace, EveryCommandTakesItAndAFailureNamesTheFile)
{
    TracedDesk desk;
    desk.addUnit (UnitSetup::tikkaII (v27), QuenrowSim::SimPlace::at (1, { 1 }));
    desk.addUnit (UnitSetup::cadenzor (v27), QuenrowSim::SimPlace::at (1, { 2 }));
    const auto path = desk.traceFile.getFullPathName();
    const auto tempFolder = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();

    struct Case
    {
        juce::StringArray arguments;
        int status;
        const char* decision;    // a line the trace must hold
    };

    const Case cases[] = {
        { { "devices" }, 0, "listed: 1-2 Cadenzor 2.7" },
        { { "check" }, 5, "no --unit: the links take the one unit they find, and refuse several" },
        { { "check", "--unit", "1-2" }, 0, "--unit 1-2: only the unit at that place is asked or touched" },
        { { "list", "--unit", "1-1" }, 0, "--unit 1-1: only the unit at that place is asked or touched" },
        { { "fetch", "--unit", "1-3", "--to", tempFolder }, 4, "no unit at 1-3; units at 1-1, 1-2, 0 without a place" },
        { { "upgrade", "--all" }, 1, "the question was answered no" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        auto arguments = c.arguments;
        arguments.addArray ({ "--trace", path });

        EXPECT_EQ (desk.run (arguments, "n\n"), c.status) << desk.err.str();
        const auto trace = readTrace (desk.traceFile);
        EXPECT_TRUE (linesOf (trace, "decision").contains (c.decision)) << trace.joinIntoString ("\n");
        EXPECT_EQ (linesOf (trace, "run").size(), 3) << "the program and its arguments, the system, the proxy settings";

        const bool failed = c.status >= 4;
        EXPECT_EQ (juce::String (desk.err.str()).contains ("The trace of this run is in " + path + ": send it to support"), failed);
        EXPECT_TRUE (desk.unitsChanged().empty());
    }
}

TEST (CommandLineTrace, APathThatCannotBeWrittenIsRefusedBeforeAnyUnitIsAsked)
{
    TracedDesk desk;
    desk.addUnit();
    const auto folder = desk.traceFile.getParentDirectory();

    struct Case
    {
        juce::StringArray arguments;
        int status;
        const char* message;
    };

    const Case cases[] = {
        { { "upgrade", "--yes", "--trace", folder.getFullPathName() }, 6, "Cannot write the trace file " },
        { { "upgrade", "--yes", "--trace", folder.getChildFile ("missing/trace.txt").getFullPathName() }, 6, "Cannot write the trace file " },
        { { "upgrade", "--yes", "--trace", "a", "--trace", "b" }, 2, "--trace is given more than once" },
        { { "upgrade", "--yes", "--trace" }, 2, "--trace needs a value" },
        { { "upgrade", "--yes", "--trace", " " }, 2, "--trace needs a file to write" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        auto arguments = c.arguments;
        arguments.add ("--json");
        EXPECT_EQ (desk.run (arguments), c.status);
        EXPECT_TRUE (desk.field ("message").startsWith (c.message)) << desk.field ("message");
        EXPECT_EQ (desk.world.transcript().size(), 0) << "nothing asked of the unit";
    }

    // A relative name needs a working folder whose name can be read, as every path given.
    desk.workingFolderReadable = false;
    EXPECT_EQ (desk.run ({ "check", "--trace", "trace.txt", "--json" }), 2);
    EXPECT_EQ (desk.field ("message"), "--trace: the current folder's name is not valid Unicode text; give the file as a full path");

    // A file that is there is replaced, not added to.
    desk.workingFolderReadable = true;
    ASSERT_TRUE (desk.traceFile.replaceWithText (juce::String::repeatedString ("old text\n", 1000)));
    EXPECT_EQ (desk.run ({ "check", "--trace", desk.traceFile.getFullPathName() }), 0);
    EXPECT_FALSE (desk.traceFile.loadFileAsString().contains ("old text"));
}

TEST (CommandLineTrace, WithoutTheOptionNothingIsWritten)
{
    Desk desk;
    desk.addUnit();
    const juce::TemporaryFile scratch;
    const auto folder = scratch.getFile();
    ASSERT_TRUE (folder.createDirectory());
    const auto previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (folder.setAsCurrentWorkingDirectory());

    EXPECT_EQ (desk.run ({ "upgrade", "--yes" }), 0) << desk.err.str();
    EXPECT_EQ (desk.run ({ "devices", "--json" }), 0);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*")
                 + folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".*").size(), 0);

    previous.setAsCurrentWorkingDirectory();
}

//==============================================================================
TEST (TraceSink, TakesThePasswordOutOfEveryAddressAndKeepsOneEventOnOneLine)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https_proxy=http://quenrow:s3cret@proxy.example:3128/", "https_proxy=http://***@proxy.example:3128/" },
        { "all_proxy=socks5h://user@10.0.0.1:1080 no_proxy=localhost", "all_proxy=socks5h://***@10.0.0.1:1080 no_proxy=localhost" },
        { "HTTPS_PROXY=quenrow:s3cret@proxy.example:3128", "HTTPS_PROXY=***@proxy.example:3128" },
        { "GET https://a:b@firmware.example/x?y=z@w: status 200", "GET https://***@firmware.example/x?y=z@w: status 200" },
        { "through the system's proxy http://u:p%40ss@10.1.1.1:8080", "through the system's proxy http://***@10.1.1.1:8080" },
        { "mail support@quenrow.example", "mail support@quenrow.example" },
        { "two http://a:b@h1/ and http://c:d@h2/", "two http://***@h1/ and http://***@h2/" },
        { "no address at all", "no address at all" },
    };

    for (const auto& [text, expected] : cases)
        EXPECT_EQ (TraceSink::withoutCredentials (text), expected) << text;

    const juce::TemporaryFile scratch;
    juce::String why;
    {
        TraceSink sink (TraceFile::open (scratch.getFile(), why));
        sink.write ("midi", "outputs: 'Evil\nLine' [1-0], 'Tab\there\\'");
    }

    const auto text = scratch.getFile().loadFileAsString();
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 1) << text;
    EXPECT_TRUE (text.contains ("outputs: 'Evil\\x0aLine' [1-0], 'Tab\\x09here\\\\'")) << text;
}

TEST (TraceSink, StopsAtItsBoundAndStillWritesTheOutcome)
{
    const juce::TemporaryFile scratch;
    juce::String why;
    auto file = TraceFile::open (scratch.getFile(), why);
    ASSERT_NE (file, nullptr) << why;

    {
        TraceSink sink (std::move (file));
        const auto line = juce::String::repeatedString ("0123456789", 150);

        // A runaway: more than the bound's worth of events.
        for (size_t i = 0; i < TraceSink::maxBytes / (size_t) line.length() + 1000; ++i)
            sink.write ("usb", line);

        sink.writeClosing ("outcome", "failed, exit status 7");
    }

    const auto size = (size_t) scratch.getFile().getSize();
    EXPECT_LE (size, TraceSink::maxBytes);
    EXPECT_GT (size, TraceSink::maxBytes - TraceSink::closingReserveBytes - 2000);

    juce::FileInputStream in (scratch.getFile());
    in.setPosition ((juce::int64) size - 4096);
    const auto tail = in.readEntireStreamAsString();
    EXPECT_EQ (tail.indexOf ("trace: the trace is at its bound"), tail.lastIndexOf ("trace: the trace is at its bound")) << "said once";
    EXPECT_TRUE (tail.contains ("trace: the trace is at its bound of 64 MiB: later events are left out, the outcome is still written")) << tail;
    EXPECT_TRUE (tail.trimEnd().endsWith ("] outcome: failed, exit status 7")) << tail;
}

} // namespace
