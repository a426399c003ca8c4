#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    The one place where the application goes to the network. A plain GET with the
    parameters kept in the address; the HTTP status is not examined. Any thread may
    cancel a request in progress.
*/
class HttpClient
{
public:
    HttpClient() = default;

    /** Blocking GET of the whole body. connectionTimeoutMs 0 keeps the system default.
        False when no stream could be opened (unreachable, refused, cancelled). */
    bool get (const juce::URL& url, int connectionTimeoutMs, juce::MemoryBlock& body);

    /** Ends a request in progress on another thread and refuses new ones. */
    void cancel();

private:
    juce::CriticalSection lock;
    juce::WebInputStream* activeStream = nullptr;
    bool cancelled = false;

    JUCE_DECLARE_NON_COPYABLE (HttpClient)
};

} // namespace Quenrow
