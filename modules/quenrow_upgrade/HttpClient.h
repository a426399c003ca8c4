#pragma once

#include "SystemProxy.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace Quenrow
{

/**
    The one place where the application fetches a body from the firmware server: a plain GET
    over libcurl, the HTTP status left unexamined.

    libcurl does what it does well: it resolves the name on its own thread, connects with happy
    eyeballs (IPv4 starts 200 ms after an unanswered IPv6 attempt), follows at most 5 redirects,
    and keeps the time-outs. Only https is spoken, also after a redirect. Certificates are checked
    against the system's store unless setCertificateAuthorities() names another.

    Proxies: libcurl takes https_proxy, all_proxy and no_proxy from the environment itself. Where
    the system keeps its own proxy settings elsewhere (Windows), SystemProxy names the proxy for
    the address asked, and every hop of the request, redirects to other hosts included, goes
    through it: libcurl keeps one proxy per transfer and has no say per redirect, apart from
    no_proxy, which it checks for each host. The firmware server redirects only to hosts the
    same proxy reaches.

    What libcurl cannot bound, this class bounds: the TCP connection must be accepted within its
    own limit counted from the first address attempt (libcurl's connect time-out also covers the
    name lookup and the TLS handshake), the response headers and chunked trailers of all hops
    together may not exceed maxHeaderBytes, and the body may not exceed the caller's cap.
    A file URL is read from disk, bounded the same way.

    Every failed request except a cancelled one writes one line naming its real cause (and the
    system's proxy, when one was used) to the diagnostic sink, by default the system's diagnostic
    output: the user's message can only say "please check your internet connection", and a
    terminal is the one place where a missing CA store, a proxy or a name that does not resolve
    can be told apart.

    Any thread may cancel a request in progress; it ends within milliseconds, also while the
    name lookup hangs. The request runs on the calling thread, which it blocks.
*/
class HttpClient
{
public:
    struct Limits
    {
        int tcpConnectMs;             // from the first address attempt until a TCP connection is accepted
        int connectMs;                // name lookup, TCP connection and TLS handshake together, per hop
        int totalMs;                  // the whole request, redirects included
        int lowSpeedBytesPerSecond;   // 0: no low-speed abort
        int lowSpeedSeconds;          // how long the transfer may stay below that rate
        size_t maxBodyBytes;          // anything longer is refused
    };

    /** Receives one line per failed request. Called on the requesting thread. */
    using DiagnosticSink = std::function<void (const juce::String& line)>;

    /** One finished request, for a support trace. Nothing in it comes from a proxy's settings
        but the system's proxy's address as libcurl was given it. */
    struct Exchange
    {
        juce::String address;          // as asked, before any redirect
        int status = 0;                // the last response's HTTP status; 0 when none came (or a file)
        int redirects = 0;
        size_t bytes = 0;              // the body kept: 0 after a failure
        double milliseconds = 0;
        juce::String failure;          // why it failed; empty after a success
        juce::String systemProxy;      // the system's proxy used (Windows), empty for none
    };

    /** Called on the requesting thread once per get(), after it has finished. */
    using ExchangeObserver = std::function<void (const Exchange&)>;

    explicit HttpClient (DiagnosticSink diagnosticSink = writeToDiagnosticOutput);
    ~HttpClient();

    /** Blocking read of the whole body. True only for a complete body within the limits (it may be
        empty); false for no connection, a refused address or certificate, a time-out, a body or
        headers too long or cut short, an unreadable file, or after cancel(). The body is empty
        when false. */
    bool get (const juce::URL& url, const Limits& limits, juce::MemoryBlock& body);

    /** Ends a request in progress on another thread and refuses new ones. Any thread. */
    void cancel();

    /** Why the last get() failed, for the diagnostic line and tests; empty after a success. */
    juce::String getLastFailure() const;

    /** Between requests: who hears of every request (nullptr: nobody). */
    void setExchangeObserver (ExchangeObserver observer);

    /** Trusts this PEM file instead of the system's store; juce::File() goes back to the system's store. */
    void setCertificateAuthorities (const juce::File& pemFile);

    /** For tests: every time limit multiplied by this factor. */
    void setTimeScale (double factor);

    /** The default sink, one per system (native/DiagnosticOutput_*.cpp): standard error on Linux;
        on Windows the debugger output and, for a program started from a console, that console.
        Any thread. */
    static void writeToDiagnosticOutput (const juce::String& line);

    static constexpr int maxRedirects = 5;

    /** Status lines, headers and trailers of every hop together: far above what a server or CDN
        sends, far below the memory libcurl would otherwise let trailers take. */
    static constexpr size_t maxHeaderBytes = 32 * 1024;

    /** How long a request waits for the system to detect its proxy or run its proxy script
        before it goes on without (the proxy set by hand, or none). */
    static constexpr int proxyLookupMs = 3000;

private:
    struct Transfer;

    bool fetch (const std::string& url, const Limits& limits, juce::MemoryBlock& body);
    bool getWithDiagnostics (const juce::URL& url, const Limits& limits, juce::MemoryBlock& body);
    bool readLocalFile (const juce::URL& url, size_t maxBytes, juce::MemoryBlock& body);
    Limits scaled (const Limits& limits) const;
    int scaledMs (int ms) const;
    juce::String describeUnusableStore (void* easyHandle) const;
    bool fail (const juce::String& why);

    const DiagnosticSink diagnostics;
    ExchangeObserver exchangeObserver;
    int lastStatus = 0, lastRedirects = 0;   // of the last hop of the last fetch
    std::atomic<bool> cancelled { false };
    std::mutex activeLock;
    void* activeMulti = nullptr;      // the request's multi handle while one runs, for cancel()
    juce::File certificateAuthorities;
    double timeScale = 1.0;
    juce::String lastFailure;
    SystemProxy systemProxy;
    juce::String systemProxyUsed;    // by the last request, for its diagnostic line

    JUCE_DECLARE_NON_COPYABLE (HttpClient)
};

} // namespace Quenrow
