#include "../MidiPortNames.h"

namespace Quenrow
{

// JUCE lists the ALSA sequencer's ports, named by the kernel's USB-MIDI driver.
MidiPortNames MidiPortNames::ofThisSystem()
{
    return ofALSA();
}

} // namespace Quenrow
