#include "../MidiPortNames.h"

namespace Quenrow
{

// JUCE built with MinGW lists WinMM ports only (its WinRT path is left out), by their
// 31-character names. Which naming they follow depends on the Windows version and its MIDI
// settings (classic, or Windows MIDI Services' new names), or on Wine, so all are accepted.
MidiPortNames MidiPortNames::ofThisSystem()
{
    return ofWinMM();
}

} // namespace Quenrow
