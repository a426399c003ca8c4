#pragma once

#include <juce_core/juce_core.h>

namespace QuenrowSim
{

/**
    How the firmware server names what it publishes: model words, version texts and the
    path of each file. Written from the server's side; shares nothing with the application.
*/
class ReleaseNames
{
public:
    /** "cadenzor" for 1, "tikka2" for 16, "invalid" otherwise. */
    static juce::String modelWord (int modelCode);

    /** 1, 16, or 0 for a word the server does not know. */
    static int modelCodeFromWord (const juce::String& word);

    /** Canonical text of a blob: "2.7", "3.0-beta", "3.1-alpha". */
    static juce::String versionText (juce::uint16 blob);

    /** Strict: major "." minor (0-127, no sign, no leading zeros), optional "-beta" or "-alpha".
        False for anything else. */
    static bool parseVersion (const juce::String& text, juce::uint16& blob);

    /** Path under the server root: "beta/" or "alpha/" for pre-releases, then "firmware-<model>-<version>.fw". */
    static juce::String filePath (int modelCode, juce::uint16 versionBlob);
};

} // namespace QuenrowSim
