#pragma once

#include "FirmwareCatalogue.h"
#include <functional>
#include <memory>

namespace httplib { class Server; }

namespace QuenrowSim
{

/**
    A firmware server on 127.0.0.1, on an ephemeral or a given port, speaking HTTPS. start() makes
    a throw-away certificate authority of its own (once per server) and serves a certificate it
    issued for 127.0.0.1; a client trusts getCertificateAuthority() explicitly. startHttps()
    serves a certificate the caller made, and startPlainHttp() plain HTTP, which the application
    refuses (tests show that it does). Answers "/?deviceid=N" with the catalogue's list for model
    N and "/<path>" with the catalogue's file at that path; anything else gets a 404 page.

    Faults: stop() makes every connection refused; setListFault / setFileFault give an empty
    body, a stall (no reply until releaseStalledRequests() or stop()), a 404 error page, or,
    for the list, digests that match no file; and on the wire: a body cut off half-way, a
    Content-Length of a terabyte, a body that never ends, the real body trickled a byte at a
    time, or the real body as one chunk followed by chunked trailer lines that never end.
    setRedirects sends every request through that many redirects first, to this server or to
    another base URL (setRedirectBase). setHandshakeDelay holds every TLS handshake.

    @code
    FirmwareCatalogue catalogue;
    for (auto* version : { "2.7", "3.0-beta", "3.0" })
        catalogue.publish (ContainerBuilder (16, version).withCodePages (4, 20));

    FirmwareServer server (catalogue);
    server.start();
    settings.firmwareServerURL = server.getBaseURL();   // "https://127.0.0.1:<port>/"
    settings.firmwareServerAuthorities = server.getCertificateAuthority();
    @endcode
*/
class FirmwareServer
{
public:
    enum class Fault { none, emptyBody, stalled, errorPage, wrongDigest,
                       truncatedBody, hugeContentLength, endlessBody, trickledBody, endlessTrailers };

    explicit FirmwareServer (FirmwareCatalogue catalogue = {});

    /** Stops the server, releasing stalled requests first. */
    ~FirmwareServer();

    /** Binds 127.0.0.1 on the port (0: a free one) and serves HTTPS with a certificate of its own
        on a thread of its own; false if it cannot make the certificate or bind. */
    bool start (int port = 0);

    /** As start(), but with the server certificate (followed by any intermediates) and its private
        key given as PEM files; false if they cannot be loaded or the port bound. */
    bool startHttps (const juce::File& certificateChainPem, const juce::File& privateKeyPem, int port = 0);

    /** As start(), but plain HTTP. */
    bool startPlainHttp (int port = 0);

    /** The PEM file of the authority that issued start()'s certificate, once start() has made it;
        it lives as long as the server. */
    juce::File getCertificateAuthority() const;

    /** Stops serving: from now on connections to the port are refused. The base URL stays the same. */
    void stop();

    bool isRunning() const;
    int getPort() const;

    /** "https://127.0.0.1:<port>/", or "http://..." after startPlainHttp(); valid after a start, also after stop(). */
    juce::String getBaseURL() const;

    void setCatalogue (const FirmwareCatalogue& newCatalogue);

    /** Changes the catalogue in place, under the server's lock; safe while requests are served. */
    void updateCatalogue (const std::function<void (FirmwareCatalogue&)>& change);

    void setListFault (Fault fault);
    void setFileFault (Fault fault);

    /** Every request is redirected this many times before it is answered. */
    void setRedirects (int hops);

    /** Redirect hops point at this base URL (ending in "/") instead of this server. */
    void setRedirectBase (const juce::String& baseURL);

    /** Every TLS handshake waits this long after the client's hello (HTTPS only). */
    void setHandshakeDelay (int milliseconds);

    /** Time between two bytes of a trickled body. */
    void setTrickleInterval (int milliseconds);

    /** Bytes of trickled bodies sent so far, all requests together. */
    int getTrickledBytes() const;

    /** Bytes of endless trailers handed to the connection so far, all requests together. */
    juce::int64 getTrailerBytes() const;

    /** Lets every stalled request go on (it then gets its normal reply). */
    void releaseStalledRequests();

    /** Number of requests currently held by a stall. */
    int getNumStalledRequests() const;

    /** Request targets in arrival order, redirect hops included, such as "/?deviceid=16". */
    juce::StringArray getRequests() const;
    void clearRequests();

private:
    bool serve (std::unique_ptr<httplib::Server> server, int port, bool https);

    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (FirmwareServer)
};

} // namespace QuenrowSim
