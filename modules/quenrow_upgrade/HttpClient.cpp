#include "HttpClient.h"
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace Quenrow
{

namespace
{
    // Deleters that call back into the loaded library.
    struct EasyHandleFree { void (*cleanup) (CURL*);  void operator() (CURL* h) const  { cleanup (h); } };
    struct UrlFree        { void (*cleanup) (CURLU*); void operator() (CURLU* u) const { cleanup (u); } };
    struct TextFree       { void (*release) (void*);  void operator() (char* t) const  { release (t); } };

    using EasyHandle = std::unique_ptr<CURL, EasyHandleFree>;
    using CurlText = std::unique_ptr<char, TextFree>;

    struct UrlParts
    {
        std::string scheme, host;
    };

    std::string lowerCase (const char* text)
    {
        std::string result (text);
        std::transform (result.begin(), result.end(), result.begin(),
                        [] (char c) { return (char) std::tolower ((unsigned char) c); });
        return result;
    }

    // Addresses come from the server (Location headers): parsed by curl, never trusted as text.
    std::optional<UrlParts> parseUrl (const CurlLibrary& curl, const std::string& url)
    {
        std::unique_ptr<CURLU, UrlFree> handle (curl.urlNew(), UrlFree { curl.urlCleanup });

        if (handle == nullptr || curl.urlSet (handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
            return {};

        char* scheme = nullptr;
        char* host = nullptr;
        const auto gotScheme = curl.urlGet (handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
        const auto gotHost = curl.urlGet (handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
        const CurlText schemeText (scheme, TextFree { curl.freeMemory }), hostText (host, TextFree { curl.freeMemory });

        if (! gotScheme || ! gotHost)
            return {};

        return UrlParts { lowerCase (scheme), lowerCase (host) };
    }

    // Literal loopback addresses only: a name could resolve anywhere.
    bool isLoopback (const std::string& host)
    {
        if (host == "[::1]")
            return true;

        in_addr address {};
        return inet_pton (AF_INET, host.c_str(), &address) == 1
            && (ntohl (address.s_addr) >> 24) == 127;
    }

    // https anywhere; plain http only on a loopback address, and only while no https hop came before.
    bool isAllowed (const UrlParts& parts, bool plainStillAllowed)
    {
        return parts.scheme == "https"
            || (parts.scheme == "http" && plainStillAllowed && isLoopback (parts.host));
    }

    // For failure notes: text from the server or its certificate may be any bytes.
    juce::String printable (std::string_view text)
    {
        std::string result;

        for (auto c : text.substr (0, 300))
            result += (c >= 0x20 && c < 0x7f) ? c : '?';

        return juce::String (result);
    }

    juce::uint32 now()
    {
        return juce::Time::getMillisecondCounter();
    }
}

//==============================================================================
// The state of one hop of one request, shared with curl's callbacks.
struct HttpClient::Transfer
{
    HttpClient& owner;
    const Limits& limits;
    juce::MemoryBlock& body;
    juce::int64 announcedLength = -1;
    bool bodyTooLong = false;

    // Called by curl on the requesting thread for every body chunk.
    static size_t write (char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*> (user);
        const auto bytes = size * count;

        if (t.body.getSize() + bytes > t.limits.maxBodyBytes)
        {
            t.bodyTooLong = true;
            return 0;   // curl ends the transfer with CURLE_WRITE_ERROR
        }

        t.body.append (data, bytes);
        return bytes;
    }

    // Called by curl on the requesting thread for every header line of every response.
    static size_t header (char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*> (user);
        const auto bytes = size * count;
        const std::string_view line (data, bytes);

        if (startsWithIgnoringCase (line, "HTTP/"))
        {
            t.announcedLength = -1;   // a new response begins
        }
        else if (startsWithIgnoringCase (line, "content-length:"))
        {
            const auto length = parseLength (line.substr (15));

            if (length < 0 || (juce::uint64) length > t.limits.maxBodyBytes)
            {
                t.bodyTooLong = true;
                return 0;   // refused before a byte of the body is read
            }

            t.announcedLength = length;
        }

        return bytes;
    }

    static bool startsWithIgnoringCase (std::string_view text, std::string_view prefix)
    {
        return text.size() >= prefix.size()
            && std::equal (prefix.begin(), prefix.end(), text.begin(),
                           [] (char a, char b) { return std::tolower ((unsigned char) a) == std::tolower ((unsigned char) b); });
    }

    // Decimal digits between optional blanks; -1 for anything else or more than 18 digits.
    static juce::int64 parseLength (std::string_view text)
    {
        const auto isBlank = [] (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };

        while (! text.empty() && isBlank (text.front()))  text.remove_prefix (1);
        while (! text.empty() && isBlank (text.back()))   text.remove_suffix (1);

        if (text.empty() || text.size() > 18)
            return -1;

        juce::int64 value = 0;

        for (auto c : text)
        {
            if (c < '0' || c > '9')
                return -1;

            value = value * 10 + (c - '0');
        }

        return value;
    }

    // Called by curl on the requesting thread, before it connects, for every address it tries.
    static curl_socket_t openSocket (void* user, curlsocktype purpose, curl_sockaddr* address)
    {
        auto& t = *static_cast<Transfer*> (user);

        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKET_BAD;

        return t.owner.connectWithin (address->family, address->socktype, address->protocol,
                                      &address->addr, address->addrlen, t.limits.tcpConnectMs);
    }

    // Called by curl on the requesting thread with the socket openSocket connected.
    static int socketOptions (void*, curl_socket_t, curlsocktype)
    {
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }

    // Called by curl on the requesting thread when it is done with a socket.
    static int closeSocket (void* user, curl_socket_t fd)
    {
        static_cast<Transfer*> (user)->owner.closeSocket (fd);
        return 0;
    }

    // Called by curl on the requesting thread, often while it waits: non-zero aborts the transfer.
    static int progress (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<Transfer*> (user)->owner.cancelled.load() ? 1 : 0;
    }
};

//==============================================================================
HttpClient::HttpClient (juce::String curlLibraryName)
    : curl (std::move (curlLibraryName)),
      wakeFd (eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

// The library itself is let go by its holder, after the last request has ended.
HttpClient::~HttpClient()
{
    if (wakeFd >= 0)
        ::close (wakeFd);
}

bool HttpClient::get (const juce::URL& url, const Limits& limits, juce::MemoryBlock& body)
{
    body.reset();
    lastFailure.clear();

    const auto ok = url.isLocalFile() ? readLocalFile (url, limits.maxBodyBytes, body)
                                      : fetch (url.toString (true).toStdString(), scaled (limits), body);

    if (! ok || cancelled.load())
    {
        body.reset();
        return cancelled.load() ? fail ("cancelled") : false;
    }

    return true;
}

void HttpClient::cancel()
{
    cancelled = true;

    // Wakes a connect in progress; a transfer on an open socket sees its end at once.
    if (wakeFd >= 0)
        eventfd_write (wakeFd, 1);

    const std::lock_guard<std::mutex> lock (socketLock);

    for (auto fd : openSockets)
        ::shutdown (fd, SHUT_RDWR);
}

juce::String HttpClient::getLastFailure() const
{
    return lastFailure;
}

void HttpClient::setCertificateAuthorities (const juce::File& pemFile)
{
    certificateAuthorities = pemFile;
}

void HttpClient::setTimeScale (double factor)
{
    timeScale = factor;
}

//==============================================================================
bool HttpClient::fetch (const std::string& firstUrl, const Limits& limits, juce::MemoryBlock& body)
{
    if (cancelled.load())
        return fail ("cancelled");

    if (wakeFd < 0)
        return fail ("no event descriptor for cancelling");

    // Loaded here, at the first request, so that a process that never fetches does not carry it.
    // curl_global_init counts its callers and, as Debian builds it (CURL_VERSION_THREADSAFE), is
    // safe from any thread.
    if (! curl.load())
        return fail ("libcurl could not be loaded");

    jassert ((curl.versionInfo (CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) != 0);

    // Declared before the handle: curl calls back into them while the handle is cleaned up.
    Transfer transfer { *this, limits, body };
    char errorText[CURL_ERROR_SIZE] = {};
    EasyHandle handle (curl.easyInit(), EasyHandleFree { curl.easyCleanup });

    if (handle == nullptr)
        return fail ("no curl handle");

    auto* h = handle.get();

    curl.easySetopt (h, CURLOPT_NOSIGNAL, 1L);
    curl.easySetopt (h, CURLOPT_ERRORBUFFER, errorText);
    curl.easySetopt (h, CURLOPT_HTTPGET, 1L);
    curl.easySetopt (h, CURLOPT_FOLLOWLOCATION, 0L);   // followed below, each hop checked
    curl.easySetopt (h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.easySetopt (h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easySetopt (h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.easySetopt (h, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t) limits.maxBodyBytes);
    curl.easySetopt (h, CURLOPT_LOW_SPEED_LIMIT, (long) limits.lowSpeedBytesPerSecond);
    curl.easySetopt (h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedBytesPerSecond > 0 ? (long) limits.lowSpeedSeconds : 0L);
    curl.easySetopt (h, CURLOPT_WRITEFUNCTION, Transfer::write);
    curl.easySetopt (h, CURLOPT_WRITEDATA, &transfer);
    curl.easySetopt (h, CURLOPT_HEADERFUNCTION, Transfer::header);
    curl.easySetopt (h, CURLOPT_HEADERDATA, &transfer);
    curl.easySetopt (h, CURLOPT_OPENSOCKETFUNCTION, Transfer::openSocket);
    curl.easySetopt (h, CURLOPT_OPENSOCKETDATA, &transfer);
    curl.easySetopt (h, CURLOPT_SOCKOPTFUNCTION, Transfer::socketOptions);
    curl.easySetopt (h, CURLOPT_CLOSESOCKETFUNCTION, Transfer::closeSocket);
    curl.easySetopt (h, CURLOPT_CLOSESOCKETDATA, &transfer);
    curl.easySetopt (h, CURLOPT_NOPROGRESS, 0L);
    curl.easySetopt (h, CURLOPT_XFERINFOFUNCTION, Transfer::progress);
    curl.easySetopt (h, CURLOPT_XFERINFODATA, &transfer);

    // The system store is Debian's CA directory (libcurl-gnutls is built with a CA path and no
    // bundle); a test's own authority replaces it rather than joining it.
    if (certificateAuthorities != juce::File())
    {
        curl.easySetopt (h, CURLOPT_CAINFO, certificateAuthorities.getFullPathName().toRawUTF8());
        curl.easySetopt (h, CURLOPT_CAPATH, nullptr);
    }

    const auto start = now();
    auto url = firstUrl;
    bool plainStillAllowed = true;

    for (int hop = 0;; ++hop)
    {
        const auto parts = parseUrl (curl, url);

        if (! parts.has_value() || ! isAllowed (*parts, plainStillAllowed))
            return fail ("address refused: " + printable (url));

        plainStillAllowed = parts->scheme == "http";

        const auto remainingMs = (int) limits.totalMs - (int) (now() - start);

        if (remainingMs <= 0)
            return fail ("deadline passed during redirects");

        body.reset();
        transfer.announcedLength = -1;
        errorText[0] = 0;

        curl.easySetopt (h, CURLOPT_URL, url.c_str());
        curl.easySetopt (h, CURLOPT_PROTOCOLS_STR, plainStillAllowed ? "http" : "https");
        curl.easySetopt (h, CURLOPT_TIMEOUT_MS, (long) remainingMs);
        curl.easySetopt (h, CURLOPT_CONNECTTIMEOUT_MS, (long) juce::jmin (limits.connectMs, remainingMs));

        const auto result = curl.easyPerform (h);

        if (transfer.bodyTooLong)
            return fail ("body longer than " + juce::String ((juce::int64) limits.maxBodyBytes) + " bytes");

        if (result != CURLE_OK)
            return fail (printable (curl.easyStrerror (result)) + ": " + printable (errorText));

        char* location = nullptr;

        if (curl.easyGetinfo (h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        {
            if (hop == maxRedirects)
                return fail ("more than " + juce::String (maxRedirects) + " redirects");

            url = location;
            continue;
        }

        if (transfer.announcedLength >= 0 && (juce::int64) body.getSize() != transfer.announcedLength)
            return fail ("body of " + juce::String ((juce::int64) body.getSize()) + " bytes, announced "
                         + juce::String (transfer.announcedLength));

        return true;
    }
}

bool HttpClient::readLocalFile (const juce::URL& url, size_t maxBytes, juce::MemoryBlock& body)
{
    juce::FileInputStream stream (url.getLocalFile());

    if (! stream.openedOk())
        return fail ("cannot open " + url.getLocalFile().getFullPathName());

    // One byte more than allowed tells a file that is too long.
    stream.readIntoMemoryBlock (body, (ssize_t) maxBytes + 1);

    if (body.getSize() > maxBytes)
        return fail ("file longer than " + juce::String ((juce::int64) maxBytes) + " bytes");

    return true;
}

HttpClient::Limits HttpClient::scaled (const Limits& limits) const
{
    auto scale = [this] (int ms) { return juce::jmax (1, juce::roundToInt (ms * timeScale)); };

    auto result = limits;
    result.tcpConnectMs = scale (limits.tcpConnectMs);
    result.connectMs = scale (limits.connectMs);
    result.totalMs = scale (limits.totalMs);
    result.lowSpeedSeconds = juce::jmax (1, juce::roundToInt (limits.lowSpeedSeconds * timeScale));
    return result;
}

// Runs on the requesting thread inside curl's open-socket callback: a non-blocking connect
// that gives up when the limit passes or cancel() is called.
int HttpClient::connectWithin (int family, int type, int protocol, const void* address, unsigned int length, int timeoutMs)
{
    const int fd = ::socket (family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);

    if (fd < 0)
        return CURL_SOCKET_BAD;

    {
        const std::lock_guard<std::mutex> lock (socketLock);
        openSockets.push_back (fd);
    }

    bool connected = ::connect (fd, static_cast<const sockaddr*> (address), (socklen_t) length) == 0;

    if (! connected && errno == EINPROGRESS)
    {
        const auto deadline = now() + (juce::uint32) timeoutMs;

        while (! cancelled.load())
        {
            const auto remaining = (int) (deadline - now());

            if (remaining <= 0)
                break;

            pollfd fds[] = { { fd, POLLOUT, 0 }, { wakeFd, POLLIN, 0 } };
            const auto ready = ::poll (fds, 2, remaining);

            if (ready < 0 && errno == EINTR)
                continue;

            if (ready > 0 && fds[0].revents != 0)
            {
                int error = 0;
                socklen_t size = sizeof (error);
                connected = ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }

            break;
        }
    }

    if (connected && ! cancelled.load())
    {
        // Small TLS records and a one-line request must not wait for Nagle's algorithm.
        const int noDelay = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof (noDelay));
        return fd;
    }

    closeSocket (fd);
    return CURL_SOCKET_BAD;
}

void HttpClient::closeSocket (int fd)
{
    {
        const std::lock_guard<std::mutex> lock (socketLock);
        openSockets.erase (std::remove (openSockets.begin(), openSockets.end(), fd), openSockets.end());
    }

    ::close (fd);
}

bool HttpClient::fail (const juce::String& why)
{
    lastFailure = why;
    return false;
}

} // namespace Quenrow
