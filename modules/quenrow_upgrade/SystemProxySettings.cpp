/*
 * Turns Windows-style proxy and bypass lists into one answer per host and port. The constructor
 * splits both lists, settles on a single proxy string and keeps the bypass entries as text;
 * proxyFor then returns that string unless bypasses finds a matching entry. Proxy and bypass
 * entries go through the same host and port splitter, so both share its port codes: -1 for none, 0
 * for an invalid one.
 */
#include "SystemProxySettings.h"

namespace Quenrow
{

namespace
{
    // Cuts an overlong list before splitting, so its last entry may be a fragment. Neighbouring
    // separators, as in "a; b", yield empty tokens, which are dropped.
    juce::StringArray entriesOf (const juce::String& list)
    {
        auto entries = juce::StringArray::fromTokens (list.substring (0, SystemProxySettings::maxListLength), "; \t\r\n", {});
        entries.removeEmptyStrings();
        return entries;
    }

    bool isPlausibleHost (const juce::String& host)
    {
        if (host.startsWithChar ('[') && host.endsWithChar (']'))
            return host.length() > 2 && host.substring (1, host.length() - 1).containsOnly ("0123456789abcdefABCDEF:.");

        return host.isNotEmpty() && host.length() <= 253
            && host.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_");
    }

    /** Splits "host", "host:port", "[v6]" or "[v6]:port"; port -1 when none is given, 0 when it is not a port. */
    std::pair<juce::String, int> splitHostAndPort (const juce::String& text)
    {
        juce::String host, rest;

        if (text.startsWithChar ('['))
        {
            host = text.upToFirstOccurrenceOf ("]", true, false);
            rest = text.fromFirstOccurrenceOf ("]", false, false);
        }
        else if (text.indexOfChar (':') == text.lastIndexOfChar (':'))
        {
            host = text.upToFirstOccurrenceOf (":", false, false);
            rest = text.fromFirstOccurrenceOf (":", true, false);
        }
        else
        {
            return { text, -1 };   // an IPv6 address without brackets carries no port
        }

        if (rest.isEmpty())
            return { host, -1 };

        const auto digits = rest.substring (1);

        // Five digits at most keep the number well within an int; the range check below then turns
        // 70000 into 0. A bare "host:" is refused here too.
        if (! rest.startsWithChar (':') || digits.isEmpty() || digits.length() > 5 || ! digits.containsOnly ("0123456789"))
            return { host, 0 };

        const auto port = digits.getIntValue();
        return { host, port >= 1 && port <= 65535 ? port : 0 };
    }

    /** One proxy list entry's server in libcurl's form, or empty when it serves no https address. */
    juce::String proxyFromEntry (juce::String value)
    {
        juce::String scheme ("http");

        if (value.contains ("://"))
        {
            scheme = value.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
            value = value.fromFirstOccurrenceOf ("://", false, false);

            if (value.endsWithChar ('/'))
                value = value.dropLastCharacters (1);
        }

        // WinHTTP speaks to its proxies in plain http; an https proxy is libcurl's own extension.
        if (scheme != "http" && scheme != "https")
            return {};

        const auto [host, port] = splitHostAndPort (value);

        // An IPv6 address without brackets comes back whole with port -1 and is refused here, as
        // its colons fail the host check.
        if (! isPlausibleHost (host) || port == 0)
            return {};

        return scheme + "://" + host + ":" + juce::String (port < 0 ? 80 : port);
    }
}

SystemProxySettings::SystemProxySettings (const juce::String& proxyList, const juce::String& bypassList)
    : bypassEntries (entriesOf (bypassList))
{
    juce::String forAll;

    for (const auto& entry : entriesOf (proxyList))
    {
        // A proxy auto-configuration answer may keep its keywords ("PROXY host:port; DIRECT").
        if (entry.equalsIgnoreCase ("PROXY") || entry.equalsIgnoreCase ("DIRECT"))
            continue;

        const auto equals = entry.indexOfChar ('=');
        const auto schemeEnd = entry.indexOf ("://");

        if (equals >= 0 && (schemeEnd < 0 || equals < schemeEnd))
        {
            if (entry.substring (0, equals).trim().equalsIgnoreCase ("https") && proxy.isEmpty())
                proxy = proxyFromEntry (entry.substring (equals + 1).trim());
        }
        else if (forAll.isEmpty())
        {
            // An unusable entry leaves forAll empty, so the next one gets its turn.
            forAll = proxyFromEntry (entry);
        }
    }

    if (proxy.isEmpty())
        proxy = forAll;
}

juce::String SystemProxySettings::proxyFor (const juce::String& host, int port) const
{
    return bypasses (host, port) ? juce::String() : proxy;
}

bool SystemProxySettings::bypasses (const juce::String& host, int port) const
{
    for (auto entry : bypassEntries)
    {
        if (entry.equalsIgnoreCase ("<local>"))
        {
            if (! host.containsChar ('.'))
                return true;

            continue;
        }

        if (entry.contains ("://"))
        {
            if (! entry.upToFirstOccurrenceOf ("://", false, false).equalsIgnoreCase ("https"))
                continue;

            entry = entry.fromFirstOccurrenceOf ("://", false, false);
        }

        const auto [pattern, entryPort] = splitHostAndPort (entry);

        // No port (-1) matches every port; "*.example:8443" is passed over for port 443, and an
        // invalid port voids the entry.
        if (entryPort == 0 || (entryPort > 0 && entryPort != port))
            continue;

        if (host.matchesWildcard (pattern, true))
            return true;
    }

    return false;
}

} // namespace Quenrow
