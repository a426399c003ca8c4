#include "CommandLineEdition.h"
#include "Console.h"
#include "RunningMarker.h"
#include "SystemInterrupts.h"
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_bootloader/LibusbApi.h>
#include <cstdlib>
#include <iostream>

int main (int argc, char* argv[])
{
    Console console;
    const RunningMarker runningMarker;
    const auto arguments = Console::getArguments (argc, argv);

    // This thread becomes JUCE's message thread: the MIDI device lists are polled on it while a
    // job runs. No window is made and no display is opened.
    juce::ScopedJuceInitialiser_GUI messageThread;

    Quenrow::JuceMidiPorts midiPorts;
    Quenrow::LibusbApi usb;
    SystemInterrupts interrupts;

    CommandLineEdition edition ({ midiPorts, usb, Quenrow::Settings::fromBuild(), Console::isWorkingFolderReadable() },
                                { std::cout, std::cerr, std::cin,
                                  Console::isStandardErrorATerminal(), Console::isStandardInputATerminal() },
                                interrupts);

    const int status = edition.run (arguments);

    // A second Ctrl-C: the report is out; the job's thread is not waited for.
    if (edition.mustQuitAtOnce())
    {
        std::cout.flush();
        std::cerr.flush();
        console.restore();
        std::_Exit (status);
    }

    return status;
}
