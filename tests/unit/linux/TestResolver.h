#pragma once

/**
    The test binary's own getaddrinfo, in front of the C library's: libcurl's resolver thread
    calls it for every name. Two reserved test domains behave as the tests need; every other
    name goes to the C library unchanged.

    - A name under stallingDomain hangs for stallMs, then is not found: a DNS server that does not
      answer.
    - A name under dualStackDomain resolves to 2001:db8::2, 2001:db8::3 and 127.0.0.1, in that order:
      a host with two IPv6 addresses published ahead of its IPv4 one, as CDNs do.
*/
namespace QuenrowTest::TestResolver
{
    constexpr const char* stallingDomain = ".stalled-lookup.test";
    constexpr int stallMs = 3000;

    constexpr const char* dualStackDomain = ".dual-stack.test";
    constexpr const char* dualStackAddresses[] = { "2001:db8::2", "2001:db8::3", "127.0.0.1" };

    /** Lookups hanging in the stalling domain right now. */
    int getNumStalledLookups();
}
