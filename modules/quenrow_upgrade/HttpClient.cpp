#include "HttpClient.h"

namespace Quenrow
{

bool HttpClient::get (const juce::URL& url, int connectionTimeoutMs, juce::MemoryBlock& body)
{
    body.reset();

    juce::WebInputStream stream (url, false);   // parameters stay in the address: a plain GET
    stream.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (5);

    {
        const juce::ScopedLock sl (lock);
        if (cancelled)
            return false;
        activeStream = &stream;
    }

    const bool connected = stream.connect (nullptr);

    if (connected)
        stream.readIntoMemoryBlock (body);

    const juce::ScopedLock sl (lock);
    activeStream = nullptr;
    return connected && ! cancelled;
}

void HttpClient::cancel()
{
    const juce::ScopedLock sl (lock);
    cancelled = true;

    if (activeStream != nullptr)
        activeStream->cancel();
}

} // namespace Quenrow
