#pragma once

#include "FirmwareCatalogue.h"
#include <functional>
#include <memory>

namespace QuenrowSim
{

/**
    A firmware server on 127.0.0.1 with an ephemeral port, speaking plain HTTP. Answers
    "/?deviceid=N" with the catalogue's list for model N and "/<path>" with the catalogue's
    file at that path; anything else gets a 404 page.

    Faults: stop() makes every connection refused; setListFault / setFileFault give an empty
    body, a stall (no reply until releaseStalledRequests() or stop()), a 404 error page, or,
    for the list, digests that match no file. setRedirects sends every request through that
    many redirects first.

    @code
    FirmwareCatalogue catalogue;
    for (auto* version : { "2.7", "3.0-beta", "3.0" })
        catalogue.publish (ContainerBuilder (16, version).withCodePages (4, 20));

    FirmwareServer server (catalogue);
    server.start();
    settings.firmwareServerURL = server.getBaseURL();   // "http://127.0.0.1:<port>/"
    @endcode
*/
class FirmwareServer
{
public:
    enum class Fault { none, emptyBody, stalled, errorPage, wrongDigest };

    explicit FirmwareServer (FirmwareCatalogue catalogue = {});

    /** Stops the server, releasing stalled requests first. */
    ~FirmwareServer();

    /** Binds 127.0.0.1 on a free port and starts serving on a thread of its own; false if it cannot bind. */
    bool start();

    /** Stops serving: from now on connections to the port are refused. The base URL stays the same. */
    void stop();

    bool isRunning() const;
    int getPort() const;

    /** "http://127.0.0.1:<port>/"; valid after start(), also after stop(). */
    juce::String getBaseURL() const;

    void setCatalogue (const FirmwareCatalogue& newCatalogue);

    /** Changes the catalogue in place, under the server's lock; safe while requests are served. */
    void updateCatalogue (const std::function<void (FirmwareCatalogue&)>& change);

    void setListFault (Fault fault);
    void setFileFault (Fault fault);

    /** Every request is redirected this many times before it is answered. */
    void setRedirects (int hops);

    /** Lets every stalled request go on (it then gets its normal reply). */
    void releaseStalledRequests();

    /** Number of requests currently held by a stall. */
    int getNumStalledRequests() const;

    /** Request targets in arrival order, redirect hops included, such as "/?deviceid=16". */
    juce::StringArray getRequests() const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (FirmwareServer)
};

} // namespace QuenrowSim
