#pragma once

#include "DeviceID.h"
#include <juce_audio_devices/juce_audio_devices.h>
#include <optional>
#include <vector>

namespace Quenrow
{

/** How an operating system's MIDI service names a unit's ports. */
enum class MidiPortNaming
{
    alsa,                  // Linux: "<product> <jack>", "Tikka II Commands"; an unnamed jack "Tikka II MIDI 1"
    windowsClassic,        // Windows 10, and 11 unless the new names are on: "Tikka II", "MIDIOUT2 (Tikka II)"; a second unit "2- Tikka II"
    windowsMidiServices,   // Windows MIDI Services' new names: "Tikka II Commands", an unnamed jack "Tikka II"; a second unit "Tikka II (2) Commands"
    wine                   // Wine over ALSA: "<ALSA client> - <ALSA port>" ("Tikka II - Tikka II Commands"), or the ALSA port name alone when that is too long
};

/** One unit's ports as the device lists show them, in the order they are to be tried. */
struct MidiUnitPorts
{
    DeviceID model = DeviceID::INVALID;

    /** Named as the unit's command port. */
    juce::Array<juce::MidiDeviceInfo> commandOutputs;

    /** Used only when there is no command output: names that cannot tell which port carries
        commands. The command jack's position comes first. */
    juce::Array<juce::MidiDeviceInfo> untoldOutputs;

    /** The port of the jack every reply comes back on comes first. */
    juce::Array<juce::MidiDeviceInfo> inputs;
};

/**
    The namings a port search accepts, and what a port's name says under them: which model,
    which unit and which of the unit's jacks. Names are compared without regard to case.

    The unit has two USB-MIDI jacks each way: the first unnamed, the second named "Commands".
    Its replies always come back on the first; commands are meant for the second.

    - alsa: an output whose name begins with "<model> Commands" is a unit's command port, and an
      input whose name begins with the model's name may carry its replies, but only an input of
      the same ALSA sequencer client: a USB-MIDI unit is one client, and the ports' identifiers
      ("client-port", as JUCE gives them) say which. Another device whose ports are named like
      the unit's ("Tikka IIx Synth MIDI 1") is another client, so never paired with it.
    - The Windows namings (as JUCE lists WinMM ports: a repeated name gets "-2", "-3" appended)
      group a unit's ports by the unit number in their names. A unit counts once however many
      ports it shows, and only its own inputs are paired with its output.
*/
class MidiPortNames
{
public:
    MidiPortNames (std::initializer_list<MidiPortNaming> namings);

    /** The names the ALSA sequencer gives (Linux). */
    static MidiPortNames ofALSA();

    /** The names JUCE lists through WinMM: Windows' classic names, Windows MIDI Services' or Wine's,
        whichever the system in use gives. */
    static MidiPortNames ofWinMM();

    /** What this system's MIDI service gives (native/MidiPortNames_<os>.cpp). */
    static MidiPortNames ofThisSystem();

    bool accepts (MidiPortNaming naming) const noexcept;

    /** The units the lists show: the first model's before the second's, each model's in list order.
        Ports that no accepted naming reads as a unit's are left out, so never opened. */
    std::vector<MidiUnitPorts> findUnits (const juce::Array<juce::MidiDeviceInfo>& outputs,
                                          const juce::Array<juce::MidiDeviceInfo>& inputs) const;

    /** What a port's name says. */
    struct Reading
    {
        enum class Role { other, untold, commands };

        DeviceID model = DeviceID::INVALID;
        juce::String unit;         // equal for the ports of one unit
        int jack = 0;              // 1 for the first jack, 0 when the name does not tell
        Role role = Role::other;   // outputs only
    };

    /** Nothing when no accepted naming reads the name as a unit's port. */
    std::optional<Reading> read (const juce::String& name, bool isInput) const;

    /** The ALSA sequencer client in a port identifier "client-port"; nothing for another form. */
    static std::optional<int> alsaClientOf (const juce::String& identifier);

    static constexpr int replyJack = 1;
    static constexpr int commandJack = 2;

private:
    juce::uint32 namings = 0;
};

} // namespace Quenrow
