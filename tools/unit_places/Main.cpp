// quenrow-unit-places [--ask]: the places the product reads, one line per port or device.
//
//   midi-port <in|out> <place|unknown> <identifier> <name>      every MIDI port the system lists
//   midi-unit <place|unknown> <model> <ports...>                 each unit the port search sees
//   bootloader <place|unknown>                                   each device 28e9:a1e4
// With --ask, then the listing the product makes (only the model and version queries reach a unit):
//   unit <place|unknown> <model> <firmware> <firmware|bootloader> [problem]
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_bootloader/LibusbApi.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include <iostream>

namespace
{
    void print (const juce::String& line)
    {
        std::cout << line << std::endl;
    }

    juce::String portsOf (const Quenrow::MidiUnitPorts& ports)
    {
        juce::StringArray names;

        for (const auto* group : { &ports.commandOutputs, &ports.untoldOutputs, &ports.inputs })
            for (const auto& port : *group)
                names.add ("'" + port.name + "'");

        return names.joinIntoString (" ");
    }
}

int main (int argc, char* argv[])
{
    const juce::String option (argc > 1 ? argv[1] : "");

    if (argc > 2 || (option.isNotEmpty() && option != "--ask"))
    {
        std::cerr << "usage: quenrow-unit-places [--ask]" << std::endl;
        return 2;
    }

    // This thread is JUCE's message thread; no window is made.
    juce::ScopedJuceInitialiser_GUI messageThread;
    Quenrow::JuceMidiPorts midiPorts;
    Quenrow::LibusbApi usb;
    Quenrow::FirmwareUpgrader worker (nullptr, midiPorts, usb, Quenrow::Settings::fromBuild());

    for (bool isInput : { true, false })
        for (const auto& port : isInput ? midiPorts.getAvailableInputs() : midiPorts.getAvailableOutputs())
            print ("midi-port " + juce::String (isInput ? "in " : "out ") + Quenrow::describePlace (midiPorts.getPlaceOf (port.identifier))
                     + " " + port.identifier + " " + port.name);

    for (const auto& unit : worker.midiComm->listUnits())
        print ("midi-unit " + Quenrow::describePlace (unit.place) + " " + Quenrow::getDeviceName (unit.ports.model) + " " + portsOf (unit.ports));

    std::vector<std::optional<Quenrow::UnitPlace>> bootloaders;
    const auto listed = worker.bootloaderComm.listDevicePlaces (bootloaders);

    for (const auto& place : bootloaders)
        print ("bootloader " + Quenrow::describePlace (place));

    if (listed != Quenrow::BootloaderComm::RESULT_OK)
        print ("bootloader-list-failed " + juce::String ((int) listed));

    if (option == "--ask")
        for (const auto& unit : worker.listConnectedUnits())
            print ("unit " + Quenrow::describePlace (unit.place) + " " + Quenrow::getDeviceName (unit.model).replaceCharacter (' ', '_')
                     + " " + unit.firmware.versionString.replaceCharacter (' ', '_') + (unit.inBootloaderMode ? " bootloader" : " firmware")
                     + (unit.problem.isNotEmpty() ? " " + unit.problem : juce::String()));

    return 0;
}
