/*
 * Checks that each download of the firmware list or file ends with the right message for the user,
 * and that proxy settings strings are read correctly. The HttpsDownload tests put the fixture's
 * server into a faulty state, fetch through its client, then compare two results: the message
 * shown to the user, which many faults share, and the client's last failure text, which tells
 * those faults apart. The address test drives an HttpClient of its own, with a small body limit
 * and no server. The proxy tests need no network: they feed strings to SystemProxySettings and
 * compare the chosen proxy.
 */
#include "HttpsDownload.h"
#include <quenrow_upgrade/SystemProxySettings.h>
#include <atomic>
#include <thread>

using Quenrow::DeviceID;
using Quenrow::FirmwareDownloader;
using Quenrow::FirmwareFile;
using Quenrow::FirmwareUpgrader;
using Quenrow::HttpClient;
using QuenrowSim::ContainerBuilder;
using QuenrowSim::FirmwareCatalogue;
using QuenrowSim::FirmwareServer;
using Fault = FirmwareServer::Fault;
using namespace HttpsDownloadCases;

namespace
{
    /** A list of valid entries, longer than any real one. */
    std::string longList (int entries)
    {
        // The prefix stands once, before the first entry; with 0 entries it would be the whole
        // result.
        std::string list = "FWLIST:";

        // The separator goes before each entry except the first, so the list never ends in ";".
        // Two entries give "FWLIST:2.7:<digest>;2.7:<digest>". The entries are identical, so the
        // table row using this also shows that repeated versions are accepted.
        for (int i = 0; i < entries; ++i)
            list += (i == 0 ? "" : ";") + std::string ("2.7:") + digestA;

        return list;
    }

    /** An error page as a web server or CDN sends it with status 200: long, and not a list. */
    std::string longErrorPage (size_t bytes)
    {
        // The page must lack the "FWLIST:" prefix, so that its content is what gets it rejected.
        // Its row expects listInvalid; a body over the size limit would give listFailed instead.
        std::string page = "<!DOCTYPE html>\n<html><head><title>Service unavailable</title></head><body>\n";

        // The size is tested before a paragraph is added, and the closing tags come after the
        // loop, so the result is at least the requested size and slightly more, never less.
        while (page.size() < bytes)
            page += "<p>The service is unavailable. Please try again later.</p>\n";

        return page + "</body></html>\n";
    }
}

//==============================================================================
TEST_F (HttpsDownload, EachNetworkFaultEndsWithTheMessageTheUserSees)
{
    // A second server without TLS, offering a valid list. If the client ever followed a plain http
    // address, the fetch would have something good to return, so the refusals in the table can't
    // be mistaken for a missing server or a bad list.
    FirmwareServer plainServer;
    ASSERT_TRUE (plainServer.startPlainHttp());
    plainServer.updateCatalogue ([] (FirmwareCatalogue& c) { c.setListBody (tikka2, juce::String ("FWLIST:2.7:" + digestA)); });

    // The largest valid file today is 128,004 bytes; a later format may be larger.
    const auto newerAndLarger = ContainerBuilder (tikka2, "3.0").withCodePages (4, 127).withFormatVersion (257)
                                                                 .withSizeChange (96 * 1024).build();
    // Guards the "newer and larger" row: the file must really exceed the largest size known today,
    // or the row would no longer prove that such a file is downloaded whole and reported as newer
    // (fileNewer) rather than cut off as a failed download (fileFailed).
    ASSERT_GT (newerAndLarger.getSize(), FirmwareFile::largestFileBytes);
    // The digest is computed from the very file that is served, so list and file agree and a
    // digest mismatch can't be what decides the outcome.
    const auto listOf = [] (const juce::MemoryBlock& f) { return "FWLIST:3.0:" + FirmwareFile::getDigest (f).toStdString(); };

    // Returns a setup step for a table row instead of setting the fault at once, so it takes
    // effect only when its row runs. The inner lambda copies f because the outer call has returned
    // by then. List and file get the same fault, so one helper serves both kinds of row. Where a
    // limit is counted, the table tests both sides of it: five redirects succeed, six fail.
    const auto fault = [this] (Fault f) { return [this, f] { server.setListFault (f); server.setFileFault (f); }; };

    // Certificate refusals are proven on Linux (HttpClientLinuxTests.cpp): elsewhere the TLS library may be the system's.
    expectEach ({
        { "list served",                   [] {},                              Fetch::list, {} },
        { "file served",                   [] {},                              Fetch::file, {} },
        { "handshake held 800 ms",         [this] { server.setHandshakeDelay (800); },   Fetch::list, {} },
        { "five redirects",                [this] { server.setRedirects (5); },          Fetch::list, {} },
        { "truncated list",                fault (Fault::truncatedBody),       Fetch::list, listFailed, "Failure when receiving data" },
        { "truncated file",                fault (Fault::truncatedBody),       Fetch::file, fileFailed, "Failure when receiving data" },
        { "terabyte Content-Length list",  fault (Fault::hugeContentLength),   Fetch::list, listFailed, "Maximum file size exceeded" },
        { "terabyte Content-Length file",  fault (Fault::hugeContentLength),   Fetch::file, fileFailed, "Maximum file size exceeded" },
        { "endless list",                  fault (Fault::endlessBody),         Fetch::list, listFailed, "body longer than" },
        { "endless file",                  fault (Fault::endlessBody),         Fetch::file, fileFailed, "body longer than" },
        { "endless trailers after list",   fault (Fault::endlessTrailers),     Fetch::list, listFailed, "trailers longer than" },
        { "endless trailers after file",   fault (Fault::endlessTrailers),     Fetch::file, fileFailed, "trailers longer than" },
        { "trickled list",                 fault (Fault::trickledBody),        Fetch::list, listFailed, "Timeout was reached", 0.25 },
        { "trickled file",                 [this, fault] { fault (Fault::trickledBody)(); server.setTrickleInterval (50); },
                                                                               Fetch::file, fileFailed, "Timeout was reached", 0.1 },
        { "404 page as list",              fault (Fault::errorPage),           Fetch::list, listInvalid },
        { "404 page as file",              fault (Fault::errorPage),           Fetch::file, fileInvalid },
        { "long error page as list",       [&] { serve (file, longErrorPage (200 * 1024)); },             Fetch::list, listInvalid },
        { "list of 1500 entries",          [&] { serve (file, longList (1500)); },                         Fetch::list, {} },
        { "newer and larger file format",  [&] { serve (newerAndLarger, listOf (newerAndLarger)); },       Fetch::file, fileNewer },
        { "six redirects",                 [this] { server.setRedirects (6); },          Fetch::list, listFailed, "redirects" },
        { "redirect to plain http",        [&] { server.setRedirects (1); server.setRedirectBase (plainServer.getBaseURL()); },
                                                                               Fetch::list, listFailed, "Unsupported protocol" },
        { "plain http on loopback",        [&] { otherServer = plainServer.getBaseURL(); },  Fetch::list, listFailed, "Unsupported protocol" },
    });

    // Plain http was refused before the plain server was asked anything, also after a redirect.
    EXPECT_TRUE (plainServer.getRequests().isEmpty());
}

TEST_F (HttpsDownload, EndlessTrailersStopAtTheHeaderBound)
{
    // The table only looks for "trailers longer than"; here the full start of the failure text and
    // the amount sent are checked as well.
    server.setListFault (Fault::endlessTrailers);

    EXPECT_EQ (fetch (Fetch::list), listFailed);
    // The user's message is the same for other failed list downloads, so only this text proves
    // that the header bound, and not a timeout, ended the request.
    EXPECT_TRUE (client.getLastFailure().startsWith ("response headers and trailers longer than"));

    // The server got rid of a few socket buffers' worth at most, not an unbounded stream.
    EXPECT_GT (server.getTrailerBytes(), (juce::int64) HttpClient::maxHeaderBytes);
    // An upper limit of 67,108,864 bytes leaves ample room for data already sent into socket
    // buffers when the client stops reading, yet a client that kept reading would pass it.
    EXPECT_LT (server.getTrailerBytes(), (juce::int64) 64 * 1024 * 1024);
}

TEST_F (HttpsDownload, CancelEndsTheRequestDuringTheBody)
{
    server.setFileFault (Fault::trickledBody);
    // The condition holds the cancel back until the server has sent part of the body. Cancelling
    // earlier could end the request while connecting, which is a different path.
    const auto fetched = fetchFileAndCancel (server.getBaseURL(), [this] { return server.getTrickledBytes() > 0; });

    // The first two checks give the others their meaning: the body had started, and the request
    // was still running when it was cancelled. Without them, a timeout on the slow body could
    // produce the same fileFailed message.
    EXPECT_TRUE (fetched.wasUnderWay) << "no byte of the body came";
    EXPECT_FALSE (fetched.returnedBeforeCancel);
    EXPECT_EQ (fetched.message, fileFailed);
    EXPECT_EQ (fetched.lastFailure, "cancelled");
}

TEST (HttpClientAddresses, OnlyHttpsAndFileURLsBounded)
{
    // Declared before the client, whose callback holds a reference to it, so it is destroyed after
    // the client.
    juce::StringArray diagnostics;
    HttpClient client { [&] (const juce::String& line) { diagnostics.add (line); } };
    juce::MemoryBlock body;
    // The last value is the body limit in bytes, which the file cases below test exactly: 16 bytes
    // pass, 17 fail.
    const HttpClient::Limits small { 500, 1000, 2000, 0, 0, 16 };

    // Refused before any connection is tried: nothing listens on these.
    for (const auto* url : { "http://fw.example/list", "http://127.0.0.1:1/list", "ftp://127.0.0.1/list" })
    {
        SCOPED_TRACE (url);
        EXPECT_FALSE (client.get (juce::URL (url), small, body));
        EXPECT_TRUE (client.getLastFailure().startsWith ("Unsupported protocol")) << client.getLastFailure();
    }

    // One diagnostic line for each refused address, counted before the file cases so that they
    // can't affect the number.
    EXPECT_EQ (diagnostics.size(), 3);

    const auto temp = juce::File::createTempFile ("body");
    ASSERT_TRUE (temp.replaceWithText ("0123456789abcdef"));
    EXPECT_TRUE (client.get (juce::URL (temp), small, body));
    EXPECT_EQ (body.getSize(), 16u);

    // One byte over the limit. A file URL obeys the same body limit as a download.
    ASSERT_TRUE (temp.replaceWithText ("0123456789abcdefX"));
    EXPECT_FALSE (client.get (juce::URL (temp), small, body));
    // The body still held 16 bytes from the successful call before, so this shows that a failed
    // get leaves neither old nor partial data for the caller to use.
    EXPECT_EQ (body.getSize(), 0u);
    temp.deleteFile();
}

//==============================================================================
TEST (SystemProxySettings, ProxyForAnHttpsAddressAsWindowsWritesIt)
{
    struct Case { const char* proxyList; const char* expected; };

    // The first usable entry wins, and an entry for https beats one for http whatever the order.
    // Unusable entries are skipped, not fatal: the name with a quote gives way to ok.example.
    // Ports must be whole numbers from 1 to 65535, so 0, 65536 and "8x" leave no proxy. If the
    // keyword PROXY weren't dropped, it would read as a host with the default port 80.
    const Case cases[] = {
        { "proxy.example:3128",                                   "http://proxy.example:3128" },
        { "proxy.example",                                        "http://proxy.example:80" },        // Windows' default, not libcurl's 1080
        { "http=web.example:80;https=secure.example:8443",        "http://secure.example:8443" },
        { "https=secure.example:8443 http=web.example:80",        "http://secure.example:8443" },
        { "http=web.example:80;ftp=ftp.example:21",               "" },                               // no https entry, no entry for all
        { "socks=socks.example:1080",                             "" },                               // WinHTTP ignores SOCKS too
        { "http://proxy.example:8080/",                           "http://proxy.example:8080" },
        { "https=https://secure.example:443",                     "https://secure.example:443" },
        { "PROXY 10.0.0.1:3128; DIRECT",                          "http://10.0.0.1:3128" },           // a script's answer, keywords kept
        { "[fd00::1]:3128",                                       "http://[fd00::1]:3128" },
        { "  ;;  first.example:1 ; second.example:2",             "http://first.example:1" },
        { "first host:1;second.example:3",                        "http://first:80" },                // white space separates too
        { "evil\"x.example:3128;ok.example:1",                    "http://ok.example:1" },
        { "proxy.example:0;proxy.example:65536;proxy.example:8x", "" },
        { "",                                                     "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.proxyList);
        EXPECT_EQ (Quenrow::SystemProxySettings (c.proxyList, {}).proxyFor ("fw.example", 443), juce::String (c.expected));
    }

    // A list as long as the registry allows is read no further than the bound.
    const auto longList = juce::String::repeatedString ("x", 100000) + ";late.example:1";
    // Two mistakes would show here: reading on to late.example, or taking the cut-off run of "x"
    // for a host name.
    EXPECT_EQ (Quenrow::SystemProxySettings (longList, {}).getProxy(), "");
}

TEST (SystemProxySettings, BypassListAsWindowsReadsIt)
{
    struct Case { const char* bypassList; const char* host; int port; bool bypassed; };

    // A pattern must match the whole host, ignoring case, and "*" stands for any run of
    // characters. So "*.example" needs the dot and doesn't match plain "example". "<local>"
    // matches names without a dot. A port or scheme in an entry narrows it: "fw.example:8443"
    // bypasses port 8443 but not 443.
    const Case cases[] = {
        { "fw.example",                 "fw.example",       443,  true },
        { "FW.Example",                 "fw.example",       443,  true },
        { "example",                    "fw.example",       443,  false },   // no suffix match without "*"
        { "*.example",                  "fw.example",       443,  true },
        { "*.example",                  "example",          443,  false },
        { "10.*",                       "10.1.2.3",         443,  true },
        { "*example*",                  "cdn.example.net",  443,  true },
        { "<local>",                    "intranet",         443,  true },
        { "<local>",                    "fw.example",       443,  false },
        { "a.example; b.example",       "b.example",        443,  true },
        { "a.example\tb.example",       "b.example",        443,  true },
        { "fw.example:8443",            "fw.example",       443,  false },   // a port must match
        { "fw.example:8443",            "fw.example",       8443, true },
        { "http://fw.example",          "fw.example",       443,  false },   // another scheme's entry
        { "https://fw.example",         "fw.example",       443,  true },
        { "[fd00::1]:443",              "[fd00::1]",        443,  true },
        { "",                           "fw.example",       443,  false },
    };

    for (const auto& c : cases)
    {
        // The host is part of the trace because several rows share a bypass list and differ only
        // in host or port.
        SCOPED_TRACE (juce::String (c.bypassList) + " / " + c.host);
        // The proxy is the same valid entry in each row, so a missing proxy can only come from the
        // bypass list.
        const Quenrow::SystemProxySettings settings ("proxy.example:3128", c.bypassList);
        EXPECT_EQ (settings.bypasses (c.host, c.port), c.bypassed);
        EXPECT_EQ (settings.proxyFor (c.host, c.port), c.bypassed ? juce::String() : juce::String ("http://proxy.example:3128"));
    }
}
