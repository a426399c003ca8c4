// The network client on the real Linux stack: certificate refusals by GnuTLS, a server that never
// accepts, a resolver that hangs, IPv6 that does not answer, the system's CA store emptied, and
// libcurl missing. Namespaces need root (CAP_SYS_ADMIN); without it those tests are skipped.
#include "../HttpsDownload.h"
#include "TestResolver.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/ipv6.h>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using Quenrow::HttpClient;
using QuenrowSim::FirmwareServer;
using namespace HttpsDownloadCases;
namespace TestResolver = QuenrowTest::TestResolver;

namespace
{
    double millisecondsNow()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    juce::String lastError (const char* what)
    {
        return juce::String (what) + ": " + juce::String (std::strerror (errno));
    }

    /** A port that never accepts: its accept queue is full and nobody accepts, so the kernel drops
        every further SYN and a client's connect stays pending, as with a black-holed address. */
    class FullBacklogListener
    {
    public:
        /** On an IPv4 or IPv6 address; port 0 picks a free one. */
        explicit FullBacklogListener (const char* address = "127.0.0.1", int portToUse = 0)
        {
            sockaddr_storage storage {};
            socklen_t size = 0;
            const auto family = std::strchr (address, ':') != nullptr ? AF_INET6 : AF_INET;

            if (family == AF_INET6)
            {
                auto& a = reinterpret_cast<sockaddr_in6&> (storage);
                a.sin6_family = AF_INET6;
                a.sin6_port = htons ((uint16_t) portToUse);
                inet_pton (AF_INET6, address, &a.sin6_addr);
                size = sizeof (a);
            }
            else
            {
                auto& a = reinterpret_cast<sockaddr_in&> (storage);
                a.sin_family = AF_INET;
                a.sin_port = htons ((uint16_t) portToUse);
                inet_pton (AF_INET, address, &a.sin_addr);
                size = sizeof (a);
            }

            auto* socketAddress = reinterpret_cast<sockaddr*> (&storage);
            listener = ::socket (family, SOCK_STREAM | SOCK_CLOEXEC, 0);

            if (::bind (listener, socketAddress, size) != 0
                || ::listen (listener, 0) != 0
                || ::getsockname (listener, socketAddress, &size) != 0)
                return;

            port = ntohs (family == AF_INET6 ? reinterpret_cast<sockaddr_in6&> (storage).sin6_port
                                             : reinterpret_cast<sockaddr_in&> (storage).sin_port);

            // Queue fillers until one stays pending: from then on the queue is full.
            for (int i = 0; i < 8; ++i)
            {
                const int filler = ::socket (family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                fillers.push_back (filler);
                ::connect (filler, socketAddress, size);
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

        /** True while a connection to this IPv4 port, other than the fillers, waits for its SYN to be answered. */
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

    //==============================================================================
    // Namespaces entered by the calling thread alone; sockets, threads and processes it makes
    // afterwards live in them, the rest of the test binary does not.

    /** A network namespace with only its loopback interface, up, carrying these IPv6 addresses too. */
    juce::String enterNetworkNamespace (std::initializer_list<const char*> extraIPv6Addresses)
    {
        if (::unshare (CLONE_NEWNET) != 0)
            return lastError ("unshare (CLONE_NEWNET), which needs root (CAP_SYS_ADMIN)");

        const int fd = ::socket (AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq flags {};
        std::strcpy (flags.ifr_name, "lo");

        if (fd < 0 || ::ioctl (fd, SIOCGIFFLAGS, &flags) != 0)
            return lastError ("reading the loopback interface's flags");

        flags.ifr_flags = (short) (flags.ifr_flags | IFF_UP);

        if (::ioctl (fd, SIOCSIFFLAGS, &flags) != 0)
            return lastError ("bringing the loopback interface up");

        for (const auto* text : extraIPv6Addresses)
        {
            in6_ifreq address {};
            inet_pton (AF_INET6, text, &address.ifr6_addr);
            address.ifr6_prefixlen = 128;
            address.ifr6_ifindex = (int) if_nametoindex ("lo");

            if (::ioctl (fd, SIOCSIFADDR, &address) != 0)
                return lastError ("adding an IPv6 address to the loopback interface");
        }

        ::close (fd);
        return {};
    }

    /** A mount namespace of the calling thread whose mounts do not reach the rest of the system. */
    juce::String enterMountNamespace()
    {
        if (::unshare (CLONE_NEWNS) != 0)
            return lastError ("unshare (CLONE_NEWNS), which needs root (CAP_SYS_ADMIN)");

        if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return lastError ("making the mounts private");

        return {};
    }

    /** SYNs the calling thread's network namespace dropped at full accept queues so far. */
    long listenDrops()
    {
        std::ifstream netstat ("/proc/thread-self/net/netstat");
        std::string names, values;

        while (std::getline (netstat, names) && std::getline (netstat, values))
        {
            if (names.rfind ("TcpExt:", 0) != 0)
                continue;

            std::istringstream n (names), v (values);

            for (std::string name, value; n >> name && v >> value;)
                if (name == "ListenDrops")
                    return std::stol (value);
        }

        return -1;
    }

    /** The file the dynamic loader mapped for a library of this process whose path contains the text. */
    std::string loadedLibrary (const char* nameContains)
    {
        std::pair<const char*, std::string> search { nameContains, {} };

        dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data)
        {
            auto& s = *static_cast<std::pair<const char*, std::string>*> (data);

            if (info->dlpi_name != nullptr && std::strstr (info->dlpi_name, s.first) != nullptr)
            {
                s.second = info->dlpi_name;
                return 1;
            }

            return 0;
        }, &search);

        char resolved[PATH_MAX];
        return ! search.second.empty() && ::realpath (search.second.c_str(), resolved) != nullptr ? std::string (resolved) : std::string();
    }
}

//==============================================================================
TEST_F (HttpsDownload, CertificateRefusalsEndWithTheDownloadMessage)
{
    expectEach ({
        { "certificate of another CA",     [this] { ASSERT_TRUE (startWith ("stranger")); },     Fetch::list, listFailed, "SSL peer certificate" },
        { "certificate for another host",  [this] { ASSERT_TRUE (startWith ("other-host")); },   Fetch::file, fileFailed, "does not match" },
        { "empty CA store",                [this] { client.setCertificateAuthorities (certificates->file ("empty-store.pem")); },
                                                                               Fetch::list, listFailed, "no usable certificate authorities in" },
    });
}

TEST_F (HttpsDownload, AnEmptySystemStoreIsNamedWhereTheUserCanSeeIt)
{
    // The system's store holds authorities, just not the test's: a refusal, with the store not blamed.
    juce::StringArray lines;
    HttpClient systemStore { [&] (const juce::String& line) { lines.add (line); } };
    EXPECT_EQ (fetch (Fetch::list, server.getBaseURL(), systemStore), listFailed);
    ASSERT_EQ (lines.size(), 1);
    EXPECT_FALSE (lines[0].contains ("no usable certificate authorities")) << lines[0];

    // As on a system without ca-certificates: the folder libcurl reads is empty.
    juce::String skipped, message;
    lines.clear();

    std::thread withoutCertificates ([&]
    {
        skipped = enterMountNamespace();

        if (skipped.isEmpty() && ::mount ("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "size=64k") != 0)
            skipped = lastError ("mounting an empty folder on /etc/ssl/certs");

        if (skipped.isEmpty())
            message = fetch (Fetch::list, server.getBaseURL(), systemStore);
    });

    withoutCertificates.join();

    if (skipped.isNotEmpty())
        GTEST_SKIP() << skipped;

    EXPECT_EQ (message, listFailed);
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].contains ("no usable certificate authorities in /etc/ssl/certs")) << lines[0];
}

TEST_F (HttpsDownload, AServerThatNeverAcceptsIsGivenUpByTheList)
{
    FullBacklogListener listener;
    ASSERT_TRUE (listener.isFull());

    EXPECT_EQ (fetch (Fetch::list, listener.getBaseURL()), listFailed);
    EXPECT_EQ (client.getLastFailure(), "no TCP connection accepted within 500 ms");
}

TEST_F (HttpsDownload, CancelEndsTheRequestDuringConnect)
{
    FullBacklogListener listener;
    ASSERT_TRUE (listener.isFull());

    // The file request: its 10 s TCP limit is far longer than this test may run.
    const auto fetched = fetchFileAndCancel (listener.getBaseURL(), [&] { return listener.hasWaitingClient(); });

    EXPECT_TRUE (fetched.wasUnderWay) << "no connection attempt was seen";
    EXPECT_FALSE (fetched.returnedBeforeCancel);
    EXPECT_EQ (fetched.message, fileFailed);
    EXPECT_EQ (fetched.lastFailure, "cancelled");
}

TEST_F (HttpsDownload, AStalledNameLookupEndsAtTheDeadlineAndAtACancel)
{
    const auto stalledServer = "https://fw" + juce::String (TestResolver::stallingDomain) + "/";

    // The list's limits at a quarter: 1 s for lookup, connection and handshake, 1.5 s in all;
    // the lookup itself would hang for 3 s.
    client.setTimeScale (0.25);
    const auto started = millisecondsNow();
    EXPECT_EQ (fetch (Fetch::list, stalledServer), listFailed);
    const auto ended = millisecondsNow() - started;

    EXPECT_LT (ended, 0.25 * Quenrow::FirmwareList::requestLimits.totalMs) << "waited for the lookup";
    EXPECT_TRUE (client.getLastFailure().contains ("Resolving timed out")) << client.getLastFailure();
    RecordProperty ("stalled_lookup_ended_ms", juce::String (ended, 1).toStdString());

    // The file's own limits are far longer; a cancel from another thread ends it.
    const auto stalledBefore = TestResolver::getNumStalledLookups();
    const auto fetched = fetchFileAndCancel (stalledServer, [&] { return TestResolver::getNumStalledLookups() > stalledBefore; });

    ASSERT_TRUE (fetched.wasUnderWay) << "the lookup never began";
    EXPECT_EQ (fetched.message, fileFailed);
    EXPECT_EQ (fetched.lastFailure, "cancelled");
    EXPECT_LT (fetched.returnMs, TestResolver::stallMs / 3) << "waited for the lookup";
    RecordProperty ("cancel_during_lookup_ms", juce::String (fetched.returnMs, 1).toStdString());
}

TEST_F (HttpsDownload, UnansweredIPv6AddressesAheadOfIPv4DoNotStopTheDownload)
{
    juce::String skipped, listMessage, fileMessage, failure;
    long dropsBefore = 0, dropsAfter = 0;

    // Everything of this case lives in a network namespace of its own, where the two IPv6
    // addresses the name resolves to first are on the loopback interface but never accept.
    std::thread inNamespace ([&]
    {
        skipped = enterNetworkNamespace ({ TestResolver::dualStackAddresses[0], TestResolver::dualStackAddresses[1] });

        if (skipped.isNotEmpty())
            return;

        FirmwareServer dualStackServer (published);

        if (! dualStackServer.startHttps (certificates->file ("dual-stack.pem"), certificates->file ("dual-stack-key.pem")))
        {
            failure = "the server did not start";
            return;
        }

        FullBacklogListener first (TestResolver::dualStackAddresses[0], dualStackServer.getPort());
        FullBacklogListener second (TestResolver::dualStackAddresses[1], dualStackServer.getPort());

        if (! first.isFull() || ! second.isFull())
        {
            failure = "the IPv6 listeners did not fill up";
            return;
        }

        HttpClient dualStackClient { [] (const juce::String&) {} };
        dualStackClient.setCertificateAuthorities (certificates->file ("ca.pem"));
        const auto baseURL = "https://fw" + juce::String (TestResolver::dualStackDomain) + ":" + juce::String (dualStackServer.getPort()) + "/";

        dropsBefore = listenDrops();
        listMessage = fetch (Fetch::list, baseURL, dualStackClient);
        fileMessage = fetch (Fetch::file, baseURL, dualStackClient);
        dropsAfter = listenDrops();
        failure = dualStackClient.getLastFailure();
    });

    inNamespace.join();

    if (skipped.isNotEmpty())
        GTEST_SKIP() << skipped;

    EXPECT_EQ (listMessage, juce::String()) << failure;
    EXPECT_EQ (fileMessage, juce::String()) << failure;
    EXPECT_GT (dropsAfter, dropsBefore) << "IPv6 was never tried";
}

//==============================================================================
TEST (MissingCurlLibrary, TheProductDoesNotStartAndTheLoaderNamesTheLibrary)
{
    const auto library = loadedLibrary ("libcurl");
    ASSERT_FALSE (library.empty());
    ASSERT_TRUE (juce::File (QUENROW_PRODUCT_PATH).existsAsFile()) << QUENROW_PRODUCT_PATH;

    // The product binary, started with libcurl's file made empty in a mount namespace of its own.
    int output[2];
    ASSERT_EQ (::pipe2 (output, O_CLOEXEC), 0);
    const auto child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit (90);

        if (::mount ("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit (91);

        ::dup2 (output[1], STDOUT_FILENO);
        ::dup2 (output[1], STDERR_FILENO);
        ::unsetenv ("DISPLAY");   // were it to start after all, it would not open a window here
        ::execl (QUENROW_PRODUCT_PATH, QUENROW_PRODUCT_PATH, static_cast<char*> (nullptr));
        ::_exit (92);
    }

    ::close (output[1]);
    std::string printed;
    char buffer[4096];

    for (ssize_t got; (got = ::read (output[0], buffer, sizeof (buffer))) > 0;)
        printed.append (buffer, (size_t) got);

    ::close (output[0]);
    int status = 0;
    ::waitpid (child, &status, 0);

    if (WIFEXITED (status) && WEXITSTATUS (status) == 90)
        GTEST_SKIP() << "a private mount namespace needs root (CAP_SYS_ADMIN)";

    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 127) << printed;
    EXPECT_NE (printed.find ("error while loading shared libraries: "), std::string::npos) << printed;
    EXPECT_NE (printed.find ("libcurl-gnutls.so.4"), std::string::npos) << printed;
}
