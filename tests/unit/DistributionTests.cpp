/*
 * Exercises firmware distribution from end to end: a model's list is fetched and parsed, an entry
 * is picked from it, and that entry's file is downloaded and verified. A download record carries
 * the state between these steps, since the list fetch stores the target model and entries and the
 * file check then reads the model and fills in the image and page numbers. Most network tests talk
 * to a loopback server whose catalogue and faults they set before each request, while parsing,
 * ordering and container checks also run directly on bytes. Failures must leave no stale list or
 * image in the record.
 */
#include <gtest/gtest.h>
#include <quenrow_upgrade/FirmwareList.h>
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <algorithm>
#include <atomic>
#include <thread>

using Quenrow::DeviceID;
using Quenrow::FirmwareDownloader;
using Quenrow::FirmwareFile;
using Quenrow::FirmwareList;
using Quenrow::FirmwareListEntry;
using Quenrow::FirmwareVersion;
using QuenrowSim::ContainerBuilder;
using QuenrowSim::FirmwareCatalogue;
using QuenrowSim::FirmwareServer;

namespace
{
    constexpr int cadenzor = 1;
    constexpr int tikka2 = 16;

    const juce::String digestA ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const juce::String digestB ("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    const juce::String digestC ("00000000000000000000000000000000000000000000000000000000000000ff");

    // Flattens a list to its version texts in order, so one comparison covers content, count and
    // sorting. An empty list gives an empty string.
    juce::String versionsOf (const juce::Array<FirmwareListEntry>& list)
    {
        juce::StringArray texts;

        for (const auto& entry : list)
            texts.add (entry.version.versionString);

        return texts.joinIntoString (" ");
    }

    // Passes the length explicitly, so bodies that contain NUL bytes keep everything after them.
    juce::MemoryBlock bytes (const std::string& text)
    {
        return { text.data(), text.size() };
    }

    // Builds the entry a truthful list would hold for this file. The digest check then passes, and
    // a failure has to come from another check.
    FirmwareListEntry entryFor (const juce::String& versionText, const juce::MemoryBlock& file)
    {
        return { FirmwareVersion (versionText), FirmwareFile::getDigest (file) };
    }

    // Both ends are included, and a first page above the last gives an empty array.
    juce::Array<juce::uint32> pageRange (juce::uint32 first, juce::uint32 last)
    {
        juce::Array<juce::uint32> pages;

        for (auto p = first; p <= last; ++p)
            pages.add (p);

        return pages;
    }

    struct FetchedList
    {
        FirmwareList::Outcome outcome;
        FirmwareDownloader record;
    };

    // Serves each body from a server of its own and fetches them all at once, each with a client of its own.
    std::vector<FetchedList> fetchListBodies (const std::vector<std::string>& bodies)
    {
        std::vector<std::unique_ptr<FirmwareServer>> servers;
        // Sized once before any thread starts. The threads hold references to its elements, so
        // growing it later would leave them dangling.
        std::vector<FetchedList> results (bodies.size());
        std::vector<std::thread> fetchers;

        for (size_t i = 0; i < bodies.size(); ++i)
        {
            FirmwareCatalogue catalogue;
            catalogue.setListBody (tikka2, bytes (bodies[i]));
            servers.push_back (std::make_unique<FirmwareServer> (catalogue));
            // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and
            // so cannot be used in a function that returns one.
            EXPECT_TRUE (servers.back()->start());

            auto& result = results[i];
            result.record.firmwareList.add ({ FirmwareVersion ("9.9"), digestC });   // must be replaced

            // The address and authority are evaluated here, on the calling thread, and copied into
            // the lambda. Calling servers.back() inside the thread would race with the next
            // push_back and could name another body's server.
            fetchers.emplace_back ([&result, url = servers.back()->getBaseURL(), authority = servers.back()->getCertificateAuthority()]
            {
                Quenrow::HttpClient client;
                client.setCertificateAuthorities (authority);
                result.outcome = FirmwareList::download (client, url, DeviceID::TIKKA_II, result.record);
            });
        }

        // The results may be read only after every join. The joins also keep the servers alive
        // until the last client is done, as they are destroyed when this function returns.
        for (auto& fetcher : fetchers)
            fetcher.join();

        return results;
    }

    // A running loopback server with nothing published; each test publishes what it needs.
    class DistributionServer : public ::testing::Test
    {
    protected:
        // A fatal failure here makes the framework skip the test body, so no test runs against a
        // server that did not start. The client is given the server's own certificate authority
        // for its requests.
        void SetUp() override
        {
            ASSERT_TRUE (server.start());
            client.setCertificateAuthorities (server.getCertificateAuthority());
        }

        FirmwareList::Outcome fetchList (DeviceID model, FirmwareDownloader& record)
        {
            return FirmwareList::download (client, server.getBaseURL(), model, record);
        }

        // Replaces the list body for the Tikka II only and fetches it straight away, so a test can
        // send any text without publishing a matching file.
        FirmwareList::Outcome fetchListBody (const std::string& body, FirmwareDownloader& record)
        {
            server.updateCatalogue ([&] (FirmwareCatalogue& c) { c.setListBody (tikka2, bytes (body)); });
            return fetchList (DeviceID::TIKKA_II, record);
        }

        FirmwareServer server;
        Quenrow::HttpClient client;
    };
}

//==============================================================================
TEST (FirmwareListBodies, AreParsedStrictlyAllOrNothing)
{
    using O = FirmwareList::Outcome;
    const std::string A = digestA.toStdString(), B = digestB.toStdString();
    const std::string upperA = digestA.toUpperCase().toStdString();

    struct Case { const char* what; std::string body; O outcome; const char* versions; };
    // Each invalid body breaks one rule of the form prefix, then version:digest pairs parted by
    // semicolons. The digest with a letter g first drops one digit, so it still has 64 characters
    // and only the letter is wrong. The literal with the byte-order mark is split because the F of
    // the prefix would otherwise be read as part of the last hex escape.
    const Case cases[] = {
        { "two entries",                   "FWLIST:2.7:" + A + ";3.0-beta:" + B,        O::valid,   "3.0-beta 2.7" },
        { "white space after last entry",  "FWLIST:2.7:" + A + " \r\n",                 O::valid,   "2.7" },
        { "upper case, spaces, line break","FWLIST:3.0-BETA : " + upperA + "\n",        O::valid,   "3.0-beta" },
        { "equal versions both kept",      "FWLIST:2.7:" + A + ";2.7:" + B,             O::valid,   "2.7 2.7" },
        { "prefix alone",                  "FWLIST:",                                   O::invalid, "" },
        { "only white space after prefix", "FWLIST:  \n",                               O::invalid, "" },
        { "trailing semicolon",            "FWLIST:2.7:" + A + ";",                     O::invalid, "" },
        { "leading white space",           " FWLIST:2.7:" + A,                          O::invalid, "" },
        { "byte-order mark",               "\xEF\xBB\xBF" "FWLIST:2.7:" + A,            O::invalid, "" },
        { "lower-case prefix",             "fwlist:2.7:" + A,                           O::invalid, "" },
        { "63 digits",                     "FWLIST:2.7:" + A.substr (1),                O::invalid, "" },
        { "65 digits",                     "FWLIST:2.7:" + A + "0",                     O::invalid, "" },
        { "letter g in digest",            "FWLIST:2.7:" + A.substr (1) + "g",          O::invalid, "" },
        { "leading zero in minor",         "FWLIST:1.02:" + A,                          O::invalid, "" },
        { "leading zero in major",         "FWLIST:01.2:" + A,                          O::invalid, "" },
        { "no colon",                      "FWLIST:2.7" + A,                            O::invalid, "" },
        { "two colons",                    "FWLIST:2.7:" + A + ":" + B,                 O::invalid, "" },
        { "one bad entry spoils the list", "FWLIST:3.0:" + A + ";2.6-rc1:" + B,         O::invalid, "" },
        { "HTML page",                     "<html><body>Not Found</body></html>",      O::invalid, "" },
    };

    std::vector<std::string> bodies;

    for (const auto& c : cases)
        bodies.push_back (c.body);

    // Fetching all bodies together costs about as much time as the slowest one, and the checks
    // below then run on this thread in table order.
    const auto fetched = fetchListBodies (bodies);

    for (size_t i = 0; i < bodies.size(); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        EXPECT_EQ (fetched[i].outcome, cases[i].outcome);
        // The record held version 9.9 beforehand, so an empty text for an invalid body also shows
        // that the old list was dropped, and that the good entry beside a bad one was not kept.
        EXPECT_EQ (versionsOf (fetched[i].record.firmwareList), cases[i].versions);
    }
}

// Decided on the bytes: JUCE would read past the end of a malformed sequence.
TEST (FirmwareListBodies, MalformedUTF8OrANulByteIsAnInvalidList)
{
    using O = FirmwareList::Outcome;
    const std::string A = digestA.toStdString();
    const std::string good = "FWLIST:2.7:" + A;

    struct Case { const char* what; std::string body; O outcome; };
    // Apart from the first case, each body is meant to fail through its bytes. The NUL is added as
    // a std::string of length one because appending the literal "\0" would add nothing: a C string
    // ends at its first NUL.
    std::vector<Case> cases {
        { "plain list still valid",            good,                                        O::valid },
        { "well-formed UTF-8 in an entry",     "FWLIST:2.7Ã©:" + A,                   O::invalid },
        { "lone lead byte at the end",         good + "Ã",                               O::invalid },
        { "four-byte lead at the end",         good + "ð",                               O::invalid },
        { "truncated three-byte sequence",     good + "â",                           O::invalid },
        { "lead byte after the prefix",        "FWLIST:ô" "2.7:" + A,                    O::invalid },
        { "0xFF byte",                         "FWLIST:ÿÿÿÿ" + A,               O::invalid },
        { "0xFE before the prefix",            "þ" + good,                               O::invalid },
        { "stray continuation byte",           "FWLIST:" "2.7:" + A,                    O::invalid },
        { "overlong slash",                    "FWLIST:2.7:" + A + "À¯",              O::invalid },
        { "overlong three-byte NUL",           "FWLIST:2.7:" + A + "à",          O::invalid },
        { "UTF-16 surrogate",                  "FWLIST:2.7:" + A + "í ",          O::invalid },
        { "above U+10FFFF",                    "FWLIST:2.7:" + A + "ô",      O::invalid },
        { "NUL inside the list",               good + std::string (1, '\0') + ";2.8:" + A, O::invalid },
        { "NUL at the end",                    good + std::string (1, '\0'),               O::invalid },
    };

    // JUCE steps over a lead byte's continuation bytes without looking at them, so a lone
    // four-byte lead steps past the end of the text; whether that leaves the string's storage
    // depends on its length, so every length modulo four is tried.
    for (size_t pad = 0; pad < 4; ++pad)
    {
        // The prefix, version and colon take 11 bytes and the digest 64, so with the lead byte the
        // four bodies are 76 to 79 bytes long and cover each remainder modulo four.
        cases.push_back ({ "four-byte lead ending the digest", "FWLIST:2.7:" + A + std::string (pad, 'a') + "\xF0", O::invalid });
        // White space before a version is tolerated elsewhere, so the padding changes the length
        // of the version part without being a defect itself.
        cases.push_back ({ "four-byte lead ending the version", "FWLIST:" + std::string (pad, ' ') + "2.7\xF0:" + A, O::invalid });
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::Array<FirmwareListEntry> list;
        list.add ({ FirmwareVersion ("9.9"), digestC });   // must be cleared

        // An exact-size copy, so a read past the last byte is a heap overflow under ASan.
        const juce::MemoryBlock body (c.body.data(), c.body.size());
        // Calls the parser directly, without a server, so that the exact-size buffer is the very
        // memory it reads.
        EXPECT_EQ (FirmwareList::parse (body, list), c.outcome);
        EXPECT_EQ (versionsOf (list), c.outcome == O::valid ? "2.7" : "");
    }
}

TEST_F (DistributionServer, ListStoresCanonicalVersionAndLowerCaseDigest)
{
    FirmwareDownloader record;
    ASSERT_EQ (fetchListBody ("FWLIST: 3.0-BETA : " + digestA.toUpperCase().toStdString() + "\n", record),
               FirmwareList::Outcome::valid);

    ASSERT_EQ (record.firmwareList.size(), 1);
    const auto& entry = record.firmwareList.getReference (0);
    // 3 * 128 is 0x180, and the beta tag adds 0x4000. The blob and the text therefore agree
    // although the body spelled the tag in capitals and put spaces around the version.
    EXPECT_EQ (entry.version.versionBlob, 0x4180);
    EXPECT_EQ (entry.version.versionString, "3.0-beta");
    EXPECT_TRUE (entry.version.isBeta);
    EXPECT_EQ (entry.sha256, digestA);
    // The fetch itself records the model it asked for, and the later file check relies on that.
    EXPECT_EQ (record.targetDevice, DeviceID::TIKKA_II);
}

TEST (FirmwareListBodies, AreSortedNewestFirstWhateverTheOrderServed)
{
    std::vector<std::string> entries { "2.7:" + digestA.toStdString(),
                                       "3.0-beta:" + digestB.toStdString(),
                                       "3.0:" + digestC.toStdString() };
    // std::next_permutation returns false once it has passed the last ordering, so it visits all
    // of them only when it starts from the sorted one. Three distinct entries give 3 * 2 * 1 = 6
    // bodies.
    std::sort (entries.begin(), entries.end());
    std::vector<std::string> bodies;

    do
        bodies.push_back ("FWLIST:" + entries[0] + ";" + entries[1] + ";" + entries[2]);
    while (std::next_permutation (entries.begin(), entries.end()));

    ASSERT_EQ (bodies.size(), 6u);
    const auto fetched = fetchListBodies (bodies);

    for (size_t i = 0; i < bodies.size(); ++i)
    {
        SCOPED_TRACE (bodies[i]);
        const auto& list = fetched[i].record.firmwareList;

        ASSERT_EQ (fetched[i].outcome, FirmwareList::Outcome::valid);
        EXPECT_EQ (versionsOf (list), "3.0 3.0-beta 2.7");
        // Checks that a digest moves together with its version during sorting: digestC was served
        // with 3.0 and digestA with 2.7.
        EXPECT_EQ (list[0].sha256, digestC);
        EXPECT_EQ (list[2].sha256, digestA);
    }
}

TEST (FirmwareListOrder, BisectionKeepsNewestFirstForManyVersions)
{
    // Chosen so that text order would fail: 1.10 and 1.127 sort before 1.9 as text but are newer.
    // The repeated 1.2 must appear twice, above its own beta and alpha.
    const char* texts[] = { "1.2-alpha", "2.0", "1.10", "1.2", "1.9", "1.2-beta", "1.127", "0.0", "1.2" };
    juce::Array<FirmwareListEntry> list;

    // The list starts empty and every insertion keeps it sorted, which is what a search by halves
    // needs to find the next position.
    for (auto* text : texts)
        FirmwareList::insertNewestFirst (list, { FirmwareVersion (text), digestA });

    EXPECT_EQ (versionsOf (list), "2.0 1.127 1.10 1.9 1.2 1.2 1.2-beta 1.2-alpha 0.0");
}

TEST_F (DistributionServer, ListRequestNamesTheModelByItsCode)
{
    server.updateCatalogue ([] (FirmwareCatalogue& c)
    {
        c.publish (ContainerBuilder (cadenzor, "2.7").withCodePages (4, 4));
        c.publish (ContainerBuilder (tikka2, "3.0").withCodePages (4, 4));
    });

    struct Case { DeviceID model; const char* target; FirmwareList::Outcome outcome; DeviceID stored; };
    // A model value that is not an enumerator is turned into INVALID before the request is made,
    // so code 2 goes out as 0 and is not stored in the record.
    const Case cases[] = {
        { DeviceID::CADENZOR,                  "/?deviceid=1",  FirmwareList::Outcome::valid,   DeviceID::CADENZOR },
        { DeviceID::TIKKA_II,                  "/?deviceid=16", FirmwareList::Outcome::valid,   DeviceID::TIKKA_II },
        { DeviceID::INVALID,                   "/?deviceid=0",  FirmwareList::Outcome::invalid, DeviceID::INVALID },
        { static_cast<DeviceID> (2),           "/?deviceid=0",  FirmwareList::Outcome::invalid, DeviceID::INVALID },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        // Clearing the log for each case lets the comparison below prove that one fetch makes
        // exactly one request.
        server.clearRequests();
        FirmwareDownloader record;

        EXPECT_EQ (fetchList (c.model, record), c.outcome);
        EXPECT_EQ (server.getRequests().joinIntoString (" "), c.target);
        EXPECT_EQ (record.targetDevice, c.stored);
    }

    // The base address already ends in a slash, and the query follows it directly.
    EXPECT_EQ (FirmwareList::getRequestURL ("https://fw.example/", DeviceID::TIKKA_II).toString (true),
               "https://fw.example/?deviceid=16");
}

TEST_F (DistributionServer, NoReplyOrEmptyBodyIsADownloadFailureAndAnErrorPageAnInvalidList)
{
    server.updateCatalogue ([] (FirmwareCatalogue& c) { c.publish (ContainerBuilder (tikka2, "3.0").withCodePages (4, 4)); });

    struct Case { const char* what; FirmwareServer::Fault fault; bool stopped; FirmwareList::Outcome outcome; };
    // Any bytes that arrive are judged as a list, so an error page is invalid, whereas an empty
    // body counts as if nothing had arrived. The stopped case must stay last, because the server
    // is not started again.
    const Case cases[] = {
        { "error page",          FirmwareServer::Fault::errorPage,  false, FirmwareList::Outcome::invalid },
        { "empty body",          FirmwareServer::Fault::emptyBody,  false, FirmwareList::Outcome::downloadFailed },
        { "connection refused",  FirmwareServer::Fault::none,       true,  FirmwareList::Outcome::downloadFailed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        server.setListFault (c.fault);

        if (c.stopped)
            server.stop();

        FirmwareDownloader record;
        // Without an old entry the emptiness check below would pass even if a failed fetch left
        // the list alone.
        record.firmwareList.add ({ FirmwareVersion ("9.9"), digestC });

        EXPECT_EQ (fetchList (DeviceID::TIKKA_II, record), c.outcome);
        EXPECT_TRUE (record.firmwareList.isEmpty());
    }
}

TEST_F (DistributionServer, ListFollowsFiveRedirectsButNotSix)
{
    server.updateCatalogue ([] (FirmwareCatalogue& c) { c.publish (ContainerBuilder (tikka2, "3.0").withCodePages (4, 4)); });
    FirmwareDownloader record;

    // Five redirects and the final answer make six requests, which the server's log confirms.
    server.setRedirects (5);
    EXPECT_EQ (fetchList (DeviceID::TIKKA_II, record), FirmwareList::Outcome::valid);
    EXPECT_EQ (server.getRequests().size(), 6);

    // One redirect more exceeds the limit and is reported as a failed download, not as an invalid
    // list, since no list body was ever reached.
    server.setRedirects (6);
    EXPECT_EQ (fetchList (DeviceID::TIKKA_II, record), FirmwareList::Outcome::downloadFailed);
}

TEST (FirmwareListMessages, EachFailureHasItsSentence)
{
    EXPECT_EQ (FirmwareList::getMessageForOutcome (FirmwareList::Outcome::downloadFailed),
               "Failed to download the firmware list, please check your internet connection");
    EXPECT_EQ (FirmwareList::getMessageForOutcome (FirmwareList::Outcome::invalid),
               "The firmware list is invalid, please contact support");
}

//==============================================================================
TEST (FirmwareFileLocation, PreReleasesLiveInTheirChannelFolders)
{
    const juce::String base ("https://fw.example/");

    // A release sits directly under the base address. A pre-release gets a folder named after its
    // tag, and the tag also stays in the file name.
    EXPECT_EQ (FirmwareFile::getLocation (base, DeviceID::TIKKA_II, FirmwareVersion ("2.7")).toString (true),
               "https://fw.example/firmware-tikka2-2.7.fw");
    EXPECT_EQ (FirmwareFile::getLocation (base, DeviceID::CADENZOR, FirmwareVersion ("3.0-beta")).toString (true),
               "https://fw.example/beta/firmware-cadenzor-3.0-beta.fw");
    EXPECT_EQ (FirmwareFile::getLocation (base, DeviceID::CADENZOR, FirmwareVersion ("3.1-alpha")).toString (true),
               "https://fw.example/alpha/firmware-cadenzor-3.1-alpha.fw");
    // The invalid model still gives a well-formed address, built from its server word.
    EXPECT_EQ (FirmwareFile::getLocation (base, DeviceID::INVALID, FirmwareVersion ("1.0")).toString (true),
               "https://fw.example/firmware-invalid-1.0.fw");
}

TEST (FirmwareFileChecks, EachDefectFailsAloneAndTheFirstFailingCheckDecides)
{
    using O = FirmwareFile::Outcome;
    // Each call builds a fresh container, so a defect added for one case cannot leak into another.
    // Pages 4 to 6 make three records: 32 + 3 * 1032 + 4 = 3132 bytes.
    const auto good = [] { return ContainerBuilder (tikka2, "3.0").withCodePages (4, 6); };
    const auto onePage = [] { return ContainerBuilder (tikka2, "3.0").withCodePages (4, 4); };
    const auto goodFile = good().build();

    // The changed byte belongs to the file CRC at the very end, so the pages stay intact. Its case
    // lists the original digest, which no longer matches.
    const auto lastWordChanged = [&]
    {
        auto f = goodFile;
        f[f.getSize() - 1] = static_cast<char> (f[f.getSize() - 1] ^ 0x40);
        return f;
    }();

    // Page 5's data and its page CRC changed together: only the file CRC, which covers page CRCs, notices.
    const auto consistentlyChangedPage = [&]
    {
        auto data = good().patternFor (5);
        data[17] ^= 0x1000;
        // Reads the file CRC from the last four bytes of the correct file. Putting it back after
        // the page change is what separates the two CRCs, because the builder would otherwise
        // compute one that fits the new content.
        const auto originalFileCRC = juce::ByteOrder::littleEndianInt (static_cast<const char*> (goodFile.getData())
                                                                        + goodFile.getSize() - 4);
        auto builder = ContainerBuilder (tikka2, "3.0");
        builder.addPage (4, good().patternFor (4)).addPage (5, data).addPage (6, good().patternFor (6));
        return builder.withFileCRC (originalFileCRC).build();
    }();

    // A case that lists no digest gets the true digest of its own file, so the defect has to be
    // found by a later check.
    struct Case { const char* what; juce::MemoryBlock file; juce::String listedDigest; O outcome; };
    // The format 257 cases fix the order of the checks. A wrong digest or magic wins over the
    // newer format, but the newer format wins over a wrong size, since a later format may be laid
    // out differently. For the wrapping counts, 2^29 * 1032 is a multiple of 2^32, so 2^29 + 1
    // pages would seem to need 1032 bytes, the same as one page. Pages 3 and 128 lie just outside
    // the accepted range of 4 to 127.
    const Case cases[] = {
        { "correct file",                       goodFile, {}, O::valid },
        { "correct file under a wrong digest",  goodFile, digestA, O::invalid },
        { "changed file under the old digest",  lastWordChanged, FirmwareFile::getDigest (goodFile), O::invalid },
        { "magic in other letter case",         good().withMagic ("qrw fw").build(), {}, O::invalid },
        { "format 257",                         good().withFormatVersion (257).build(), {}, O::newerFormat },
        { "format 257 and wrong magic",         good().withFormatVersion (257).withMagic ("Qrw Fw").build(), {}, O::invalid },
        { "format 257 and wrong digest",        good().withFormatVersion (257).build(), digestA, O::invalid },
        { "format 257 and wrong size",          good().withFormatVersion (257).withSizeChange (1).build(), {}, O::newerFormat },
        { "one byte more",                      good().withSizeChange (1).build(), {}, O::invalid },
        { "one byte less",                      good().withSizeChange (-1).build(), {}, O::invalid },
        { "page count 0, header and CRC only",  ContainerBuilder (tikka2, "3.0").build(), {}, O::invalid },
        { "count 0x7FFFFFFF",                   onePage().withPageCountField (0x7FFFFFFF).build(), {}, O::invalid },
        { "count -1",                           onePage().withPageCountField (-1).build(), {}, O::invalid },
        // These two wrap round to the real size of a one-page file in 32-bit arithmetic, and the last
        // word reads as page 5, so a reader that trusted the count would walk on past the end.
        { "count 2^29 + 1",                     onePage().withPageCountField (0x20000001).withFileCRC (5).build(), {}, O::invalid },
        { "count 1 - 2^29",                     onePage().withPageCountField (-0x1FFFFFFF).withFileCRC (5).build(), {}, O::invalid },
        { "file for the other model",           ContainerBuilder (cadenzor, "3.0").withCodePages (4, 6).build(), {}, O::invalid },
        { "unknown model code",                 good().withModelCodeField (0x11).build(), {}, O::invalid },
        { "another version blob",               good().withVersionBlobField (0x0187).build(), {}, O::invalid },
        { "page 3",                             ContainerBuilder (tikka2, "3.0").withCodePages (3, 5).build(), {}, O::invalid },
        { "page 128",                           ContainerBuilder (tikka2, "3.0").withCodePages (126, 128).build(), {}, O::invalid },
        { "two records for page 9",             ContainerBuilder (tikka2, "3.0").withCodePages (8, 9).withCodePages (9, 9).build(), {}, O::invalid },
        { "page CRC wrong",                     good().withBrokenPageCRC (2).build(), {}, O::invalid },
        { "file CRC wrong",                     good().withBrokenFileCRC().build(), {}, O::invalid },
        { "page and its CRC changed together",  consistentlyChangedPage, {}, O::invalid },
        { "20 bytes",                           juce::MemoryBlock (goodFile.getData(), 20), {}, O::invalid },
        { "31 bytes",                           juce::MemoryBlock (goodFile.getData(), 31), {}, O::invalid },
        { "empty",                              juce::MemoryBlock(), {}, O::downloadFailed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FirmwareDownloader record;
        record.targetDevice = DeviceID::TIKKA_II;
        record.imageData = juce::MemoryBlock (c.file);   // copy-assigning an empty block trips UBSan inside JUCE
        const FirmwareListEntry entry { FirmwareVersion ("3.0"),
                                        c.listedDigest.isNotEmpty() ? c.listedDigest : FirmwareFile::getDigest (c.file) };

        // Verification works on the image already in the record and changes the record in place.
        // Only the model and the image need to be set beforehand.
        EXPECT_EQ (FirmwareFile::verify (record, entry), c.outcome);

        if (c.outcome == O::valid)
        {
            EXPECT_EQ (record.imageData, c.file);
            EXPECT_EQ (record.numPages, 3);
            EXPECT_EQ (record.usedPageNumbers, pageRange (4, 6));
        }
        else
        {
            // A refused file leaves neither image nor page data behind, so later code cannot take
            // a rejected image for a usable one.
            EXPECT_TRUE (record.imageData.isEmpty());
            EXPECT_EQ (record.numPages, 0);
            EXPECT_TRUE (record.usedPageNumbers.isEmpty());
        }
    }
}

TEST (FirmwareFileChecks, PageWordBit31IsKeptInTheImageButNotInThePageNumber)
{
    // The second record's page word is 5 with bit 31 set. If that bit were not masked off, the
    // number would lie far above 127 and the file would be refused.
    const auto file = ContainerBuilder (cadenzor, "2.7")
                          .addPage (4, {})
                          .addPage (0x80000005u, ContainerBuilder (cadenzor, "2.7").patternFor (5))
                          .build();
    FirmwareDownloader record;
    record.targetDevice = DeviceID::CADENZOR;
    record.imageData = file;

    ASSERT_EQ (FirmwareFile::verify (record, entryFor ("2.7", file)), FirmwareFile::Outcome::valid);
    EXPECT_EQ (record.usedPageNumbers, pageRange (4, 5));
    // The second record starts after the 32-byte header and one record of 1032 bytes, at offset
    // 1064. Its word must still hold the bit, because the image is kept as it was served.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (record.imageData.getData()) + 32 + 1032),
               0x80000005u);
}

TEST (FirmwareFileMessages, EachFailedOutcomeNamesTheVersion)
{
    using O = Quenrow::FirmwareUpgrader::FileOutcome;
    EXPECT_EQ (Quenrow::FirmwareUpgrader::getMessageForFileOutcome (O::downloadFailed, "3.0-beta"),
               "Failed to download firmware '3.0-beta', please check your internet connection");
    EXPECT_EQ (Quenrow::FirmwareUpgrader::getMessageForFileOutcome (O::invalid, "2.7"),
               "The firmware '2.7' seems to be invalid, please try again and contact support");
    EXPECT_EQ (Quenrow::FirmwareUpgrader::getMessageForFileOutcome (O::newerFormat, "3.0"),
               "The firmware '3.0' is using a newer file format - please update this software first");
    // Success has no sentence, so an empty message means that there is nothing to report.
    EXPECT_TRUE (Quenrow::FirmwareUpgrader::getMessageForFileOutcome (O::valid, "3.0").isEmpty());
}

//==============================================================================
TEST_F (DistributionServer, PreReleasesAreFetchedFromTheirFolders)
{
    server.updateCatalogue ([] (FirmwareCatalogue& c)
    {
        c.publish (ContainerBuilder (tikka2, "2.7").withCodePages (4, 8));
        c.publish (ContainerBuilder (tikka2, "3.0-beta").withCodePages (4, 8));
        c.publish (ContainerBuilder (tikka2, "3.1-alpha").withCodePages (4, 8));
    });

    FirmwareDownloader record;
    ASSERT_EQ (fetchList (DeviceID::TIKKA_II, record), FirmwareList::Outcome::valid);
    ASSERT_EQ (versionsOf (record.firmwareList), "3.1-alpha 3.0-beta 2.7");
    // Removes the list request from the log, leaving only file requests for the comparison at the
    // end.
    server.clearRequests();

    // The loop holds references into the record's list while the same record is passed to be
    // changed, so a file download must leave the list untouched.
    for (const auto& entry : record.firmwareList)
    {
        SCOPED_TRACE (entry.version.versionString);
        EXPECT_EQ (FirmwareFile::downloadAndVerify (client, server.getBaseURL(), entry, record), FirmwareFile::Outcome::valid);
        // Pages 4 to 8 are five records. Each download replaces the page data of the one before
        // and does not add to it.
        EXPECT_EQ (record.numPages, 5);
    }

    // The requests follow the list's order, newest first, and each version takes exactly one.
    EXPECT_EQ (server.getRequests().joinIntoString (" "), "/alpha/firmware-tikka2-3.1-alpha.fw "
                                                          "/beta/firmware-tikka2-3.0-beta.fw "
                                                          "/firmware-tikka2-2.7.fw");
}

TEST_F (DistributionServer, FileDownloadFailureEmptyBodyAndShortBodyAreTold)
{
    const auto file = ContainerBuilder (tikka2, "3.0").withCodePages (4, 8).build();
    // Publishes the finished bytes under an explicit blob: 3 * 128 = 0x180 is version 3.0.
    server.updateCatalogue ([&] (FirmwareCatalogue& c) { c.publish (tikka2, 0x0180, file); });
    const auto entry = entryFor ("3.0", file);

    struct Case { const char* what; std::function<void()> arrange; FirmwareFile::Outcome outcome; };
    // The cases build on each other, because nothing is undone between them. The short body stays
    // in the catalogue while the later faults cover it, and stopping the server has to come last.
    // The 20 bytes are fewer than the header and also fail the listed digest.
    const Case cases[] = {
        { "served",          [] {},                                                               FirmwareFile::Outcome::valid },
        { "20-byte body",    [&] { server.updateCatalogue ([&] (FirmwareCatalogue& c)
                                       { c.setFile ("firmware-tikka2-3.0.fw", { file.getData(), 20 }); }); },
                                                                                                  FirmwareFile::Outcome::invalid },
        { "error page",      [&] { server.setFileFault (FirmwareServer::Fault::errorPage); },    FirmwareFile::Outcome::invalid },
        { "empty body",      [&] { server.setFileFault (FirmwareServer::Fault::emptyBody); },    FirmwareFile::Outcome::downloadFailed },
        { "refused",         [&] { server.stop(); },                                              FirmwareFile::Outcome::downloadFailed },
    };

    FirmwareDownloader record;
    // No list is fetched here, so the model has to be set by hand. It decides both the file name
    // and the model the container must carry.
    record.targetDevice = DeviceID::TIKKA_II;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.arrange();

        // Every outcome but valid drops the image held from the download before.
        EXPECT_EQ (FirmwareFile::downloadAndVerify (client, server.getBaseURL(), entry, record), c.outcome);
        // The first case leaves an image in the record, so the second one shows that a failure
        // really removes it.
        EXPECT_EQ (record.imageData.isEmpty(), c.outcome != FirmwareFile::Outcome::valid);
    }
}

TEST_F (DistributionServer, ListWithWrongDigestsLeadsToAnInvalidFile)
{
    server.updateCatalogue ([] (FirmwareCatalogue& c) { c.publish (ContainerBuilder (cadenzor, "2.7").withCodePages (4, 8)); });
    // The digests served are well formed but do not belong to the files. The list alone cannot
    // reveal this, so it is still valid, and the mismatch appears only once the file is there to
    // be hashed.
    server.setListFault (FirmwareServer::Fault::wrongDigest);

    FirmwareDownloader record;
    ASSERT_EQ (fetchList (DeviceID::CADENZOR, record), FirmwareList::Outcome::valid);
    EXPECT_EQ (FirmwareFile::downloadAndVerify (client, server.getBaseURL(), record.firmwareList[0], record),
               FirmwareFile::Outcome::invalid);
}

TEST (FirmwareFileDownload, FileURLIsReadFromDisk)
{
    // createTempFile only picks an unused name. The folder comes into being on the next line,
    // where createDirectory also makes missing parents.
    const auto dir = juce::File::createTempFile ("qrwfw-server");
    ASSERT_TRUE (dir.getChildFile ("beta").createDirectory());
    const auto file = ContainerBuilder (cadenzor, "3.0-beta").withCodePages (4, 10).build();
    ASSERT_TRUE (dir.getChildFile ("beta/firmware-cadenzor-3.0-beta.fw").replaceWithData (file.getData(), file.getSize()));

    // File names are joined directly to the base address, so it needs the closing slash.
    const auto base = juce::URL (dir).toString (false) + "/";
    Quenrow::HttpClient client;
    FirmwareDownloader record;
    record.targetDevice = DeviceID::CADENZOR;

    EXPECT_TRUE (base.startsWith ("file://"));
    EXPECT_EQ (FirmwareFile::downloadAndVerify (client, base, entryFor ("3.0-beta", file), record), FirmwareFile::Outcome::valid);
    EXPECT_EQ (record.imageData, file);
    // The same bytes are asked for as a release, which would lie outside the beta folder. No such
    // file exists there, and a missing local file counts as a failed download just as a refused
    // connection does.
    EXPECT_EQ (FirmwareFile::downloadAndVerify (client, base, entryFor ("3.0", file), record), FirmwareFile::Outcome::downloadFailed);

    dir.deleteRecursively();
}

//==============================================================================
TEST (EmptyCodePages, RangeFollowsTheImageVersion)
{
    struct Case { const char* version; int lastCarried; juce::uint32 lastCodePage; };
    // Images up to and including 4.0 have code pages up to 31, and newer ones up to 47. The beta
    // of 4.0 is older than 4.0 and so keeps the smaller range. The last two cases fill their range
    // exactly and leave nothing empty.
    const Case cases[] = {
        { "4.0",       20, 31 },
        { "4.0-beta",  20, 31 },
        { "4.1",       20, 47 },
        { "4.0",       31, 31 },
        { "4.1",       47, 47 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.version) + " up to " + juce::String (c.lastCarried));
        const auto file = ContainerBuilder (tikka2, c.version).withCodePages (4, c.lastCarried).build();
        FirmwareDownloader record;
        record.targetDevice = DeviceID::TIKKA_II;
        record.imageData = file;
        ASSERT_EQ (FirmwareFile::verify (record, entryFor (c.version, file)), FirmwareFile::Outcome::valid);

        // An image of version 4.0 that carries pages 4 to 20 leaves 21 to 31 empty, and the same
        // pages in version 4.1 leave 21 to 47.
        const auto expected = (juce::uint32) c.lastCarried < c.lastCodePage ? pageRange ((juce::uint32) c.lastCarried + 1, c.lastCodePage)
                                                                            : juce::Array<juce::uint32>();
        EXPECT_EQ (record.getEmptyCodePageNumbers(), expected);
    }
}

TEST (EmptyCodePages, EmptyImageCountsAsNewerThan4_0)
{
    FirmwareDownloader record;
    // With no image there are no used pages, so the whole larger range is reported, starting at
    // the first code page, 4.
    EXPECT_EQ (record.getEmptyCodePageNumbers(), pageRange (4, 47));

    record.usedPageNumbers = pageRange (4, 20);
    // Page 60 lies beyond the last code page. It must neither extend the result nor hide the gap
    // from 21 to 47 below it.
    record.usedPageNumbers.add (60);
    EXPECT_EQ (record.getEmptyCodePageNumbers(), pageRange (21, 47));
}

//==============================================================================
TEST_F (DistributionServer, StalledListGivesUpAfterItsTimeOut)
{
    server.updateCatalogue ([] (FirmwareCatalogue& c) { c.publish (ContainerBuilder (tikka2, "3.0").withCodePages (4, 4)); });
    server.setListFault (FirmwareServer::Fault::stalled);

    // The connection is accepted but no reply comes: the list's deadline ends it (shortened here).
    client.setTimeScale (0.25);
    FirmwareDownloader record;
    EXPECT_EQ (fetchList (DeviceID::TIKKA_II, record), FirmwareList::Outcome::downloadFailed);
    // One stalled request proves that the fetch reached the server and ended there by time-out,
    // not through a refused connection, and that it was not tried again.
    EXPECT_EQ (server.getNumStalledRequests(), 1);
}

TEST_F (DistributionServer, CancelEndsAStalledFileDownloadAndRefusesFurtherRequests)
{
    const auto file = ContainerBuilder (tikka2, "3.0").withCodePages (4, 4).build();
    server.updateCatalogue ([&] (FirmwareCatalogue& c) { c.publish (tikka2, 0x0180, file); });
    server.setFileFault (FirmwareServer::Fault::stalled);

    FirmwareDownloader record;
    record.targetDevice = DeviceID::TIKKA_II;
    // Atomic because the download thread writes it while this thread is still running.
    std::atomic<int> outcome { -1 };

    // Long before the file's own deadline or its low-speed abort, cancel() ends it.
    std::thread downloader ([&]
    {
        outcome = (int) FirmwareFile::downloadAndVerify (client, server.getBaseURL(), entryFor ("3.0", file), record);
    });

    // Waits up to 500 * 10 ms, or five seconds, until the server holds the request. Cancelling
    // earlier could hit a download that had not begun, and the test would then not show that a
    // running one is ended.
    for (int i = 0; i < 500 && server.getNumStalledRequests() == 0; ++i)
        juce::Thread::sleep (10);

    ASSERT_EQ (server.getNumStalledRequests(), 1);
    client.cancel();
    // The record is shared without a lock, so it may be read only after this join.
    downloader.join();

    EXPECT_EQ (outcome.load(), (int) FirmwareFile::Outcome::downloadFailed);
    EXPECT_TRUE (record.imageData.isEmpty());

    // The server would now deliver the file normally, so a further failure can come only from the
    // client having been cancelled.
    server.setFileFault (FirmwareServer::Fault::none);
    server.clearRequests();
    EXPECT_EQ (FirmwareFile::downloadAndVerify (client, server.getBaseURL(), entryFor ("3.0", file), record),
               FirmwareFile::Outcome::downloadFailed);
    // The empty log shows that the cancelled client gave up before it sent anything. A cancel is
    // therefore not used up by the download it ends.
    EXPECT_TRUE (server.getRequests().isEmpty());
}
