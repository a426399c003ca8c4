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
        parts.addTokens (entryText, ":", "");

        if (parts.size() != 2)
            return false;

        const auto digest = parts[1].trim().toLowerCase();

        if (! isLowerCaseDigest (digest))
            return false;

        FirmwareVersion parsed;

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

    if (body.isEmpty())
        return Outcome::downloadFailed;

    // Decoded as plain UTF-8 on purpose: a byte-order mark stays in the text and so fails the prefix.
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (body.getData()), static_cast<int> (body.getSize()));
    const juce::String prefix ("FWLIST:");

    if (! text.startsWith (prefix))
        return Outcome::invalid;

    juce::StringArray entryTexts;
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
    switch (outcome)
    {
        case Outcome::downloadFailed: return "Failed to download the firmware list, please check your internet connection";
        case Outcome::invalid:        return "The firmware list is invalid, please contact support";
        case Outcome::valid:          break;
    }

    return {};
}

} // namespace Quenrow
