#pragma once

#include "FirmwareDownloader.h"
#include "HttpClient.h"

namespace Quenrow
{

/**
    The firmware server's list of published versions for one model: the request,
    the strict all-or-nothing parse of the "FWLIST:" reply, and the newest-first order.
*/
class FirmwareList
{
public:
    enum class Outcome { valid, downloadFailed, invalid };

    /** The check waits on the message thread: a server that does not accept the connection within
        500 ms is given up, the name lookup and the TLS handshake get a few seconds on a slow link,
        and the whole exchange ends within seconds. A list is a few entries; the cap is far above
        any, so that a long reply (an error page, say) is judged by its content, not its length,
        and low enough that parsing the longest valid list does not hold the window for long. */
    static constexpr size_t maxBodyBytes = 1024 * 1024;
    static constexpr HttpClient::Limits requestLimits { 500, 4000, 6000, 0, 0, maxBodyBytes };

    /** The server's base URL followed by "?deviceid=" and 1, 16, or 0 for any other model. */
    static juce::URL getRequestURL (const juce::String& serverURL, DeviceID model);

    /** Fetches and parses the list for the model; fills record.targetDevice and record.firmwareList.
        The list is left empty unless the outcome is valid. */
    static Outcome download (HttpClient& client, const juce::String& serverURL,
                             DeviceID model, FirmwareDownloader& record);

    /** Parses a whole reply body. An empty body counts as a failed download, as no reply at all does;
        a body that is not well-formed UTF-8, or holds a NUL byte, is an invalid list. */
    static Outcome parse (const juce::MemoryBlock& body, juce::Array<FirmwareListEntry>& list);

    /** True when the bytes are well-formed UTF-8 without a NUL byte: the only bytes ever made
        into text. JUCE's strings assume as much and read past a malformed sequence. */
    static bool isWellFormedText (const void* data, size_t size);

    /** Inserts by bisection so that the list stays newest first; an equal version goes next to its twin. */
    static void insertNewestFirst (juce::Array<FirmwareListEntry>& list, const FirmwareListEntry& entry);

    /** The user's sentence for a failed outcome; empty for valid. */
    static juce::String getMessageForOutcome (Outcome outcome);
};

} // namespace Quenrow
