/*
 * Opens libcurl at run time and looks up its functions by name, so callers go through pointers
 * that stay null until load() has filled them. One lock covers load(), isLoaded() and the
 * destructor, so a second thread calling load() waits for the first attempt to end and gets its
 * result.
 */
#include "CurlLibrary.h"

namespace Quenrow
{

CurlLibrary::CurlLibrary (juce::String libraryName)
    : name (std::move (libraryName))
{
}

CurlLibrary::~CurlLibrary()
{
    const juce::ScopedLock sl (lock);

    // Only a successful globalInit sets loaded, so the cleanup pairs with it. It must run here,
    // while the library member is still open.
    if (loaded)
        globalCleanup();
}

bool CurlLibrary::load()
{
    const juce::ScopedLock sl (lock);

    if (attempted)
        return loaded;

    // Set before trying, so a failure is final for this object: later calls return false without
    // opening the library again.
    attempted = true;

    if (! library.open (name))
        return false;

    // The chain stops at the first name not found, leaving the later pointers null.
    const bool complete = resolve (globalInit, "curl_global_init")
                       && resolve (globalCleanup, "curl_global_cleanup")
                       && resolve (easyInit, "curl_easy_init")
                       && resolve (easySetopt, "curl_easy_setopt")
                       && resolve (easyPerform, "curl_easy_perform")
                       && resolve (easyGetinfo, "curl_easy_getinfo")
                       && resolve (easyCleanup, "curl_easy_cleanup")
                       && resolve (easyStrerror, "curl_easy_strerror")
                       && resolve (urlNew, "curl_url")
                       && resolve (urlSet, "curl_url_set")
                       && resolve (urlGet, "curl_url_get")
                       && resolve (urlCleanup, "curl_url_cleanup")
                       && resolve (freeMemory, "curl_free")
                       && resolve (versionInfo, "curl_version_info");

    // Global set-up once per load; libcurl counts the calls and is thread-safe here since 7.84.
    if (! complete || globalInit (CURL_GLOBAL_DEFAULT) != CURLE_OK)
    {
        // Pointers already resolved would dangle once the library is closed.
        forgetFunctions();
        library.close();
        return false;
    }

    loaded = true;
    return true;
}

bool CurlLibrary::isLoaded() const
{
    const juce::ScopedLock sl (lock);
    return loaded;
}

void CurlLibrary::forgetFunctions()
{
    globalInit = nullptr;
    globalCleanup = nullptr;
    easyInit = nullptr;
    easySetopt = nullptr;
    easyPerform = nullptr;
    easyGetinfo = nullptr;
    easyCleanup = nullptr;
    easyStrerror = nullptr;
    urlNew = nullptr;
    urlSet = nullptr;
    urlGet = nullptr;
    urlCleanup = nullptr;
    freeMemory = nullptr;
    versionInfo = nullptr;
}

template <typename Function>
bool CurlLibrary::resolve (Function& target, const char* functionName)
{
    target = reinterpret_cast<Function> (library.getFunction (functionName));
    return target != nullptr;
}

} // namespace Quenrow
