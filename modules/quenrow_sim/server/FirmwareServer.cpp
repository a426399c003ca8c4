/*
 * Runs an HTTP or HTTPS server on the loopback address that serves a firmware catalogue and can
 * misbehave on request. Each start function ends in serve(), which binds the port and runs the
 * accept loop on its own thread; pool threads then pass each GET to Impl::handle. That method
 * deals with redirects first, then with the chosen fault, then looks up the body and lets
 * deliver() send it. Settings and the request log share one mutex, while values that body
 * providers and the handshake callback use on their own are atomics. stop() wakes waiting requests
 * before it joins the thread.
 */
#include "FirmwareServer.h"
#include "ThrowAwayCertificates.h"
#include <httplib.h>
#include <openssl/ssl.h>
#include <condition_variable>
#include <atomic>
#include <mutex>
#include <thread>

namespace QuenrowSim
{

namespace
{
    const char* const hopPrefix = "/redirect-hop/";
    // Upper limit for a stall, so a worker thread gets free even if nobody releases it.
    constexpr auto longestStall = std::chrono::seconds (60);
    constexpr size_t streamChunkBytes = 4096;
    constexpr juce::int64 hugeContentLength = 1000000000000;
    constexpr size_t trailerBatchBytes = 4096;

    const char* const errorPage =
        "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
        "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n";

    juce::String toJuce (const std::string& text)
    {
        return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
    }

    std::string toStd (const juce::MemoryBlock& block)
    {
        return std::string (static_cast<const char*> (block.getData()), block.getSize());
    }

    // Changes one hex digit so the digest still looks right but matches nothing.
    juce::String spoilDigests (const juce::String& listBody)
    {
        juce::StringArray entries;
        entries.addTokens (listBody.fromFirstOccurrenceOf ("FWLIST:", false, false), ";", "");

        // The split is at the last colon, so only the digest changes: "3.0:ab0" becomes "3.0:ab1",
        // and "3.0:abf" becomes "3.0:ab0". An entry with an empty digest stays as it is.
        for (auto& entry : entries)
        {
            auto digest = entry.fromLastOccurrenceOf (":", false, false);

            if (digest.isNotEmpty())
            {
                const auto last = digest.getLastCharacter();
                digest = digest.dropLastCharacters (1) + juce::String::charToString (last == '0' ? '1' : '0');
                entry = entry.upToLastOccurrenceOf (":", true, false) + digest;
            }
        }

        return "FWLIST:" + entries.joinIntoString (";");
    }
}

//==============================================================================
struct FirmwareServer::Impl
{
    explicit Impl (FirmwareCatalogue c) : catalogue (std::move (c)) {}

    // Called on one of the server's worker threads for every request.
    void handle (const httplib::Request& request, httplib::Response& response)
    {
        // Held until handle() returns, except during the stall below, so one request sees one
        // consistent set of settings.
        std::unique_lock<std::mutex> lock (mutex);
        // Logged before any redirect or fault, with the query included, so each hop of a redirect
        // chain adds its own entry.
        requests.add (toJuce (request.target));

        auto path = request.path;
        int hopsDone = 0;

        // The hop count travels in the URL, so nothing is stored per client:
        // "/redirect-hop/2/beta/x.fw" means two hops done and the path "/beta/x.fw".
        if (path.rfind (hopPrefix, 0) == 0)
        {
            const auto rest = path.substr (std::strlen (hopPrefix));
            const auto slash = rest.find ('/');
            hopsDone = std::atoi (rest.substr (0, slash).c_str());
            path = slash == std::string::npos ? "/" : rest.substr (slash);
        }

        // With redirects at 2, "/x" leads to "/redirect-hop/1/x", then to "/redirect-hop/2/x",
        // which is served because 2 is not below 2.
        if (hopsDone < redirects)
        {
            // Without a question mark find() returns npos; the limit to the target's size then
            // gives an empty query, where substr would otherwise throw.
            auto query = request.target.substr (std::min (request.target.size(), request.target.find ('?')));
            // hopPrefix starts with a slash, so the last character of the base is dropped; the
            // base has to end in a slash, as getBaseURL() does. An empty base keeps the redirect
            // on this server.
            const auto base = redirectBase.isEmpty() ? std::string() : redirectBase.dropLastCharacters (1).toStdString();
            response.set_redirect (base + hopPrefix + std::to_string (hopsDone + 1) + path + query, 302);
            return;
        }

        const bool isList = path == "/" && request.has_param ("deviceid");
        const auto fault = isList ? listFault : fileFault;

        if (fault == Fault::stalled)
        {
            ++stalledRequests;
            // The number is remembered before waiting, so a release frees the requests already
            // stalled and later ones stall anew.
            const auto generation = stallGeneration;
            // Waiting gives up the mutex, so other requests and the setters carry on meanwhile.
            // After a release or the time limit the request is answered normally.
            stallReleased.wait_for (lock, longestStall, [&] { return stopping || stallGeneration != generation; });
            --stalledRequests;

            if (stopping)
                return;
        }

        if (fault == Fault::errorPage)
            return sendErrorPage (response);

        if (fault == Fault::emptyBody)
            return response.set_content ("", "text/plain");

        std::string body;
        const char* type = "text/plain";

        if (isList)
        {
            // atoi turns text that is not a number into 0, which is then looked up like any other
            // id.
            const auto list = catalogue.getListBody (std::atoi (request.get_param_value ("deviceid").c_str()));

            if (! list.has_value())
                return sendErrorPage (response);

            body = toStd (*list);

            if (fault == Fault::wrongDigest)
                body = spoilDigests (toJuce (body)).toStdString();
        }
        else if (const auto file = catalogue.getFile (toJuce (path.substr (1))))
        {
            // The leading slash was removed for the lookup, because catalogue paths are relative
            // to the root.
            body = toStd (*file);
            type = "application/octet-stream";
        }
        else
        {
            return sendErrorPage (response);
        }

        deliver (response, std::move (body), type, fault);
    }

    // Sends the body as the fault says; the providers run on the server's pool thread after
    // handle() has returned, without the lock.
    void deliver (httplib::Response& response, std::string body, const char* type, Fault fault)
    {
        switch (fault)
        {
            case Fault::truncatedBody:
            {
                // Announces the whole body, sends half, then drops the connection.
                const auto half = body.size() / 2;
                // The body is captured by copy, since the provider outlives this call. For 17580
                // bytes it sends 8790 and returns false, which ends the response short of its
                // announced length.
                response.set_content_provider (body.size(), type,
                    [body, half] (size_t offset, size_t, httplib::DataSink& sink)
                    {
                        if (offset < half)
                            sink.write (body.data() + offset, half - offset);

                        return false;
                    });
                return;
            }

            case Fault::hugeContentLength:
            case Fault::endlessBody:
            {
                // Bytes for as long as the client reads them, or until stop().
                auto provider = [this] (size_t, httplib::DataSink& sink)
                {
                    // The stop flag is read again for each chunk, so an endless download ends soon
                    // after stop() sets it. Reading it locks the mutex, which works because
                    // handle() has released it by then.
                    const std::string chunk (streamChunkBytes, 'F');
                    return ! isStopping() && sink.write (chunk.data(), chunk.size());
                };

                if (fault == Fault::endlessBody)
                    return response.set_chunked_content_provider (type, provider);

                // The endless form has no length to announce; this one does, so the provider is
                // wrapped to fit the signature that also receives a length.
                response.set_content_provider ((size_t) hugeContentLength, type,
                    [provider] (size_t, size_t, httplib::DataSink& sink) { return provider (0, sink); });
                return;
            }

            case Fault::trickledBody:
            {
                const auto length = body.size();
                response.set_content_provider (length, type,
                    [this, body] (size_t offset, size_t, httplib::DataSink& sink)
                    {
                        // The wait comes before each byte and reads the interval anew, so
                        // setTrickleInterval also affects a body already on its way. The offset is
                        // the number of bytes sent so far.
                        if (! waitUnlessStopping (std::chrono::milliseconds (trickleIntervalMs.load()))
                            || ! sink.write (body.data() + offset, 1))
                            return false;

                        ++trickledBytes;
                        return true;
                    });
                return;
            }

            case Fault::endlessTrailers:
            {
                // Chunked framing written by hand: the body as one chunk, the last chunk, then
                // trailer lines for as long as the client reads them, or until stop().
                response.set_header ("Transfer-Encoding", "chunked");
                // This overload takes no length and sends the bytes as they are, so the framing
                // below is not wrapped in a second one.
                response.set_content_provider (type,
                    [this, body] (size_t offset, httplib::DataSink& sink)
                    {
                        std::string data;

                        // Only the first call sends the body. A body of 17580 bytes starts with
                        // the size line "44ac"; the "0" line after it ends the chunks but not the
                        // message, since the closing blank line does not follow.
                        if (offset == 0)
                            data = juce::String::toHexString ((juce::int64) body.size()).toStdString() + "\r\n" + body + "\r\n0\r\n";

                        const std::string line ("X-Quenrow-Padding: " + std::string (60, 'p') + "\r\n");

                        // A padding line has 81 bytes, so a batch without the body takes 51 lines,
                        // 4131 bytes.
                        while (data.size() < trailerBatchBytes)
                            data += line;

                        if (isStopping() || ! sink.write (data.data(), data.size()))
                            return false;

                        // The first batch is counted whole, body and framing included.
                        trailerBytes += (juce::int64) data.size();
                        return true;
                    });
                return;
            }

            // These were settled in handle(), by an early return, a finished wait or a changed
            // body, so what is left is sent normally.
            case Fault::none:
            case Fault::emptyBody:
            case Fault::stalled:
            case Fault::errorPage:
            case Fault::wrongDigest:
                break;
        }

        response.set_content (body, type);
    }

    bool isStopping() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return stopping;
    }

    // False when stop() came first.
    bool waitUnlessStopping (std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock (mutex);
        // wait_for returns the value of the predicate, hence the negation.
        // releaseStalledRequests() notifies the same condition variable, but the predicate tests
        // only stopping, so such a wake-up does not shorten this wait.
        return ! stallReleased.wait_for (lock, duration, [this] { return stopping; });
    }

    // Called by OpenSSL on a server pool thread once a client's hello has arrived.
    static int holdHandshake (SSL*, int*, void* arg)
    {
        auto& self = *static_cast<Impl*> (arg);
        // The result is ignored: after the delay or a stop the handshake goes on either way.
        self.waitUnlessStopping (std::chrono::milliseconds (self.handshakeDelayMs.load()));
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    static void sendErrorPage (httplib::Response& response)
    {
        response.status = 404;
        response.set_content (errorPage, "text/html");
    }

    mutable std::mutex mutex;
    std::condition_variable stallReleased;
    FirmwareCatalogue catalogue;
    Fault listFault = Fault::none;
    Fault fileFault = Fault::none;
    int redirects = 0;
    juce::String redirectBase;
    std::atomic<int> handshakeDelayMs { 0 };
    std::atomic<int> trickleIntervalMs { 100 };
    std::atomic<int> trickledBytes { 0 };
    std::atomic<juce::int64> trailerBytes { 0 };
    int stalledRequests = 0;
    int stallGeneration = 0;
    bool stopping = false;
    juce::StringArray requests;

    std::unique_ptr<httplib::Server> server;
    std::thread listenThread;
    int port = 0;
    bool https = false;

    // start()'s own authority and certificate, made once.
    juce::File ownCertificates;

    bool makeOwnCertificates()
    {
        // The authority is kept across restarts, so a client that trusts the file from
        // getCertificateAuthority() can still connect after stop() and start().
        if (ownCertificates != juce::File())
            return true;

        const auto dir = juce::File::createTempFile ("quenrow-server-tls");
        ThrowAwayCertificates authority ("Quenrow loopback firmware server CA");

        if (! dir.createDirectory()
            || ! authority.writeAuthority (dir.getChildFile ("ca.pem"))
            || ! authority.issueServer (ThrowAwayCertificates::loopbackNames(), dir.getChildFile ("server.pem"), dir.getChildFile ("server-key.pem")))
        {
            // ownCertificates is still unset at this point, so the next start() tries again in a
            // new directory.
            dir.deleteRecursively();
            return false;
        }

        ownCertificates = dir;
        return true;
    }
};

//==============================================================================
FirmwareServer::FirmwareServer (FirmwareCatalogue catalogue)
    : impl (std::make_unique<Impl> (std::move (catalogue)))
{
}

FirmwareServer::~FirmwareServer()
{
    // The server's threads use Impl through a plain pointer, so they have to be finished before it
    // and the certificates go.
    stop();

    if (impl->ownCertificates != juce::File())
        impl->ownCertificates.deleteRecursively();
}

bool FirmwareServer::start (int port)
{
    stop();

    return impl->makeOwnCertificates()
        && startHttps (impl->ownCertificates.getChildFile ("server.pem"), impl->ownCertificates.getChildFile ("server-key.pem"), port);
}

bool FirmwareServer::startPlainHttp (int port)
{
    stop();
    return serve (std::make_unique<httplib::Server>(), port, false);
}

juce::File FirmwareServer::getCertificateAuthority() const
{
    return impl->ownCertificates == juce::File() ? juce::File() : impl->ownCertificates.getChildFile ("ca.pem");
}

bool FirmwareServer::startHttps (const juce::File& certificateChainPem, const juce::File& privateKeyPem, int port)
{
    stop();

    auto server = std::make_unique<httplib::SSLServer> (certificateChainPem.getFullPathName().toRawUTF8(),
                                                        privateKeyPem.getFullPathName().toRawUTF8());

    // Not valid when, for example, the certificate or key could not be loaded; the server stays
    // stopped.
    if (! server->is_valid())
        return false;

    SSL_CTX_set_client_hello_cb (server->ssl_context(), Impl::holdHandshake, impl.get());
    return serve (std::move (server), port, true);
}

bool FirmwareServer::serve (std::unique_ptr<httplib::Server> server, int port, bool https)
{
    auto* state = impl.get();

    // Called on one of the server's pool threads, several at once when requests overlap.
    server->Get (".*", [state] (const httplib::Request& request, httplib::Response& response)
    {
        state->handle (request, response);
    });

    // One request per connection, so that stop() never waits for an idle keep-alive client.
    server->set_keep_alive_max_count (1);

    // Headers and body go out in separate writes: without this, Nagle holds the body back until
    // the client's (possibly delayed) ACK of the headers comes.
    server->set_tcp_nodelay (true);

    // Port 0 asks for any free port. A failed bind gives 0 or a negative number, and both are
    // caught below.
    if (port == 0)
        port = server->bind_to_any_port ("127.0.0.1");
    else if (! server->bind_to_port ("127.0.0.1", port))
        port = 0;

    if (port <= 0)
        return false;

    {
        // The last stop() left this set. It has to be cleared before the listen thread starts, or
        // stalls, trickles and endless bodies would end at once.
        const std::lock_guard<std::mutex> lock (impl->mutex);
        impl->stopping = false;
    }

    impl->port = port;
    impl->https = https;
    // Stored before the thread is created, because the thread's function reads state->server.
    impl->server = std::move (server);
    impl->listenThread = std::thread ([state] { state->server->listen_after_bind(); });   // accepts until stop()

    // httplib's stop() does nothing until the listen loop has begun, so a stop() right after
    // start() would leave the thread in accept() for good.
    for (int i = 0; i < 1000 && ! impl->server->is_running(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    return true;
}

void FirmwareServer::stop()
{
    // Makes stop() harmless when nothing runs; the start functions and the destructor call it
    // without checking.
    if (impl->server == nullptr)
        return;

    {
        // Setting the flag under the mutex keeps a waiting request from missing it between its
        // test and its sleep. The notification follows, so that handlers return early and the join
        // below does not sit out a stall of up to 60 seconds.
        const std::lock_guard<std::mutex> lock (impl->mutex);
        impl->stopping = true;
    }

    impl->stallReleased.notify_all();
    impl->server->stop();

    if (impl->listenThread.joinable())
        impl->listenThread.join();

    // Destroyed only after the join, since the listen thread was still using it. The port number
    // is kept.
    impl->server = nullptr;
}

bool FirmwareServer::isRunning() const
{
    return impl->server != nullptr;
}

int FirmwareServer::getPort() const
{
    return impl->port;
}

juce::String FirmwareServer::getBaseURL() const
{
    return juce::String (impl->https ? "https" : "http") + "://127.0.0.1:" + juce::String (impl->port) + "/";
}

void FirmwareServer::setCatalogue (const FirmwareCatalogue& newCatalogue)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    // Applies from the next lookup on; a body already being sent is a copy of its own.
    impl->catalogue = newCatalogue;
}

void FirmwareServer::updateCatalogue (const std::function<void (FirmwareCatalogue&)>& change)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    // Runs with the mutex held: requests wait until it returns, and it must not call server
    // methods that lock the same mutex, which is not recursive.
    change (impl->catalogue);
}

void FirmwareServer::setListFault (Fault fault)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->listFault = fault;
}

void FirmwareServer::setFileFault (Fault fault)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    jassert (fault != Fault::wrongDigest);   // digests live in the list
    impl->fileFault = fault;
}

void FirmwareServer::setRedirects (int hops)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->redirects = hops;
}

void FirmwareServer::setRedirectBase (const juce::String& baseURL)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->redirectBase = baseURL;
}

void FirmwareServer::setHandshakeDelay (int milliseconds)
{
    impl->handshakeDelayMs = milliseconds;
}

void FirmwareServer::setTrickleInterval (int milliseconds)
{
    impl->trickleIntervalMs = milliseconds;
}

int FirmwareServer::getTrickledBytes() const
{
    return impl->trickledBytes;
}

juce::int64 FirmwareServer::getTrailerBytes() const
{
    return impl->trailerBytes;
}

void FirmwareServer::releaseStalledRequests()
{
    {
        const std::lock_guard<std::mutex> lock (impl->mutex);
        // Every stalled request compares this with the number it remembered, so one step frees
        // them all.
        ++impl->stallGeneration;
    }

    impl->stallReleased.notify_all();
}

int FirmwareServer::getNumStalledRequests() const
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    return impl->stalledRequests;
}

juce::StringArray FirmwareServer::getRequests() const
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    return impl->requests;
}

void FirmwareServer::clearRequests()
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->requests.clear();
}

} // namespace QuenrowSim
