/*
 * Keeps files by path and releases in publishing order, and answers list and file lookups from
 * them. Publishing fills both stores, while the setters change one side only, which is how a list
 * and its files can be made to disagree. The list text is generated on each request from the
 * releases, unless a body was set for that device id.
 */
#include "FirmwareCatalogue.h"
#include "ReleaseNames.h"
#include "../SimWire.h"

namespace QuenrowSim
{

void FirmwareCatalogue::publish (const ContainerBuilder& builder)
{
    publish (builder.getModelCode(), builder.getVersionBlob(), builder.build());
}

void FirmwareCatalogue::publish (int modelCode, juce::uint16 versionBlob, const juce::MemoryBlock& file)
{
    const auto path = ReleaseNames::filePath (modelCode, versionBlob);
    files[path] = file;

    // Publishing the same path again keeps the entry's place in the list and replaces its digest,
    // including one set through setListedDigest.
    for (auto& release : releases)
    {
        if (release.path == path)
        {
            release.listedDigest = ContainerBuilder::digestOf (file);
            return;
        }
    }

    releases.push_back ({ modelCode, versionBlob, path, ContainerBuilder::digestOf (file) });
}

void FirmwareCatalogue::setListedDigest (int modelCode, const juce::String& versionText, const juce::String& digest)
{
    juce::uint16 blob = 0;

    if (! ReleaseNames::parseVersion (versionText, blob))
    {
        jassertfalse;
        return;
    }

    // Only releases already published are changed, so this has to follow publish(); without a
    // match nothing happens.
    for (auto& release : releases)
        if (release.modelCode == modelCode && release.versionBlob == blob)
            release.listedDigest = digest;
}

void FirmwareCatalogue::setListBody (int deviceId, const juce::MemoryBlock& body)
{
    listBodies[deviceId] = body;
}

void FirmwareCatalogue::setListBody (int deviceId, const juce::String& body)
{
    setListBody (deviceId, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()));
}

void FirmwareCatalogue::setFile (const juce::String& path, const juce::MemoryBlock& file)
{
    // The release list is left alone: new bytes at a published path are served with the digest
    // listed before.
    files[path] = file;
}

std::optional<juce::MemoryBlock> FirmwareCatalogue::getListBody (int deviceId) const
{
    // A body set by hand comes first, even an empty one, and even when the model has releases.
    if (const auto verbatim = listBodies.find (deviceId); verbatim != listBodies.end())
        return verbatim->second;

    juce::StringArray entries;

    for (const auto& release : releases)
        if (release.modelCode == deviceId)
            entries.add (ReleaseNames::versionText (release.versionBlob) + ":" + release.listedDigest);

    if (entries.isEmpty())
        return std::nullopt;

    // Two releases give "FWLIST:" followed by version:digest;version:digest, with no semicolon at
    // the end.
    const auto text = "FWLIST:" + entries.joinIntoString (";");
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

std::optional<juce::MemoryBlock> FirmwareCatalogue::getFile (const juce::String& path) const
{
    if (const auto found = files.find (path); found != files.end())
        return found->second;

    return std::nullopt;
}

std::optional<juce::MemoryBlock> FirmwareCatalogue::getRelease (int modelCode, const juce::String& versionText) const
{
    juce::uint16 blob = 0;

    if (! ReleaseNames::parseVersion (versionText, blob))
        return std::nullopt;

    // Looked up through the path, so this returns the replacement if setFile changed the bytes
    // there.
    return getFile (ReleaseNames::filePath (modelCode, blob));
}

juce::String FirmwareCatalogue::getListedDigest (int modelCode, const juce::String& versionText) const
{
    juce::uint16 blob = 0;

    if (ReleaseNames::parseVersion (versionText, blob))
        for (const auto& release : releases)
            if (release.modelCode == modelCode && release.versionBlob == blob)
                return release.listedDigest;

    return {};
}

FirmwareCatalogue FirmwareCatalogue::makeDemo()
{
    FirmwareCatalogue catalogue;

    // Two models with three versions each make six releases of 17 pages.
    for (const int model : { static_cast<int> (Wire::modelCadenzor), static_cast<int> (Wire::modelTikkaII) })
        for (const auto* version : { "2.7", "3.0-beta", "3.0" })
            catalogue.publish (ContainerBuilder (model, juce::String (version)).withCodePages (4, 20));

    return catalogue;
}

} // namespace QuenrowSim
