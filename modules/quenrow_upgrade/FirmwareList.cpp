/*
 * Turns a reply of the form "FWLIST:version:digest;version:digest" into an array sorted newest
 * first. download() resets the record, fetches the body and leaves the rest to parse(), which also
 * serves lists read from a folder. The raw bytes are validated before they become text, then split
 * into entries and inserted in order. Parsing is all or nothing: one bad entry empties the list
 * and makes the whole reply invalid.
 */
#include "FirmwareList.h"

namespace Quenrow
{

namespace
{
    bool isLowerCaseDigest (const juce::String& text)
    {
        return text.length() == 64 && text.containsOnly ("0123456789abcdef");
    }

    // One "version:digest" entry; false for anything that is not exactly that.
    bool parseEntry (const juce::String& entryText, FirmwareListEntry& entry)
    {
        juce::StringArray parts;
        // Empty tokens are kept, so "4.1:" gives two parts and fails on the digest, while a second
        // colon gives three and fails on the count.
        parts.addTokens (entryText, ":", "");

        if (parts.size() != 2)
            return false;

        // Spaces around the digest and upper-case digits are tolerated; the stored form is lower
        // case, which FirmwareFile compares as text.
        const auto digest = parts[1].trim().toLowerCase();

        if (! isLowerCaseDigest (digest))
            return false;

        FirmwareVersion parsed;

        // entry is written only after both halves have parsed, so a false return leaves it
        // unchanged.
        if (! parsed.initFromStr (parts[0].trim().toLowerCase()))
            return false;

        // Rebuilt from the blob so that the stored text is always the canonical one.
        entry.version.initFromBlob (parsed.versionBlob);
        entry.sha256 = digest;
        return true;
    }
}

juce::URL FirmwareList::getRequestURL (const juce::String& serverURL, DeviceID model)
{
    const auto code = getDeviceCode (deviceIDFromCode (getDeviceCode (model)));
    return juce::URL (serverURL + "?deviceid=" + juce::String (code));
}

FirmwareList::Outcome FirmwareList::download (HttpClient& client, const juce::String& serverURL,
                                              DeviceID model, FirmwareDownloader& record)
{
    record.targetDevice = deviceIDFromCode (getDeviceCode (model));
    // Cleared before the request, so a failed download cannot leave the previous model's versions
    // behind.
    record.firmwareList.clearQuick();
    record.firmwareList.minimiseStorageOverheads();

    juce::MemoryBlock body;

    if (! client.get (getRequestURL (serverURL, record.targetDevice), requestLimits, body))
        return Outcome::downloadFailed;

    return parse (body, record.firmwareList);
}

FirmwareList::Outcome FirmwareList::parse (const juce::MemoryBlock& body, juce::Array<FirmwareListEntry>& list)
{
    list.clearQuick();

    // An empty reply counts as a failed transfer, not as a malformed list.
    if (body.isEmpty())
        return Outcome::downloadFailed;

    // Has to precede fromUTF8(), which expects well-formed input and would stop at a NUL.
    if (! isWellFormedText (body.getData(), body.getSize()))
        return Outcome::invalid;

    // Decoded as plain UTF-8 on purpose: a byte-order mark stays in the text and so fails the prefix.
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (body.getData()), static_cast<int> (body.getSize()));
    const juce::String prefix ("FWLIST:");

    if (! text.startsWith (prefix))
        return Outcome::invalid;

    juce::StringArray entryTexts;
    // A trailing semicolon produces an empty last token, which parseEntry() refuses, so the
    // separator may stand only between entries.
    entryTexts.addTokens (text.fromFirstOccurrenceOf (prefix, false, false), ";", "");

    if (entryTexts.isEmpty())
        return Outcome::invalid;

    for (const auto& entryText : entryTexts)
    {
        FirmwareListEntry entry;

        if (! parseEntry (entryText, entry))
        {
            list.clearQuick();
            return Outcome::invalid;
        }

        insertNewestFirst (list, entry);
    }

    return list.isEmpty() ? Outcome::invalid : Outcome::valid;
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF. NUL would cut the
// text short, so it is refused too.
bool FirmwareList::isWellFormedText (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    size_t i = 0;

    while (i < size)
    {
        const auto lead = bytes[i];

        if (lead == 0)
            return false;

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        // extra is the number of continuation bytes the lead byte calls for; low and high are
        // narrowed for leads where part of the usual range is forbidden.
        size_t extra = 0;
        juce::uint8 low = 0x80, high = 0xbf;   // allowed range of the first continuation byte

        // C0 and C1 could only start overlong forms and fall through to the refusal. ED A0 80
        // would be the surrogate U+D800, hence the limit 9F; F4 8F BF BF is U+10FFFF, hence 8F.
        if (lead >= 0xc2 && lead <= 0xdf)      extra = 1;
        else if (lead == 0xe0)                 { extra = 2; low = 0xa0; }
        else if (lead >= 0xe1 && lead <= 0xec) extra = 2;
        else if (lead == 0xed)                 { extra = 2; high = 0x9f; }
        else if (lead >= 0xee && lead <= 0xef) extra = 2;
        else if (lead == 0xf0)                 { extra = 3; low = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3) extra = 3;
        else if (lead == 0xf4)                 { extra = 3; high = 0x8f; }
        else                                   return false;

        // Catches a sequence cut off by the end: E2 with one byte after it leaves 2, and 2 <= 2 is
        // refused. Without this the reads below would pass the buffer.
        if (size - i <= extra)
            return false;

        if (bytes[i + 1] < low || bytes[i + 1] > high)
            return false;

        // The first continuation byte was checked against its range above; the others need only
        // the 10xxxxxx pattern.
        for (size_t k = 2; k <= extra; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;

        i += extra + 1;
    }

    return true;
}

// Binary search for the first entry that is not newer, which relies on the list already being in
// descending order. Inserting 4.1 into 4.2, 4.0 tries index 1, then 0, and ends at 1. An equal
// version is not merged: the later one goes in front of the earlier.
void FirmwareList::insertNewestFirst (juce::Array<FirmwareListEntry>& list, const FirmwareListEntry& entry)
{
    int low = 0;
    int high = list.size();

    while (low < high)
    {
        const auto middle = low + (high - low) / 2;

        if (list.getReference (middle).version > entry.version)
            low = middle + 1;
        else
            high = middle;
    }

    list.insert (low, entry);
}

juce::String FirmwareList::getMessageForOutcome (Outcome outcome)
{
    // A valid outcome leaves the switch and returns an empty string, as there is nothing to
    // report.
    switch (outcome)
    {
        case Outcome::downloadFailed: return "Failed to download the firmware list, please check your internet connection";
        case Outcome::invalid:        return "The firmware list is invalid, please contact support";
        case Outcome::valid:          break;
    }

    return {};
}

} // namespace Quenrow
