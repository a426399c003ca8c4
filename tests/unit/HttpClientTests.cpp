#include <gtest/gtest.h>
#include <quenrow_upgrade/FirmwareList.h>
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_sim/server/ThrowAwayCertificates.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <thread>

using Quenrow::DeviceID;
using Quenrow::FirmwareDownloader;
using Quenrow::FirmwareFile;
using Quenrow::FirmwareList;
using Quenrow::FirmwareUpgrader;
using Quenrow::HttpClient;
using QuenrowSim::ContainerBuilder;
using QuenrowSim::FirmwareCatalogue;
using QuenrowSim::FirmwareServer;
using QuenrowSim::ThrowAwayCertificates;
using Fault = FirmwareServer::Fault;

namespace
{
    constexpr int tikka2 = 16;

    const juce::String listFailed ("Failed to download the firmware list, please check your internet connection");
    const juce::String listInvalid ("The firmware list is invalid, please contact support");
    const juce::String fileFailed ("Failed to download firmware '3.0', please check your internet connection");
    const juce::String fileInvalid ("The firmware '3.0' seems to be invalid, please try again and contact support");

    const std::string digestA ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

    /** A loopback port that never accepts: its accept queue is full and nobody accepts, so the
        kernel drops every further SYN and a client's connect stays pending. */
    class FullBacklogListener
    {
    public:
        FullBacklogListener()
        {
            listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            socklen_t size = sizeof (address);

            if (::bind (listener, reinterpret_cast<sockaddr*> (&address), size) != 0
                || ::listen (listener, 0) != 0
                || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &size) != 0)
                return;

            port = ntohs (address.sin_port);

            // Queue fillers until one stays pending: from then on the queue is full.
            for (int i = 0; i < 8; ++i)
            {
                const int filler = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                fillers.push_back (filler);
                ::connect (filler, reinterpret_cast<sockaddr*> (&address), size);
                pollfd fd { filler, POLLOUT, 0 };

                if (::poll (&fd, 1, 200) == 0)
                {
                    full = true;
                    break;
                }
            }
        }

        ~FullBacklogListener()
        {
            for (auto fd : fillers)
                ::close (fd);

            ::close (listener);
        }

        bool isFull() const             { return full; }
        juce::String getBaseURL() const { return "https://127.0.0.1:" + juce::String (port) + "/"; }

        /** True while a connection to this port, other than the fillers, waits for its SYN to be answered. */
        bool hasWaitingClient() const
        {
            std::ifstream table ("/proc/net/tcp");
            std::string line;
            const auto remote = ":" + juce::String::toHexString (port).paddedLeft ('0', 4).toUpperCase().toStdString() + " ";
            int waiting = 0;

            while (std::getline (table, line))
                if (line.find (remote) != std::string::npos && line.find (" 02 ") != std::string::npos)   // SYN_SENT
                    ++waiting;

            return waiting > 1;   // the last filler waits too
        }

    private:
        int listener = -1;
        int port = 0;
        bool full = false;
        std::vector<int> fillers;

        JUCE_DECLARE_NON_COPYABLE (FullBacklogListener)
    };

    /** Certificates made once for the whole table: a CA the client trusts, a server certificate it
        signed for 127.0.0.1 and one for another host, and one from a CA the client does not know. */
    struct Certificates
    {
        Certificates()
        {
            dir.createDirectory();
            ThrowAwayCertificates trusted ("Quenrow test CA"), stranger ("Somebody else's CA");

            valid = trusted.writeAuthority (file ("ca.pem"))
                 && trusted.issueServer ({ "IP:127.0.0.1" }, file ("good.pem"), file ("good-key.pem"))
                 && trusted.issueServer ({ "DNS:fw.example" }, file ("other-host.pem"), file ("other-host-key.pem"))
                 && stranger.issueServer ({ "IP:127.0.0.1" }, file ("stranger.pem"), file ("stranger-key.pem"));
        }

        ~Certificates()     { dir.deleteRecursively(); }

        juce::File file (const char* name) const    { return dir.getChildFile (name); }

        juce::File dir { juce::File::createTempFile ("quenrow-tls") };
        bool valid = false;
    };

    enum class Fetch { list, file };

    /** An HTTPS firmware server with a list of two entries and the file of 3.0, and a client that
        trusts the test CA; each case arranges its fault, fetches, and reads the user's message. */
    class HttpsDownload : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()      { certificates = std::make_unique<Certificates>(); }
        static void TearDownTestSuite()   { certificates = nullptr; }

        void SetUp() override
        {
            ASSERT_TRUE (certificates->valid);
            file = ContainerBuilder (tikka2, "3.0").withCodePages (4, 7).build();

            // Cut in half, this list is its first entry alone: a valid list if a cut went unnoticed.
            const std::string list = "FWLIST:3.0:" + FirmwareFile::getDigest (file).toStdString()
                                   + ";2.7:" + digestA + "      ";
            ASSERT_EQ (list.size(), 150u);

            FirmwareCatalogue catalogue;
            catalogue.publish (tikka2, 0x0180, file);
            catalogue.setListBody (tikka2, juce::MemoryBlock (list.data(), list.size()));
            server.setCatalogue (catalogue);

            ASSERT_TRUE (startWith ("good"));
            client.setCertificateAuthorities (certificates->file ("ca.pem"));
        }

        bool startWith (const juce::String& certificate)
        {
            return server.startHttps (certificates->file ((certificate + ".pem").toRawUTF8()),
                                      certificates->file ((certificate + "-key.pem").toRawUTF8()));
        }

        /** What the worker would put in errorMessage: empty for a good list or file. */
        juce::String fetch (Fetch what, const juce::String& baseURL)
        {
            FirmwareDownloader record;

            if (what == Fetch::list)
                return FirmwareList::getMessageForOutcome (FirmwareList::download (client, baseURL, DeviceID::TIKKA_II, record));

            record.targetDevice = DeviceID::TIKKA_II;
            const Quenrow::FirmwareListEntry entry { Quenrow::FirmwareVersion ("3.0"), FirmwareFile::getDigest (file) };
            const auto outcome = FirmwareFile::downloadAndVerify (client, baseURL, entry, record);
            EXPECT_EQ (record.imageData.isEmpty(), outcome != FirmwareFile::Outcome::valid);
            return FirmwareUpgrader::getMessageForFileOutcome (outcome, "3.0");
        }

        juce::String fetch (Fetch what)     { return fetch (what, server.getBaseURL()); }

        static inline std::unique_ptr<Certificates> certificates;
        juce::MemoryBlock file;
        FirmwareServer server;
        HttpClient client;
    };
}

//==============================================================================
TEST_F (HttpsDownload, EachNetworkFaultEndsWithTheMessageTheUserSees)
{
    FirmwareServer plainServer;
    ASSERT_TRUE (plainServer.start());
    plainServer.updateCatalogue ([] (FirmwareCatalogue& c) { c.setListBody (tikka2, juce::String ("FWLIST:2.7:" + digestA)); });

    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        Fetch fetched;
        juce::String message;
        double timeScale = 1.0;   // a trickle is judged by the deadlines, shortened here for it alone
    };

    const auto fault = [this] (Fault f) { return [this, f] { server.setListFault (f); server.setFileFault (f); }; };

    const Case cases[] = {
        { "list served",                   [] {},                              Fetch::list, {} },
        { "file served",                   [] {},                              Fetch::file, {} },
        { "handshake held 800 ms",         [this] { server.setHandshakeDelay (800); },   Fetch::list, {} },
        { "five redirects",                [this] { server.setRedirects (5); },          Fetch::list, {} },
        { "truncated list",                fault (Fault::truncatedBody),       Fetch::list, listFailed },
        { "truncated file",                fault (Fault::truncatedBody),       Fetch::file, fileFailed },
        { "terabyte Content-Length list",  fault (Fault::hugeContentLength),   Fetch::list, listFailed },
        { "terabyte Content-Length file",  fault (Fault::hugeContentLength),   Fetch::file, fileFailed },
        { "endless list",                  fault (Fault::endlessBody),         Fetch::list, listFailed },
        { "endless file",                  fault (Fault::endlessBody),         Fetch::file, fileFailed },
        { "trickled list",                 fault (Fault::trickledBody),        Fetch::list, listFailed, 0.25 },
        { "trickled file",                 [this, fault] { fault (Fault::trickledBody)(); server.setTrickleInterval (50); },
                                                                               Fetch::file, fileFailed, 0.1 },
        { "404 page as list",              fault (Fault::errorPage),           Fetch::list, listInvalid },
        { "404 page as file",              fault (Fault::errorPage),           Fetch::file, fileInvalid },
        { "six redirects",                 [this] { server.setRedirects (6); },          Fetch::list, listFailed },
        { "redirect to plain http",        [&] { server.setRedirects (1); server.setRedirectBase (plainServer.getBaseURL()); },
                                                                               Fetch::list, listFailed },
        { "certificate of another CA",     [this] { ASSERT_TRUE (startWith ("stranger")); },     Fetch::list, listFailed },
        { "certificate for another host",  [this] { ASSERT_TRUE (startWith ("other-host")); },   Fetch::file, fileFailed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.arrange();
        client.setTimeScale (c.timeScale);
        const auto trickledBefore = server.getTrickledBytes();

        EXPECT_EQ (fetch (c.fetched), c.message) << client.getLastFailure();

        if (c.timeScale != 1.0)
        {
            EXPECT_GT (server.getTrickledBytes(), trickledBefore) << "ended before the body began";
        }

        server.setListFault (Fault::none);
        server.setFileFault (Fault::none);
        server.setRedirects (0);
        server.setRedirectBase ({});
        server.setHandshakeDelay (0);
        ASSERT_TRUE (startWith ("good"));
    }

    // The downgrade was refused before the plain server was asked anything.
    EXPECT_TRUE (plainServer.getRequests().isEmpty());
}

TEST_F (HttpsDownload, AServerThatNeverAcceptsIsGivenUpByTheList)
{
    FullBacklogListener listener;
    ASSERT_TRUE (listener.isFull());

    EXPECT_EQ (fetch (Fetch::list, listener.getBaseURL()), listFailed);
    EXPECT_TRUE (client.getLastFailure().isNotEmpty());
}

TEST_F (HttpsDownload, CancelEndsTheRequestDuringConnectAndDuringTheBody)
{
    FullBacklogListener listener;
    ASSERT_TRUE (listener.isFull());

    struct Case
    {
        const char* what;
        juce::String baseURL;
        std::function<bool()> requestIsUnderWay;
    };

    server.setFileFault (Fault::trickledBody);

    const Case cases[] = {
        { "connect",   listener.getBaseURL(), [&] { return listener.hasWaitingClient(); } },
        { "body",      server.getBaseURL(),   [this] { return server.getTrickledBytes() > 0; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        HttpClient cancelled;
        cancelled.setCertificateAuthorities (certificates->file ("ca.pem"));
        std::atomic<bool> done { false };
        juce::String message;

        // The file request: its limits are far longer than this test may run.
        std::thread downloader ([&]
        {
            FirmwareDownloader record;
            record.targetDevice = DeviceID::TIKKA_II;
            const Quenrow::FirmwareListEntry entry { Quenrow::FirmwareVersion ("3.0"), FirmwareFile::getDigest (file) };
            message = FirmwareUpgrader::getMessageForFileOutcome (FirmwareFile::downloadAndVerify (cancelled, c.baseURL, entry, record), "3.0");
            done = true;
        });

        for (int i = 0; i < 500 && ! c.requestIsUnderWay(); ++i)
            juce::Thread::sleep (10);

        EXPECT_TRUE (c.requestIsUnderWay());
        EXPECT_FALSE (done.load());

        cancelled.cancel();
        downloader.join();

        EXPECT_EQ (message, fileFailed);
        EXPECT_EQ (cancelled.getLastFailure(), "cancelled");
    }
}

TEST (HttpClientAddresses, PlainHttpOnlyOnLoopbackAndFileURLsBounded)
{
    HttpClient client;
    juce::MemoryBlock body;
    const HttpClient::Limits small { 500, 1000, 2000, 0, 0, 16 };

    // Refused before any connection is tried: nothing listens on these.
    EXPECT_FALSE (client.get (juce::URL ("http://fw.example/list"), small, body));
    EXPECT_TRUE (client.getLastFailure().startsWith ("address refused"));
    EXPECT_FALSE (client.get (juce::URL ("ftp://127.0.0.1/list"), small, body));
    EXPECT_TRUE (client.getLastFailure().startsWith ("address refused"));

    const auto temp = juce::File::createTempFile ("body");
    ASSERT_TRUE (temp.replaceWithText ("0123456789abcdef"));
    EXPECT_TRUE (client.get (juce::URL (temp), small, body));
    EXPECT_EQ (body.getSize(), 16u);

    ASSERT_TRUE (temp.replaceWithText ("0123456789abcdefX"));
    EXPECT_FALSE (client.get (juce::URL (temp), small, body));
    EXPECT_EQ (body.getSize(), 0u);
    temp.deleteFile();
}
