#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    A proxy configuration in the form Windows keeps it (Internet Options, or a proxy
    auto-configuration answer through WinHTTP): a list of proxy servers and a list of hosts to
    reach directly. Text rules only, apart from the system calls that read them, so that every
    system's tests check them.

    Proxy list: entries separated by ";" or white space, each [<scheme>=][<scheme>://]<server>[:<port>].
    An "https=" entry serves https addresses, an entry without "=" every address; entries for other
    schemes ("http=", "ftp=", "socks=") serve nothing here, since only https is spoken (WinHTTP
    ignores SOCKS too). Without a port the proxy listens on 80, as Windows has it (libcurl would
    take 1080).

    Bypass list: entries separated by ";" or white space, matched against the host without regard
    to case, "*" standing for any characters; "<local>" names every host without a dot; an entry
    may carry a scheme ("https://...") and a port (":8443"), which must then match as well.

    Both lists come from the user's registry or a PAC file on the network: each is bounded in
    length, and an entry that is not a plausible server is skipped.
*/
class SystemProxySettings
{
public:
    SystemProxySettings (const juce::String& proxyList, const juce::String& bypassList);

    /** The proxy for an https host, in libcurl's form ("http://proxy.example:3128"), or empty for
        a direct connection. */
    juce::String proxyFor (const juce::String& host, int port) const;

    /** True when the bypass list names this https host and port. */
    bool bypasses (const juce::String& host, int port) const;

    /** The first usable https proxy of the list, in libcurl's form; empty if there is none. */
    const juce::String& getProxy() const noexcept     { return proxy; }

    static constexpr int maxListLength = 4096;

private:
    juce::String proxy;
    juce::StringArray bypassEntries;
};

} // namespace Quenrow
