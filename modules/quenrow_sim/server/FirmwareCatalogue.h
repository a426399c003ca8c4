#pragma once

#include "ContainerBuilder.h"
#include <map>

namespace QuenrowSim
{

/**
    What the simulated firmware server publishes: container files under their paths and,
    per model code, the "FWLIST:" reply naming them with their digests. Plain value; the
    server keeps its own copy under a lock.

    @code
    FirmwareCatalogue catalogue;
    for (auto* version : { "2.7", "3.0-beta", "3.0" })
        catalogue.publish (ContainerBuilder (16, version).withCodePages (4, 20));
    @endcode
*/
class FirmwareCatalogue
{
public:
    /** Publishes the built file under its path and appends its entry to its model's list. */
    void publish (const ContainerBuilder& builder);

    /** The same for a file made elsewhere. */
    void publish (int modelCode, juce::uint16 versionBlob, const juce::MemoryBlock& file);

    /** The list entry of a published release carries this digest instead of the file's own. */
    void setListedDigest (int modelCode, const juce::String& versionText, const juce::String& digest);

    /** Serves this body verbatim for "?deviceid=<deviceId>", in place of the generated list. */
    void setListBody (int deviceId, const juce::MemoryBlock& body);
    void setListBody (int deviceId, const juce::String& body);

    /** Serves these bytes at a path below the root (such as "beta/x.fw"), replacing what is there. */
    void setFile (const juce::String& path, const juce::MemoryBlock& file);

    /** The reply for a deviceid; nothing when the model has neither releases nor a body of its own. */
    std::optional<juce::MemoryBlock> getListBody (int deviceId) const;

    /** The file at a path below the root. */
    std::optional<juce::MemoryBlock> getFile (const juce::String& path) const;

    /** The file of a published release, by model and version text. */
    std::optional<juce::MemoryBlock> getRelease (int modelCode, const juce::String& versionText) const;

    /** The digest the list gives for a published release (empty when not published). */
    juce::String getListedDigest (int modelCode, const juce::String& versionText) const;

    /** Both models with 2.7, 3.0-beta and 3.0 carrying pages 4 to 20, as the simulator edition serves them. */
    static FirmwareCatalogue makeDemo();

private:
    struct Release
    {
        int modelCode;
        juce::uint16 versionBlob;
        juce::String path;
        juce::String listedDigest;
    };

    std::vector<Release> releases;
    std::map<juce::String, juce::MemoryBlock> files;
    std::map<int, juce::MemoryBlock> listBodies;
};

} // namespace QuenrowSim
