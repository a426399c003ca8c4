#pragma once

#include <gtest/gtest.h>
#include <quenrow_upgrade/FirmwareList.h>
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_sim/server/ThrowAwayCertificates.h>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace HttpsDownloadCases
{
    constexpr int tikka2 = 16;

    inline const juce::String listFailed ("Failed to download the firmware list, please check your internet connection");
    inline const juce::String listInvalid ("The firmware list is invalid, please contact support");
    inline const juce::String fileFailed ("Failed to download firmware '3.0', please check your internet connection");
    inline const juce::String fileInvalid ("The firmware '3.0' seems to be invalid, please try again and contact support");
    inline const juce::String fileNewer ("The firmware '3.0' is using a newer file format - please update this software first");

    inline const std::string digestA ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

    /** Certificates made once for a test suite: a CA the client trusts, server certificates it
        signed for 127.0.0.1 and for other host names, and one from a CA the client does not know. */
    struct Certificates
    {
        Certificates()
        {
            dir.createDirectory();
            QuenrowSim::ThrowAwayCertificates trusted ("Quenrow test CA"), stranger ("Somebody else's CA");
            const auto loopback = QuenrowSim::ThrowAwayCertificates::loopbackNames();
            const auto withLoopback = [&loopback] (const char* name) { juce::StringArray names (name); names.addArray (loopback); return names; };

            valid = trusted.writeAuthority (file ("ca.pem"))
                 && trusted.issueServer (loopback, file ("good.pem"), file ("good-key.pem"))
                 && trusted.issueServer ({ "DNS:fw.example" }, file ("other-host.pem"), file ("other-host-key.pem"))
                 && trusted.issueServer (withLoopback ("DNS:fw.dual-stack.test"), file ("dual-stack.pem"), file ("dual-stack-key.pem"))
                 && stranger.issueServer (loopback, file ("stranger.pem"), file ("stranger-key.pem"))
                 && file ("empty-store.pem").create();
        }

        ~Certificates()     { dir.deleteRecursively(); }

        juce::File file (const char* name) const    { return dir.getChildFile (name); }

        juce::File dir { juce::File::createTempFile ("quenrow-tls") };
        bool valid = false;
    };

    enum class Fetch { list, file };

    /** One row of a table: what the server or client is made to do, what is fetched, the user's
        message, and what the diagnostic line of a failed download must name. */
    struct DownloadCase
    {
        const char* what;
        std::function<void()> arrange;
        Fetch fetched;
        juce::String message;
        const char* cause = nullptr;
        double timeScale = 1.0;   // a trickle is judged by the deadlines, shortened here for it alone
    };

    /** An HTTPS firmware server with a list of two entries and the file of 3.0, and a client that
        trusts the test CA and collects its diagnostic lines; a case arranges its fault, fetches,
        and reads the user's message. */
    class HttpsDownload : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()      { certificates = std::make_unique<Certificates>(); }
        static void TearDownTestSuite()   { certificates = nullptr; }

        void SetUp() override
        {
            ASSERT_TRUE (certificates->valid);
            serveStandardFiles();
            ASSERT_TRUE (startWith ("good"));
            client.setCertificateAuthorities (certificates->file ("ca.pem"));
        }

        /** The file of 3.0 (eight pages) and a list of it and 2.7, 150 bytes long. */
        void serveStandardFiles()
        {
            // Cut in half, this list is its first entry alone: a valid list if a cut went unnoticed.
            const auto standardFile = QuenrowSim::ContainerBuilder (tikka2, "3.0").withCodePages (4, 7).build();
            const std::string list = "FWLIST:3.0:" + Quenrow::FirmwareFile::getDigest (standardFile).toStdString()
                                   + ";2.7:" + digestA + "      ";
            ASSERT_EQ (list.size(), 150u);
            serve (standardFile, list);
        }

        /** Publishes this file as 3.0 and this list body for the Tikka II. */
        void serve (const juce::MemoryBlock& fileOf3_0, const std::string& listBody)
        {
            file = fileOf3_0;
            published = {};
            published.publish (tikka2, 0x0180, file);
            published.setListBody (tikka2, juce::MemoryBlock (listBody.data(), listBody.size()));
            server.setCatalogue (published);
        }

        bool startWith (const juce::String& certificate)
        {
            return server.startHttps (certificates->file ((certificate + ".pem").toRawUTF8()),
                                      certificates->file ((certificate + "-key.pem").toRawUTF8()));
        }

        /** What the worker would put in errorMessage: empty for a good list or file. */
        juce::String fetch (Fetch what, const juce::String& baseURL, Quenrow::HttpClient& with)
        {
            Quenrow::FirmwareDownloader record;

            if (what == Fetch::list)
                return Quenrow::FirmwareList::getMessageForOutcome (Quenrow::FirmwareList::download (with, baseURL, Quenrow::DeviceID::TIKKA_II, record));

            record.targetDevice = Quenrow::DeviceID::TIKKA_II;
            const Quenrow::FirmwareListEntry entry { Quenrow::FirmwareVersion ("3.0"), Quenrow::FirmwareFile::getDigest (file) };
            const auto outcome = Quenrow::FirmwareFile::downloadAndVerify (with, baseURL, entry, record);
            EXPECT_EQ (record.imageData.isEmpty(), outcome != Quenrow::FirmwareFile::Outcome::valid);
            return Quenrow::FirmwareUpgrader::getMessageForFileOutcome (outcome, "3.0");
        }

        struct CancelledFetch
        {
            juce::String message, lastFailure;
            bool wasUnderWay = false;        // underWay() held before the cancel
            bool returnedBeforeCancel = false;
            double returnMs = 0;             // from the cancel to the fetch's return
        };

        /** Fetches the file on another thread with a quiet client of its own (its limits are far
            longer than a test may run), cancels it once underWay() holds, and reports the outcome. */
        CancelledFetch fetchFileAndCancel (const juce::String& baseURL, const std::function<bool()>& underWay)
        {
            Quenrow::HttpClient cancelled { [] (const juce::String&) {} };
            cancelled.setCertificateAuthorities (certificates->file ("ca.pem"));
            std::atomic<double> returnedAt { 0 };
            CancelledFetch result;

            std::thread downloader ([&]
            {
                result.message = fetch (Fetch::file, baseURL, cancelled);
                returnedAt = juce::Time::getMillisecondCounterHiRes();
            });

            for (int i = 0; i < 1000 && ! underWay(); ++i)
                juce::Thread::sleep (5);

            result.wasUnderWay = underWay();
            result.returnedBeforeCancel = returnedAt.load() != 0;
            const auto cancelledAt = juce::Time::getMillisecondCounterHiRes();
            cancelled.cancel();
            downloader.join();
            result.returnMs = returnedAt.load() - cancelledAt;
            result.lastFailure = cancelled.getLastFailure();
            return result;
        }

        juce::String fetch (Fetch what, const juce::String& baseURL)    { return fetch (what, baseURL, client); }
        juce::String fetch (Fetch what)                                 { return fetch (what, server.getBaseURL()); }

        /** Runs each case from the standard state and puts the standard state back after it. */
        void expectEach (const std::vector<DownloadCase>& cases)
        {
            for (const auto& c : cases)
            {
                SCOPED_TRACE (c.what);
                c.arrange();
                client.setTimeScale (c.timeScale);
                diagnostics.clear();
                const auto trickledBefore = server.getTrickledBytes();
                const auto baseURL = otherServer.isNotEmpty() ? otherServer : server.getBaseURL();

                EXPECT_EQ (fetch (c.fetched, baseURL), c.message) << client.getLastFailure();

                // A download failure, which the user's message cannot explain, leaves one line naming its real cause.
                const bool downloadFailed = c.message == listFailed || c.message == fileFailed;
                EXPECT_EQ (diagnostics.size(), downloadFailed ? 1 : 0) << diagnostics.joinIntoString ("\n");

                if (c.cause != nullptr)
                {
                    EXPECT_TRUE (diagnostics[0].contains (c.cause) && diagnostics[0].contains (baseURL)) << diagnostics[0];
                }

                if (c.timeScale != 1.0)
                {
                    EXPECT_GT (server.getTrickledBytes(), trickledBefore) << "ended before the body began";
                }

                server.setListFault (QuenrowSim::FirmwareServer::Fault::none);
                server.setFileFault (QuenrowSim::FirmwareServer::Fault::none);
                server.setRedirects (0);
                server.setRedirectBase ({});
                server.setHandshakeDelay (0);
                serveStandardFiles();
                otherServer.clear();
                client.setCertificateAuthorities (certificates->file ("ca.pem"));
                client.setTimeScale (1.0);
                ASSERT_TRUE (startWith ("good"));
            }
        }

        static inline std::unique_ptr<Certificates> certificates;
        juce::MemoryBlock file;
        QuenrowSim::FirmwareCatalogue published;
        juce::String otherServer;   // asked instead of the HTTPS server when a case sets it
        QuenrowSim::FirmwareServer server;
        juce::StringArray diagnostics;
        Quenrow::HttpClient client { [this] (const juce::String& line) { diagnostics.add (line); } };
    };
}
