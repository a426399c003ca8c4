#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    The one place where the application fetches a body from the firmware server. A plain GET
    with the parameters kept in the address and at most 5 redirects; the HTTP status is not
    examined. A file URL is read from disk instead. Any thread may cancel a request in progress.
*/
class HttpClient
{
public:
    HttpClient() = default;

    /** Blocking read of the whole body. connectionTimeoutMs 0 keeps the system default.
        False when no stream could be opened (unreachable, refused, failed transfer set-up,
        unreadable file, cancelled); an empty body with true means the server sent nothing. */
    bool get (const juce::URL& url, int connectionTimeoutMs, juce::MemoryBlock& body);

    /** Ends a request in progress on another thread and refuses new ones. */
    void cancel();

    static constexpr int maxRedirects = 5;

private:
    static bool readLocalFile (const juce::URL& url, juce::MemoryBlock& body);

    juce::CriticalSection lock;
    juce::WebInputStream* activeStream = nullptr;
    bool cancelled = false;

    JUCE_DECLARE_NON_COPYABLE (HttpClient)
};

} // namespace Quenrow
