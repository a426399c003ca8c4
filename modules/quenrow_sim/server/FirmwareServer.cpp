#include "FirmwareServer.h"
#include <httplib.h>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace QuenrowSim
{

namespace
{
    const char* const hopPrefix = "/redirect-hop/";
    constexpr auto longestStall = std::chrono::seconds (60);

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
        std::unique_lock<std::mutex> lock (mutex);
        requests.add (toJuce (request.target));

        auto path = request.path;
        int hopsDone = 0;

        if (path.rfind (hopPrefix, 0) == 0)
        {
            const auto rest = path.substr (std::strlen (hopPrefix));
            const auto slash = rest.find ('/');
            hopsDone = std::atoi (rest.substr (0, slash).c_str());
            path = slash == std::string::npos ? "/" : rest.substr (slash);
        }

        if (hopsDone < redirects)
        {
            auto query = request.target.substr (std::min (request.target.size(), request.target.find ('?')));
            response.set_redirect (hopPrefix + std::to_string (hopsDone + 1) + path + query, 302);
            return;
        }

        const bool isList = path == "/" && request.has_param ("deviceid");
        const auto fault = isList ? listFault : fileFault;

        if (fault == Fault::stalled)
        {
            ++stalledRequests;
            const auto generation = stallGeneration;
            stallReleased.wait_for (lock, longestStall, [&] { return stopping || stallGeneration != generation; });
            --stalledRequests;

            if (stopping)
                return;
        }

        if (fault == Fault::errorPage)
            return sendErrorPage (response);

        if (fault == Fault::emptyBody)
            return response.set_content ("", "text/plain");

        if (isList)
        {
            const auto body = catalogue.getListBody (std::atoi (request.get_param_value ("deviceid").c_str()));

            if (! body.has_value())
                return sendErrorPage (response);

            auto text = toStd (*body);

            if (fault == Fault::wrongDigest)
                text = spoilDigests (toJuce (text)).toStdString();

            return response.set_content (text, "text/plain");
        }

        if (const auto file = catalogue.getFile (toJuce (path.substr (1))))
            return response.set_content (toStd (*file), "application/octet-stream");

        sendErrorPage (response);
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
    int stalledRequests = 0;
    int stallGeneration = 0;
    bool stopping = false;
    juce::StringArray requests;

    std::unique_ptr<httplib::Server> server;
    std::thread listenThread;
    int port = 0;
};

//==============================================================================
FirmwareServer::FirmwareServer (FirmwareCatalogue catalogue)
    : impl (std::make_unique<Impl> (std::move (catalogue)))
{
}

FirmwareServer::~FirmwareServer()
{
    stop();
}

bool FirmwareServer::start()
{
    stop();

    auto server = std::make_unique<httplib::Server>();
    auto* state = impl.get();

    // Called on one of the server's pool threads, several at once when requests overlap.
    server->Get (".*", [state] (const httplib::Request& request, httplib::Response& response)
    {
        state->handle (request, response);
    });

    // One request per connection, so that stop() never waits for an idle keep-alive client.
    server->set_keep_alive_max_count (1);

    const auto port = server->bind_to_any_port ("127.0.0.1");

    if (port <= 0)
        return false;

    {
        const std::lock_guard<std::mutex> lock (impl->mutex);
        impl->stopping = false;
    }

    impl->port = port;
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
    if (impl->server == nullptr)
        return;

    {
        const std::lock_guard<std::mutex> lock (impl->mutex);
        impl->stopping = true;
    }

    impl->stallReleased.notify_all();
    impl->server->stop();

    if (impl->listenThread.joinable())
        impl->listenThread.join();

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
    return "http://127.0.0.1:" + juce::String (impl->port) + "/";
}

void FirmwareServer::setCatalogue (const FirmwareCatalogue& newCatalogue)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
    impl->catalogue = newCatalogue;
}

void FirmwareServer::updateCatalogue (const std::function<void (FirmwareCatalogue&)>& change)
{
    const std::lock_guard<std::mutex> lock (impl->mutex);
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

void FirmwareServer::releaseStalledRequests()
{
    {
        const std::lock_guard<std::mutex> lock (impl->mutex);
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
