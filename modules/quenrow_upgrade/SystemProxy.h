#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>

namespace Quenrow
{

/**
    The proxy the computer's own settings name for an https address, for a network client
    (libcurl) that reads nothing but its proxy environment variables.

    Windows (native/SystemProxy_windows.cpp): the proxy environment variables still decide first,
    as libcurl reads them; otherwise the user's Internet settings do: automatic detection (WPAD)
    or a configuration script (PAC) through WinHTTP, within a time limit, and failing that the
    proxy set by hand with its bypass list. Linux (native/SystemProxy_linux.cpp): the environment
    is the system's setting and libcurl reads it itself, so nothing is named here.
*/
class SystemProxy
{
public:
    SystemProxy();
    ~SystemProxy();

    /** The proxy for this https address in libcurl's form ("http://host:port"), or empty: libcurl
        then goes by its environment variables or connects directly. Waits at most limitMs for a
        detection or a script, less once shouldStop() holds. Called on the requesting thread. */
    juce::String proxyFor (const juce::String& url, int limitMs, const std::function<bool()>& shouldStop);

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE (SystemProxy)
};

} // namespace Quenrow
