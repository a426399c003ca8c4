#include "CommandLineEdition.h"
#include "Console.h"
#include "ConsoleWriter.h"
#include "RunningMarker.h"
#include "SystemInterrupts.h"
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_bootloader/LibusbApi.h>
#include <cstdlib>
#include <iostream>

int main (int argc, char* argv[])
{
    // Linux: SIGPIPE ignored, so that a closed pipe is a failed write, not the end; Windows:
    // the console shows UTF-8.
    Console console;

    // Everything written to std::cout and std::cerr from here on goes through the writer's
    // thread: a reader that does not read holds up nothing else.
    ConsoleWriter writer (std::cout, std::cerr);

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

    // A second Ctrl-C: the report is queued; the job's thread is not waited for. Its output is,
    // unless nothing reads it and Ctrl-C comes a third time.
    if (edition.mustQuitAtOnce())
    {
        std::cout.flush();
        std::cerr.flush();
        writer.waitUntilWritten ([&interrupts] { return interrupts.getRequests().ctrlC < 3; });
        console.restore();
        std::_Exit (status);
    }

    return status;
}
