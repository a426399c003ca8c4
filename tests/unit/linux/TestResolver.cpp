#include "TestResolver.h"
#include <dlfcn.h>
#include <netdb.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
    // The interposer is a process-wide symbol by nature; so is what it counts.
    std::atomic<int> stalledLookups { 0 };

    using GetAddrInfo = int (*) (const char*, const char*, const addrinfo*, addrinfo**);

    GetAddrInfo libraryGetAddrInfo()
    {
        static const auto real = reinterpret_cast<GetAddrInfo> (dlsym (RTLD_NEXT, "getaddrinfo"));
        return real;
    }

    bool endsWith (const char* name, const char* suffix)
    {
        const auto n = std::strlen (name), s = std::strlen (suffix);
        return n > s && std::strcmp (name + n - s, suffix) == 0;
    }

    // Numeric look-ups through the C library, chained: its freeaddrinfo frees node by node.
    int resolveDualStack (const char* service, const addrinfo* hints, addrinfo** result)
    {
        addrinfo numeric {};

        if (hints != nullptr)
            numeric = *hints;

        numeric.ai_flags |= AI_NUMERICHOST;
        addrinfo* head = nullptr;
        addrinfo** tail = &head;

        for (const auto* address : QuenrowTest::TestResolver::dualStackAddresses)
        {
            addrinfo* found = nullptr;

            if (libraryGetAddrInfo() (address, service, &numeric, &found) != 0)
                continue;   // a family the caller did not ask for

            *tail = found;

            while (*tail != nullptr)
                tail = &(*tail)->ai_next;
        }

        *result = head;
        return head != nullptr ? 0 : EAI_NONAME;
    }
}

int QuenrowTest::TestResolver::getNumStalledLookups()
{
    return stalledLookups.load();
}

// Called by libcurl's resolver thread (and anything else in the test binary that resolves a name).
extern "C" int getaddrinfo (const char* __restrict name, const char* __restrict service,
                            const addrinfo* __restrict hints, addrinfo** __restrict result)
{
    using namespace QuenrowTest::TestResolver;

    if (name != nullptr && endsWith (name, stallingDomain))
    {
        ++stalledLookups;
        std::this_thread::sleep_for (std::chrono::milliseconds (stallMs));
        --stalledLookups;
        return EAI_NONAME;
    }

    if (name != nullptr && endsWith (name, dualStackDomain))
        return resolveDualStack (service, hints, result);

    return libraryGetAddrInfo() (name, service, hints, result);
}
