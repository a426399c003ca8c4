#include "HttpClient.h"
#include <curl/curl.h>
#include <cmath>
#include <memory>
#include <string_view>

namespace Quenrow
{

namespace
{
    struct EasyCleanup  { void operator() (CURL* h) const   { curl_easy_cleanup (h); } };
    struct MultiCleanup { void operator() (CURLM* m) const  { curl_multi_cleanup (m); } };

    // Text from the server, its certificate or the network may be any bytes.
    juce::String printable (std::string_view text)
    {
        std::string result;

        for (auto c : text.substr (0, 300))
            result += (c >= 0x20 && c < 0x7f) ? c : '?';

        return juce::String (result);
    }

    double now()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    // GnuTLS reports a store without any authority as an unverified peer (or, for an unreadable
    // store, a bad CA file); a failed verification call as a connect error.
    bool isCertificateFailure (CURLcode result)
    {
        return result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE
            || result == CURLE_SSL_CONNECT_ERROR;
    }

    constexpr const char* certificateMarker = "-----BEGIN CERTIFICATE-----";

    bool fileHoldsCertificate (const juce::File& file)
    {
        // A whole system bundle is a few hundred KB; a certificate shows within its first bytes.
        juce::FileInputStream stream (file);

        if (! stream.openedOk())
            return false;

        juce::MemoryBlock head;
        stream.readIntoMemoryBlock (head, 64 * 1024);
        return head.toString().contains (certificateMarker);
    }

    // What the TLS library would load: a bundle file, or every file of a folder (Debian's
    // /etc/ssl/certs holds one bundle and a link per authority).
    bool storeHoldsCertificate (const juce::File& store)
    {
        if (! store.isDirectory())
            return fileHoldsCertificate (store);

        int looked = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (store, false, "*", juce::File::findFiles))
        {
            if (fileHoldsCertificate (entry.getFile()))
                return true;

            if (++looked == 2000)
                break;
        }

        return false;
    }
}

//==============================================================================
// One request's state, shared with libcurl's callbacks, which all run on the requesting thread
// inside curl_multi_perform.
struct HttpClient::Transfer
{
    HttpClient& owner;
    const Limits& limits;
    CURL* easy;
    juce::MemoryBlock& body;
    size_t headerBytes = 0;
    bool bodyTooLong = false;
    bool headersTooLong = false;

    // The TCP limit. libcurl counts the connections it has made (CURLINFO_NUM_CONNECTS, raised the
    // moment happy eyeballs has a winner, before TLS) and asks the socket-option callback before
    // every address attempt, so the time from a hop's first attempt to its connection is known
    // without blocking any attempt.
    long connectionsSeen = 0;
    bool connecting = false;
    double connectingSince = 0;

    void noteConnections()
    {
        long made = 0;

        if (curl_easy_getinfo (easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made != connectionsSeen)
        {
            connectionsSeen = made;
            connecting = false;
        }
    }

    /** Milliseconds left for the TCP connection in progress; a large value when none is in progress. */
    double tcpTimeLeftMs() const
    {
        return connecting ? limits.tcpConnectMs - (now() - connectingSince) : 1.0e9;
    }

    // Called by curl for every body chunk.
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

    // Called by curl for every status line, header line and chunked trailer line of every hop.
    static size_t header (char*, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*> (user);
        const auto bytes = size * count;
        t.headerBytes += bytes;

        if (t.headerBytes > maxHeaderBytes)
        {
            t.headersTooLong = true;
            return 0;
        }

        return bytes;
    }

    // Called by curl after creating the socket for an address attempt, before it connects.
    static int socketOptions (void* user, curl_socket_t, curlsocktype)
    {
        auto& t = *static_cast<Transfer*> (user);
        t.noteConnections();

        if (! t.connecting)
        {
            t.connecting = true;
            t.connectingSince = now();
        }

        return t.owner.cancelled.load() ? CURL_SOCKOPT_ERROR : CURL_SOCKOPT_OK;
    }
};

//==============================================================================
HttpClient::HttpClient (DiagnosticSink diagnosticSink)
    : diagnostics (std::move (diagnosticSink))
{
    // Counted by libcurl; thread-safe in Debian's build (CURL_VERSION_THREADSAFE) and on Windows.
    curl_global_init (CURL_GLOBAL_DEFAULT);
}

// libcurl stays linked for the life of the process: a name lookup left running after a cancel
// (CURLOPT_QUICK_EXIT) still returns into its code.
HttpClient::~HttpClient()
{
    curl_global_cleanup();
}

bool HttpClient::get (const juce::URL& url, const Limits& limits, juce::MemoryBlock& body)
{
    if (exchangeObserver == nullptr)
        return getWithDiagnostics (url, limits, body);

    const auto started = now();
    const auto ok = getWithDiagnostics (url, limits, body);

    Exchange exchange;
    exchange.address = url.toString (true);
    exchange.status = lastStatus;
    exchange.redirects = lastRedirects;
    exchange.bytes = body.getSize();
    exchange.milliseconds = now() - started;
    exchange.failure = ok ? juce::String() : lastFailure;
    exchange.systemProxy = systemProxyUsed;
    exchangeObserver (exchange);
    return ok;
}

bool HttpClient::getWithDiagnostics (const juce::URL& url, const Limits& limits, juce::MemoryBlock& body)
{
    body.reset();
    lastStatus = 0;
    lastRedirects = 0;
    lastFailure.clear();
    systemProxyUsed.clear();

    const auto address = url.toString (true);
    const auto ok = url.isLocalFile() ? readLocalFile (url, limits.maxBodyBytes, body)
                                      : fetch (address.toStdString(), scaled (limits), body);

    if (ok && ! cancelled.load())
        return true;

    body.reset();

    if (cancelled.load())
        return fail ("cancelled");

    if (diagnostics != nullptr)
        diagnostics ("Could not fetch " + printable (address.toStdString())
                     + (systemProxyUsed.isNotEmpty() ? " through the system's proxy " + systemProxyUsed : juce::String())
                     + ": " + lastFailure);

    return false;
}

void HttpClient::cancel()
{
    const std::lock_guard<std::mutex> lock (activeLock);
    cancelled = true;

    if (activeMulti != nullptr)
        curl_multi_wakeup (activeMulti);
}

juce::String HttpClient::getLastFailure() const
{
    return lastFailure;
}

void HttpClient::setExchangeObserver (ExchangeObserver observer)
{
    exchangeObserver = std::move (observer);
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
bool HttpClient::fetch (const std::string& url, const Limits& limits, juce::MemoryBlock& body)
{
    if (cancelled.load())
        return fail ("cancelled");

    const auto proxy = systemProxy.proxyFor (juce::String (url), scaledMs (proxyLookupMs), [this] { return cancelled.load(); });

    if (cancelled.load())
        return fail ("cancelled");

    const std::unique_ptr<CURLM, MultiCleanup> multi (curl_multi_init());
    const std::unique_ptr<CURL, EasyCleanup> handle (curl_easy_init());

    if (multi == nullptr || handle == nullptr)
        return fail ("no curl handle");

    auto* h = handle.get();
    Transfer transfer { *this, limits, h, body };
    char errorText[CURL_ERROR_SIZE] = {};

    // Every option counts: a libcurl older than 7.87 lacks some (quick exit, https-only by name)
    // and must not fetch without them.
    bool taken = true;

    taken &= curl_easy_setopt (h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_HTTPGET, 1L) == CURLE_OK;

    // A lookup still running when the transfer ends is left to finish on its own instead of
    // being waited for: a hung resolver must not outlive the deadline or a cancel.
    taken &= curl_easy_setopt (h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;

    taken &= curl_easy_setopt (h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_MAXREDIRS, (long) maxRedirects) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;

    // Schannel checks revocation and by default fails when the authority's revocation server
    // cannot be reached (firewalls, captive portals); a revoked certificate still fails.
    // GnuTLS ignores the option.
    taken &= curl_easy_setopt (h, CURLOPT_SSL_OPTIONS, (long) CURLSSLOPT_REVOKE_BEST_EFFORT) == CURLE_OK;

    taken &= curl_easy_setopt (h, CURLOPT_CONNECTTIMEOUT_MS, (long) limits.connectMs) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_TIMEOUT_MS, (long) limits.totalMs) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_LOW_SPEED_LIMIT, (long) limits.lowSpeedBytesPerSecond) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedBytesPerSecond > 0 ? (long) limits.lowSpeedSeconds : 0L) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t) limits.maxBodyBytes) == CURLE_OK;

    taken &= curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, Transfer::write) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_HEADERFUNCTION, Transfer::header) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_SOCKOPTFUNCTION, Transfer::socketOptions) == CURLE_OK;
    taken &= curl_easy_setopt (h, CURLOPT_SOCKOPTDATA, &transfer) == CURLE_OK;

    // A given authority replaces the system's store rather than joining it. A TLS library without
    // a CA folder (Schannel) refuses CURLOPT_CAPATH: then there is no folder to leave out.
    if (certificateAuthorities != juce::File())
    {
        taken &= curl_easy_setopt (h, CURLOPT_CAINFO, certificateAuthorities.getFullPathName().toRawUTF8()) == CURLE_OK;
        curl_easy_setopt (h, CURLOPT_CAPATH, static_cast<char*> (nullptr));
    }

    if (proxy.isNotEmpty())
    {
        systemProxyUsed = printable (proxy.toStdString());
        taken &= curl_easy_setopt (h, CURLOPT_PROXY, proxy.toRawUTF8()) == CURLE_OK;

        // A company proxy often asks who is there. With Windows' own security package (SSPI)
        // and an empty name, libcurl answers Negotiate or NTLM as the logged-on user, as WinINet
        // does; a proxy that asks nothing never sees it. A libcurl built without both refuses
        // the option, and the proxy is used all the same.
        curl_easy_setopt (h, CURLOPT_PROXYAUTH, (long) (CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        curl_easy_setopt (h, CURLOPT_PROXYUSERPWD, ":");
    }

    if (! taken)
        return fail ("this libcurl lacks an option the client needs (7.87 or later is)");

    if (curl_multi_add_handle (multi.get(), h) != CURLM_OK)
        return fail ("the transfer could not be started");

    {
        const std::lock_guard<std::mutex> lock (activeLock);
        activeMulti = multi.get();
    }

    CURLcode result = CURLE_OK;
    juce::String stopped;

    for (;;)
    {
        int running = 0;
        const auto step = curl_multi_perform (multi.get(), &running);
        transfer.noteConnections();

        if (step != CURLM_OK)
        {
            stopped = printable (curl_multi_strerror (step));
            break;
        }

        if (running == 0)
        {
            int queued = 0;

            while (auto* message = curl_multi_info_read (multi.get(), &queued))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;

            break;
        }

        if (cancelled.load())
        {
            stopped = "cancelled";
            break;
        }

        const auto tcpLeft = transfer.tcpTimeLeftMs();

        if (tcpLeft <= 0)
        {
            stopped = "no TCP connection accepted within " + juce::String (limits.tcpConnectMs) + " ms";
            break;
        }

        // libcurl shortens the wait to its own next time-out; cancel() ends it at once.
        curl_multi_poll (multi.get(), nullptr, 0, (int) juce::jlimit (1.0, 1000.0, std::ceil (tcpLeft)), nullptr);
    }

    {
        const std::lock_guard<std::mutex> lock (activeLock);
        activeMulti = nullptr;
    }

    long status = 0, redirects = 0;

    if (curl_easy_getinfo (h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        lastStatus = (int) status;

    if (curl_easy_getinfo (h, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK)
        lastRedirects = (int) redirects;

    // Removing the handle ends the transfer; a lookup in progress is detached (quick exit).
    curl_multi_remove_handle (multi.get(), h);

    if (stopped.isNotEmpty())
        return fail (stopped);

    if (transfer.bodyTooLong)
        return fail ("body longer than " + juce::String ((juce::int64) limits.maxBodyBytes) + " bytes");

    if (transfer.headersTooLong)
        return fail ("response headers and trailers longer than " + juce::String ((juce::int64) maxHeaderBytes) + " bytes");

    if (result == CURLE_OK)
        return true;

    auto why = printable (curl_easy_strerror (result));

    if (errorText[0] != 0)
        why << ": " << printable (errorText);

    if (isCertificateFailure (result))
    {
        const auto store = describeUnusableStore (h);

        if (store.isNotEmpty())
            why = store + " (" + why + ")";
    }

    return fail (why);
}

// After a failed certificate check: names the store when it holds no certificate at all, which
// is what a missing ca-certificates package looks like; empty when the store looks usable.
juce::String HttpClient::describeUnusableStore (void* easyHandle) const
{
    auto store = certificateAuthorities;

    if (store == juce::File())
    {
        // The library's built-in defaults; neither is set where the system's own store is used (Schannel).
        char* path = nullptr;

        if (curl_easy_getinfo (easyHandle, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr && *path != 0)
            store = juce::File (juce::String::fromUTF8 (path));
        else if (curl_easy_getinfo (easyHandle, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr && *path != 0)
            store = juce::File (juce::String::fromUTF8 (path));
    }

    if (store == juce::File() || storeHoldsCertificate (store))
        return {};

    return "no usable certificate authorities in " + store.getFullPathName()
         + " (on Debian the ca-certificates package provides them)";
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

int HttpClient::scaledMs (int ms) const
{
    return juce::jmax (1, juce::roundToInt (ms * timeScale));
}

HttpClient::Limits HttpClient::scaled (const Limits& limits) const
{
    auto result = limits;
    result.tcpConnectMs = scaledMs (limits.tcpConnectMs);
    result.connectMs = scaledMs (limits.connectMs);
    result.totalMs = scaledMs (limits.totalMs);
    result.lowSpeedSeconds = juce::jmax (1, juce::roundToInt (limits.lowSpeedSeconds * timeScale));
    return result;
}

bool HttpClient::fail (const juce::String& why)
{
    lastFailure = why;
    return false;
}

} // namespace Quenrow
