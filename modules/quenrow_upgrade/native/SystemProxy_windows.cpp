#include "../SystemProxy.h"
#include "../SystemProxySettings.h"
#include <curl/curl.h>   // before windows.h: it brings winsock2.h, which must come first
#include <windows.h>
#include <winhttp.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Quenrow
{

namespace
{
    // libcurl reads these itself (GetEnvironmentVariableA: https_proxy, then all_proxy; an empty
    // one counts as unset) and then ignores Windows, as every curl-based tool on Windows does.
    bool environmentNamesProxy()
    {
        for (auto* name : { L"https_proxy", L"HTTPS_PROXY", L"all_proxy", L"ALL_PROXY" })
        {
            wchar_t firstCharacters[2] = {};

            if (GetEnvironmentVariableW (name, firstCharacters, 2) > 0)
                return true;
        }

        return false;
    }

    // WinHTTP's strings belong to the caller, who frees them with GlobalFree.
    juce::String takeText (LPWSTR& text)
    {
        juce::String result;

        if (text != nullptr)
        {
            result = juce::String (text).substring (0, SystemProxySettings::maxListLength);
            GlobalFree (text);
            text = nullptr;
        }

        return result;
    }

    struct UserSettings
    {
        bool autoDetect = false;
        juce::String script, proxyList, bypassList;
    };

    /** What Internet Options holds for this user (the DefaultConnectionSettings of the registry). */
    std::optional<UserSettings> readUserSettings()
    {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config {};

        if (! WinHttpGetIEProxyConfigForCurrentUser (&config))
            return std::nullopt;

        UserSettings settings;
        settings.autoDetect = config.fAutoDetect != FALSE;
        settings.script = takeText (config.lpszAutoConfigUrl);
        settings.proxyList = takeText (config.lpszProxy);
        settings.bypassList = takeText (config.lpszProxyBypass);
        return settings;
    }

    /** The host and port libcurl will connect to, read by libcurl's own parser. */
    std::optional<std::pair<juce::String, int>> hostAndPortOf (const juce::String& url)
    {
        std::unique_ptr<CURLU, decltype (&curl_url_cleanup)> parsed (curl_url(), curl_url_cleanup);
        char* host = nullptr;
        char* port = nullptr;

        if (parsed == nullptr || curl_url_set (parsed.get(), CURLUPART_URL, url.toRawUTF8(), 0) != CURLUE_OK
            || curl_url_get (parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
            return std::nullopt;

        const juce::String hostText (host);
        curl_free (host);

        if (curl_url_get (parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return std::nullopt;

        const auto portNumber = juce::String (port).getIntValue();
        curl_free (port);
        return std::make_pair (hostText, portNumber);
    }

    /** One detection or script run on a thread of its own: WPAD's DHCP and DNS queries have no
        time-out the caller can set, and may take seconds on a real network. */
    struct Lookup
    {
        Lookup (juce::String urlToAsk, bool detect, juce::String scriptURL)
            : url (std::move (urlToAsk)), autoDetect (detect), script (std::move (scriptURL)),
              urlText (url.toWideCharPointer()), scriptText (script.toWideCharPointer())
        {
        }

        bool isFor (const juce::String& otherURL, bool detect, const juce::String& otherScript) const
        {
            return url == otherURL && autoDetect == detect && script == otherScript;
        }

        const juce::String url;
        const bool autoDetect;
        const juce::String script;

        // What WinHTTP is handed, made on the requesting thread: the lookup's thread reads only these.
        const std::wstring urlText, scriptText;

        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::optional<SystemProxySettings> answer;   // none: neither detection nor script gave one
    };

    // Runs on the lookup's own thread.
    void runLookup (const std::shared_ptr<Lookup>& lookup, int limitMs)
    {
        std::optional<SystemProxySettings> answer;

        if (auto* session = WinHttpOpen (L"Quenrow Firmware Update", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0))
        {
            // Bounds the script's download; the detection itself is bounded by the caller's wait.
            WinHttpSetTimeouts (session, limitMs, limitMs, limitMs, limitMs);

            WINHTTP_AUTOPROXY_OPTIONS options {};
            options.dwFlags = (lookup->autoDetect ? WINHTTP_AUTOPROXY_AUTO_DETECT : 0)
                            | (lookup->scriptText.empty() ? 0 : WINHTTP_AUTOPROXY_CONFIG_URL);
            options.dwAutoDetectFlags = lookup->autoDetect ? (WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A) : 0;
            options.lpszAutoConfigUrl = lookup->scriptText.empty() ? nullptr : lookup->scriptText.c_str();
            options.fAutoLogonIfChallenged = TRUE;

            WINHTTP_PROXY_INFO info {};

            if (WinHttpGetProxyForUrl (session, lookup->urlText.c_str(), &options, &info))
            {
                auto proxyList = takeText (info.lpszProxy);
                auto bypassList = takeText (info.lpszProxyBypass);

                if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY)
                    proxyList.clear();

                answer.emplace (proxyList, bypassList);
            }

            WinHttpCloseHandle (session);
        }

        {
            const std::lock_guard<std::mutex> guard (lookup->lock);
            lookup->answer = std::move (answer);
            lookup->done = true;
        }

        lookup->finished.notify_all();
    }

    /** Waits for the lookup until the deadline or a stop; true once it is done. */
    bool waitFor (Lookup& lookup, double deadlineMs, const std::function<bool()>& shouldStop)
    {
        std::unique_lock<std::mutex> guard (lookup.lock);

        while (! lookup.done)
        {
            const auto left = deadlineMs - juce::Time::getMillisecondCounterHiRes();

            if (left <= 0 || shouldStop())
                return false;

            lookup.finished.wait_for (guard, std::chrono::milliseconds (juce::jlimit (1, 20, (int) left)));
        }

        return true;
    }
}

//==============================================================================
struct SystemProxy::Pimpl
{
    /** The answer of detection or script for this address, or none (failed, not within the
        limit, or stopped). At most one lookup runs at a time: one that outlived an earlier
        request's wait is waited for again rather than joined by another. */
    std::optional<SystemProxySettings> autoConfigured (const juce::String& url, bool autoDetect, const juce::String& script,
                                                       int limitMs, const std::function<bool()>& shouldStop)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + limitMs;

        if (running != nullptr)
        {
            if (! waitFor (*running, deadline, shouldStop))
                return std::nullopt;

            const auto earlier = std::exchange (running, nullptr);

            if (earlier->isFor (url, autoDetect, script))
                return earlier->answer;
        }

        running = std::make_shared<Lookup> (url, autoDetect, script);

        try
        {
            std::thread (runLookup, running, limitMs).detach();
        }
        catch (const std::system_error&)
        {
            running = nullptr;
            return std::nullopt;
        }

        if (! waitFor (*running, deadline, shouldStop))
            return std::nullopt;

        return std::exchange (running, nullptr)->answer;
    }

    std::shared_ptr<Lookup> running;
};

SystemProxy::SystemProxy()
    : pimpl (std::make_unique<Pimpl>())
{
}

SystemProxy::~SystemProxy() = default;

juce::String SystemProxy::proxyFor (const juce::String& url, int limitMs, const std::function<bool()>& shouldStop)
{
    if (environmentNamesProxy())
        return {};

    const auto settings = readUserSettings();
    const auto target = hostAndPortOf (url);

    if (! settings.has_value() || ! target.has_value())
        return {};

    const auto& [host, port] = *target;

    // As Windows does: what detection or the script answers wins; the proxy set by hand serves
    // when neither is on or neither answers.
    if (settings->autoDetect || settings->script.isNotEmpty())
        if (const auto answer = pimpl->autoConfigured (url, settings->autoDetect, settings->script, limitMs, shouldStop))
            return answer->proxyFor (host, port);

    return SystemProxySettings (settings->proxyList, settings->bypassList).proxyFor (host, port);
}

} // namespace Quenrow
