#pragma once

#include <juce_core/juce_core.h>

namespace QuenrowSim
{

/** How the simulated MIDI service names a unit's ports: as the system it stands in for would. */
enum class PortNaming
{
    commandPortsOnly,      // only the two ports the application uses: "Tikka II Commands" out, "Tikka II" in
    alsa,                  // Linux: "Tikka II MIDI 1" and "Tikka II Commands" each way; a second unit the same
    windowsClassic,        // Windows 10, and 11 unless the new names are on: "Tikka II", "MIDIOUT2 (Tikka II)", "MIDIIN2 (Tikka II)"; "2- Tikka II" for a second unit
    windowsMidiServices,   // Windows MIDI Services' new names: "Tikka II", "Tikka II Commands"; "Tikka II (2) Commands" for a second unit
    wine                   // Wine 8 over ALSA: "Tikka II - Tikka II MIDI 1", "Tikka II - Tikka II Commands"; a second unit the same
};

const char* toString (PortNaming naming);

/**
    Port names as each system gives them, written from the systems' sources and documents
    (Linux's USB-MIDI driver, Windows' usbaudio naming and Windows MIDI Services' knowledge base,
    Wine 8's winealsa.drv), not from the application's matcher.
*/
struct SimPortNames
{
    /** One of a unit's ports. `cable` counts the unit's jacks from 0; `jackName` is the jack's
        string descriptor (empty for none); `instance` counts the units of this product from 1. */
    static juce::String nameFor (PortNaming naming, const juce::String& product, int cable,
                                 const juce::String& jackName, bool isInput, int instance);

    /** True where JUCE lists the ports through WinMM (names of at most 31 characters, repeats numbered). */
    static bool listsThroughWinMM (PortNaming naming) noexcept;

    /** As JUCE 7.0.5's WinMM listing does (StringArray::appendNumbersToDuplicates (false, false, "-", "")):
        the second of a repeated name gets "-2", the third "-3"; the first keeps its name. */
    static void numberRepeats (juce::StringArray& names);

    /** WinMM's szPname holds 31 characters. */
    static constexpr int longestWinMMName = 31;
};

} // namespace QuenrowSim
