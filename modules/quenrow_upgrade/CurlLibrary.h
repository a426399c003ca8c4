#pragma once

#include <juce_core/juce_core.h>
#include <curl/curl.h>

namespace Quenrow
{

/**
    libcurl loaded at the first request instead of at start. Its TLS chain (GnuTLS, Nettle,
    libidn2, ...) adds about 5.5 MB to the resident set of a process that may never make a
    request, so the HTTP client holds one of these and calls load() before its first transfer.
    Only the library is loaded here: nothing is linked against it, and a missing library or
    function makes load() false, which a client reports like an unreachable server.

        CurlLibrary curl;
        if (curl.load())
            if (auto* easy = curl.easyInit())
                ...

    Thread-safe: any thread may call load(); the function pointers are set once, before
    load() first returns true, and never change afterwards.
*/
class CurlLibrary
{
public:
    /** Debian's GnuTLS flavour, the one libcurl4-gnutls-dev builds against. */
    static constexpr const char* defaultLibraryName = "libcurl-gnutls.so.4";

    explicit CurlLibrary (juce::String libraryName = defaultLibraryName);

    /** Ends libcurl's global state if load() started it, then unloads the library. */
    ~CurlLibrary();

    /** Loads and initialises libcurl the first time; afterwards only says whether that worked. */
    bool load();

    bool isLoaded() const;

    // What the HTTP client calls, valid once load() returned true.
    CURL* (*easyInit)() = nullptr;
    CURLcode (*easySetopt) (CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform) (CURL*) = nullptr;
    CURLcode (*easyGetinfo) (CURL*, CURLINFO, ...) = nullptr;
    void (*easyCleanup) (CURL*) = nullptr;
    const char* (*easyStrerror) (CURLcode) = nullptr;
    CURLU* (*urlNew)() = nullptr;
    CURLUcode (*urlSet) (CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*urlGet) (const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*urlCleanup) (CURLU*) = nullptr;
    void (*freeMemory) (void*) = nullptr;      // curl_free
    curl_version_info_data* (*versionInfo) (CURLversion) = nullptr;

private:
    template <typename Function>
    bool resolve (Function& target, const char* name);

    void forgetFunctions();

    juce::String name;
    mutable juce::CriticalSection lock;
    juce::DynamicLibrary library;
    CURLcode (*globalInit) (long) = nullptr;
    void (*globalCleanup)() = nullptr;
    bool attempted = false;
    bool loaded = false;

    JUCE_DECLARE_NON_COPYABLE (CurlLibrary)
};

} // namespace Quenrow
