#include "HttpClient.h"

namespace Quenrow
{

bool HttpClient::get (const juce::URL& url, int connectionTimeoutMs, juce::MemoryBlock& body)
{
    body.reset();

    if (url.isLocalFile())
        return readLocalFile (url, body);

    juce::WebInputStream stream (url, false);   // parameters stay in the address: a plain GET
    stream.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (maxRedirects);

    {
        const juce::ScopedLock sl (lock);

        if (cancelled)
            return false;

        activeStream = &stream;
    }

    // As juce::URL::createInputStream decides: a transfer that failed to start (refused,
    // too many redirects) gives no stream at all.
    const bool connected = stream.connect (nullptr) && ! stream.isError();

    if (connected)
        stream.readIntoMemoryBlock (body);

    const juce::ScopedLock sl (lock);
    activeStream = nullptr;

    if (cancelled)
        body.reset();

    return connected && ! cancelled;
}

void HttpClient::cancel()
{
    const juce::ScopedLock sl (lock);
    cancelled = true;

    if (activeStream != nullptr)
        activeStream->cancel();
}

bool HttpClient::readLocalFile (const juce::URL& url, juce::MemoryBlock& body)
{
    juce::FileInputStream stream (url.getLocalFile());

    if (! stream.openedOk())
        return false;

    stream.readIntoMemoryBlock (body);
    return true;
}

} // namespace Quenrow
