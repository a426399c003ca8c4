/*
 * Runs real HTTPS downloads against different proxy settings and checks which way each one
 * travelled. Every test hands a table of cases to one fixture method, which writes the case's
 * registry values and environment variables, fetches the firmware list with a new client, and then
 * judges the returned message together with the number of CONNECT lines the proxy added to its
 * log. The registry and the process environment are state shared by all cases, so each case
 * rewrites the registry values in full and removes its own variables. The earlier registry values
 * are read when the fixture is constructed, before anything is written, and go back in TearDown.
 */
#include "unit/HttpsDownload.h"
#include <windows.h>
#include <optional>

// The system's proxy on Windows, set only where Internet Options keeps it (the user's registry),
// judged by Wine's WinHTTP and a real CONNECT proxy: Debian's tinyproxy on the host, started by
// tests/windows/proxy-test.sh, which names it and its log in the environment. Without them the
// tests are skipped (they run in their own ctest test, windows_system_proxy).
using namespace HttpsDownloadCases;

namespace
{
    const wchar_t* const settingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    const wchar_t* const connectionsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

    // The flags of DefaultConnectionSettings, as Internet Options writes them.
    constexpr DWORD flagDirect = 1, flagProxy = 2, flagScript = 4, flagDetect = 8;

    juce::String environment (const char* name)
    {
        return juce::SystemStats::getEnvironmentVariable (name, {});
    }

    /** One registry value as it was, put back by restore(). */
    struct SavedValue
    {
        // Reads the value at construction, so an object must exist before the first write to that
        // value. A value that can't be read leaves valueType empty, which restore() takes to mean
        // that it was absent.
        SavedValue (const wchar_t* keyPath, const wchar_t* valueName)
            : key (keyPath), name (valueName)
        {
            DWORD type = 0, size = 0;

            // With no buffer this call only reports the size needed; the second call fetches the
            // bytes and sets size to what it really copied, hence the second resize.
            if (RegGetValueW (HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, nullptr, &size) == ERROR_SUCCESS)
            {
                data.resize (size);
                RegGetValueW (HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, data.data(), &size);
                data.resize (size);
                valueType = type;
            }
        }

        void restore() const
        {
            HKEY handle = nullptr;
            // Opens the key, or creates it if it isn't there, so a value can be put back even when
            // its key has gone.
            RegCreateKeyExW (HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);

            // A value that did not exist is deleted, not written empty, since an empty value and a
            // missing one are different settings.
            if (valueType.has_value())
                RegSetValueExW (handle, name, 0, *valueType, data.data(), (DWORD) data.size());
            else
                RegDeleteValueW (handle, name);

            RegCloseKey (handle);
        }

        // Neither pointer is owned: the strings must outlive the object, as the literals used here
        // do.
        const wchar_t* key;
        const wchar_t* name;
        std::optional<DWORD> valueType;
        std::vector<BYTE> data;
    };

    // Creates the key when needed and stores the bytes unchanged. It has to return void because
    // ASSERT_EQ leaves the function with a plain return.
    void setValue (const wchar_t* key, const wchar_t* name, DWORD type, const void* data, size_t size)
    {
        HKEY handle = nullptr;
        ASSERT_EQ (RegCreateKeyExW (HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr), ERROR_SUCCESS);
        ASSERT_EQ (RegSetValueExW (handle, name, 0, type, static_cast<const BYTE*> (data), (DWORD) size), ERROR_SUCCESS);
        RegCloseKey (handle);
    }

    void setText (const wchar_t* key, const wchar_t* name, const juce::String& text)
    {
        const auto* wide = text.toWideCharPointer();
        setValue (key, name, REG_SZ, wide, (wcslen (wide) + 1) * sizeof (wchar_t));
    }

    /** What Internet Options writes for these settings: the connection's settings blob (version,
        counter, flags, then the proxy, bypass and script texts each after its length), and the
        older single values beside it. */
    void writeInternetOptions (DWORD flags, const juce::String& proxy, const juce::String& bypass, const juce::String& script)
    {
        juce::MemoryOutputStream blob;
        blob.writeInt (0x46);
        blob.writeInt (1);
        blob.writeInt ((int) flags);

        for (const auto& text : { proxy, bypass, script })
        {
            blob.writeInt ((int) text.getNumBytesAsUTF8());
            blob.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
        }

        blob.writeRepeatedByte (0, 32);
        setValue (connectionsKey, L"DefaultConnectionSettings", REG_BINARY, blob.getData(), blob.getDataSize());

        // Flags of 3 (direct and proxy) give 1, and flags of 1 give 0. ProxyServer is written
        // either way, so a case can keep a proxy address that is switched off.
        const DWORD enabled = (flags & flagProxy) != 0 ? 1 : 0;
        setValue (settingsKey, L"ProxyEnable", REG_DWORD, &enabled, sizeof (enabled));
        setText (settingsKey, L"ProxyServer", proxy);
        setText (settingsKey, L"ProxyOverride", bypass);
        setText (settingsKey, L"AutoConfigURL", script);
    }

    const wchar_t* const proxyVariables[] = { L"https_proxy", L"HTTPS_PROXY", L"all_proxy", L"ALL_PROXY", L"no_proxy", L"NO_PROXY" };

    // How a case's download is expected to travel: through tinyproxy, straight to the server, or
    // not at all because the proxy can't be reached.
    enum class Route { tunnel, direct, refusedAtProxy };

    // One row of a test's table. The rows are filled by position, so a change in the order of
    // these fields must be made in every table too.
    struct ProxyCase
    {
        const char* what;
        DWORD flags;
        juce::String proxy, bypass, script;
        std::vector<std::pair<const wchar_t*, juce::String>> environment;
        Route expected;
    };

    /** The HTTPS firmware server, the host's CONNECT proxy and a plain-http server for proxy
        scripts; the user's Internet settings and the proxy variables are put back after each test. */
    class SystemProxyUnderWine : public HttpsDownload
    {
    protected:
        void SetUp() override
        {
            HttpsDownload::SetUp();
            proxy = environment ("QUENROW_TEST_PROXY");
            proxyLog = juce::File (environment ("QUENROW_TEST_PROXY_LOG"));

            // GTEST_SKIP returns from SetUp, but TearDown still runs. It then writes back the
            // registry values as they were read and finds no saved variables.
            if (proxy.isEmpty() || ! proxyLog.existsAsFile())
                GTEST_SKIP() << "no CONNECT proxy given (tests/windows/proxy-test.sh runs these)";

            for (auto* name : proxyVariables)
            {
                wchar_t value[4096] = {};
                savedVariables.emplace_back (name, GetEnvironmentVariableW (name, value, 4096) > 0 ? std::optional<std::wstring> (value) : std::nullopt);
                // Cleared so that a proxy variable inherited from the shell can't decide a case.
                SetEnvironmentVariableW (name, nullptr);
            }

            ASSERT_TRUE (scripts.startPlainHttp());
        }

        void TearDown() override
        {
            for (const auto& value : savedValues)
                value.restore();

            for (const auto& [name, value] : savedVariables)
                SetEnvironmentVariableW (name, value.has_value() ? value->c_str() : nullptr);

            HttpsDownload::TearDown();
        }

        // Reads the whole log afresh on each call. The log also holds lines from earlier cases, so
        // callers compare the counts before and after a download.
        int countLines (const juce::String& fragment) const
        {
            int count = 0;

            for (const auto& line : juce::StringArray::fromLines (proxyLog.loadFileAsString()))
                if (line.contains (fragment))
                    ++count;

            return count;
        }

        void expectEachRoute (const std::vector<ProxyCase>& cases, double timeScale = 1.0)
        {
            // The closing space ends the port number, so a server on port 4433 isn't credited with
            // a request for port 44330.
            const auto request = "CONNECT 127.0.0.1:" + juce::String (server.getPort()) + " ";

            for (const auto& c : cases)
            {
                SCOPED_TRACE (c.what);
                // The settings must be in place before the fetch, as they are what it is to
                // follow.
                writeInternetOptions (c.flags, c.proxy, c.bypass, c.script);

                for (const auto& [name, value] : c.environment)
                    SetEnvironmentVariableW (name, value.toWideCharPointer());

                // Declared before the client, whose callback holds a reference to it, so that it
                // outlives the client. Both are new for each case, which keeps one case's
                // diagnostic lines out of the next.
                juce::StringArray lines;
                Quenrow::HttpClient caseClient { [&lines] (const juce::String& line) { lines.add (line); } };
                caseClient.setCertificateAuthorities (certificates->file ("ca.pem"));
                caseClient.setTimeScale (timeScale);
                const auto tunnelsBefore = countLines (request);

                const auto message = fetch (Fetch::list, server.getBaseURL(), caseClient);

                // tinyproxy logs each request as it takes it, before it answers.
                const auto tunnels = countLines (request) - tunnelsBefore;

                switch (c.expected)
                {
                    // An empty message alone would not prove the route, since a direct download
                    // succeeds too; the one new CONNECT line does.
                    case Route::tunnel:
                        EXPECT_EQ (message, juce::String()) << lines.joinIntoString ("\n");
                        EXPECT_EQ (tunnels, 1);
                        break;

                    // The tables pair this route with the dead proxy, so a client that wrongly
                    // used the configured proxy would fail to download, not merely take another
                    // way.
                    case Route::direct:
                        EXPECT_EQ (message, juce::String()) << lines.joinIntoString ("\n");
                        EXPECT_EQ (tunnels, 0);
                        break;

                    case Route::refusedAtProxy:
                        EXPECT_EQ (message, listFailed);
                        // Guards the lines[0] below. A failure here leaves the whole function, so
                        // the remaining cases are not run.
                        ASSERT_EQ (lines.size(), 1);
                        EXPECT_TRUE (lines[0].contains ("through the system's proxy http://" + deadProxy + ": ")) << lines[0];
                        break;
                }

                // A leftover would decide the next case: with https_proxy still set, the all_proxy
                // case could pass without all_proxy being read.
                for (const auto& variable : c.environment)
                    SetEnvironmentVariableW (variable.first, nullptr);
            }
        }

        /** Serves this proxy script on the plain-http server; its address. */
        juce::String publishScript (const juce::String& name, const juce::String& body)
        {
            // Scripts gather in scriptFiles and the whole set is handed over each time, so a
            // second script doesn't displace the first. The server must already be running, as its
            // address goes into the result.
            scriptFiles.setFile (name, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()));
            scripts.setCatalogue (scriptFiles);
            return scripts.getBaseURL() + name;
        }

        juce::String proxy;                          // tinyproxy's "127.0.0.1:port"
        juce::File proxyLog;
        const juce::String deadProxy { "127.0.0.1:1" };   // nothing listens there
        QuenrowSim::FirmwareCatalogue scriptFiles;
        QuenrowSim::FirmwareServer scripts;
        // Covers each registry value that writeInternetOptions() sets; a value added there needs
        // an entry here to be put back.
        std::vector<SavedValue> savedValues { { connectionsKey, L"DefaultConnectionSettings" }, { settingsKey, L"ProxyEnable" },
                                              { settingsKey, L"ProxyServer" }, { settingsKey, L"ProxyOverride" },
                                              { settingsKey, L"AutoConfigURL" } };
        std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> savedVariables;
    };
}

//==============================================================================
TEST_F (SystemProxyUnderWine, ProxySetByHandWithItsBypassList)
{
    const auto viaProxy = flagDirect | flagProxy;

    expectEachRoute ({
        { "the proxy",                              viaProxy,              proxy,     {},              {}, {}, Route::tunnel },
        { "the proxy for https only",               viaProxy,              "http=" + deadProxy + ";https=" + proxy, {}, {}, {}, Route::tunnel },
        { "an unreachable proxy is the cause named", viaProxy,             deadProxy, {},              {}, {}, Route::refusedAtProxy },
        { "a bypass entry for the host",            viaProxy,              deadProxy, "127.0.0.1",     {}, {}, Route::direct },
        { "a bypass entry with a wildcard",         viaProxy,              deadProxy, "*.test;127.0.0.*", {}, {}, Route::direct },
        { "<local> is not a host with dots",        viaProxy,              proxy,     "<local>",       {}, {}, Route::tunnel },
        { "switched off, the proxy is kept unused", flagDirect,            deadProxy, {},              {}, {}, Route::direct },
        { "detection finds nothing: the hand-set proxy", viaProxy | flagDetect, proxy, {},         {}, {}, Route::tunnel },
    });
}

TEST_F (SystemProxyUnderWine, TheEnvironmentComesFirst)
{
    const auto viaDeadProxy = flagDirect | flagProxy;

    // The system's proxy is the dead one in each row, so a download succeeds only if the variable
    // is obeyed.
    expectEachRoute ({
        { "https_proxy over the system's",  viaDeadProxy, deadProxy, {}, {}, { { L"https_proxy", "http://" + proxy } }, Route::tunnel },
        { "all_proxy over the system's",    viaDeadProxy, deadProxy, {}, {}, { { L"all_proxy", "http://" + proxy } },   Route::tunnel },
        { "no_proxy holds for the system's", viaDeadProxy, deadProxy, {}, {}, { { L"no_proxy", "127.0.0.1" } },          Route::direct },
    });
}

TEST_F (SystemProxyUnderWine, ProxyScriptWinsOverTheHandSetProxy)
{
    // The script offers DIRECT as a fallback, so the download could succeed without the proxy; the
    // CONNECT count tells the two apart.
    const auto toProxy = publishScript ("to-proxy.pac", "function FindProxyForURL (url, host)\n"
                                        "{ return shExpMatch (url, \"https://127.0.0.1:*\") ? \"PROXY " + proxy + "; DIRECT\" : \"DIRECT\"; }\n");
    const auto toServer = publishScript ("direct.pac", "function FindProxyForURL (url, host) { return \"DIRECT\"; }\n");

    expectEachRoute ({
        { "the script names the proxy",                   flagDirect | flagScript,               {},        {}, toProxy,  {}, Route::tunnel },
        { "the script says DIRECT over a hand-set proxy", flagDirect | flagScript | flagProxy, deadProxy, {}, toServer, {}, Route::direct },
    });
}

TEST_F (SystemProxyUnderWine, AScriptThatNeverArrivesIsGivenUpAfterTheLimit)
{
    const auto script = publishScript ("never.pac", "function FindProxyForURL (url, host) { return \"DIRECT\"; }\n");
    scripts.setFileFault (QuenrowSim::FirmwareServer::Fault::stalled);

    // With the limits halved the lookup gives up after 1.5 s; the hand-set proxy serves then.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    expectEachRoute ({ { "stalled script, hand-set proxy", flagDirect | flagScript | flagProxy, proxy, {}, script, {}, Route::tunnel } }, 0.5);
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - started;

    // The lower bound shows that the client did wait for the script before turning to the hand-set
    // proxy. The upper one leaves 5 s for the download itself: with a 1.5 s limit, 1500 ms up to
    // just under 6500 ms passes.
    EXPECT_GE (tookMs, 0.5 * Quenrow::HttpClient::proxyLookupMs);
    EXPECT_LT (tookMs, 0.5 * Quenrow::HttpClient::proxyLookupMs + 5000) << "the lookup was not bounded";
}
