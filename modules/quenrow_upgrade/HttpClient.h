#pragma once

#include "CurlLibrary.h"
#include <juce_core/juce_core.h>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Quenrow
{

/**
    The one place where the application fetches a body from the firmware server: a plain GET
    over libcurl's easy interface, one handle per request, the HTTP status left unexamined.

    Every request is bounded: the TCP connection must be accepted within its own limit (the TLS
    handshake has a separate, longer one), the whole request including redirects has a deadline,
    a transfer slower than the low-speed floor is dropped, and a body larger than the caller's
    largest legal body is refused, before reading when the server announces its length. Only
    https is spoken, and redirects (at most 5) only go to https; plain http is accepted for
    loopback addresses alone, and never after https. Certificates are checked against the
    system's store. A file URL is read from disk, bounded the same way. Proxies come from the
    usual environment variables.

    libcurl is loaded at the first request, not before: a process that never fetches does not
    pay for its TLS chain. A library that cannot be loaded fails the request like an
    unreachable server.

    Any thread may cancel a request in progress; the request returns at once.
*/
class HttpClient
{
public:
    struct Limits
    {
        int tcpConnectMs;             // until the server accepts the TCP connection
        int connectMs;                // TCP connection and TLS handshake together
        int totalMs;                  // the whole request, redirects included
        int lowSpeedBytesPerSecond;   // 0: no low-speed abort
        int lowSpeedSeconds;          // how long the transfer may stay below that rate
        size_t maxBodyBytes;          // anything longer is refused
    };

    /** The library name is for tests that need libcurl to be missing. */
    explicit HttpClient (juce::String curlLibraryName = CurlLibrary::defaultLibraryName);
    ~HttpClient();

    /** Blocking read of the whole body. True only for a complete body within the limits (it may be
        empty); false for no connection, a refused address or certificate, a time-out, a body too
        long or cut short, an unreadable file, or after cancel(). The body is empty when false. */
    bool get (const juce::URL& url, const Limits& limits, juce::MemoryBlock& body);

    /** Ends a request in progress on another thread and refuses new ones. Any thread. */
    void cancel();

    /** Why the last get() failed, for logs and tests; empty after a success. */
    juce::String getLastFailure() const;

    /** For tests against a loopback server: trust this PEM file instead of the system's store. */
    void setCertificateAuthorities (const juce::File& pemFile);

    /** For tests: every time limit multiplied by this factor. */
    void setTimeScale (double factor);

    static constexpr int maxRedirects = 5;

private:
    struct Transfer;

    bool fetch (const std::string& url, const Limits& limits, juce::MemoryBlock& body);
    bool readLocalFile (const juce::URL& url, size_t maxBytes, juce::MemoryBlock& body);
    Limits scaled (const Limits& limits) const;
    int connectWithin (int family, int type, int protocol, const void* address, unsigned int length, int timeoutMs);
    void closeSocket (int fd);
    bool fail (const juce::String& why);

    CurlLibrary curl;
    const int wakeFd;
    std::atomic<bool> cancelled { false };
    std::mutex socketLock;
    std::vector<int> openSockets;
    juce::File certificateAuthorities;
    double timeScale = 1.0;
    juce::String lastFailure;

    JUCE_DECLARE_NON_COPYABLE (HttpClient)
};

} // namespace Quenrow
