#pragma once

#include "CommandReport.h"
#include "ConsoleInterrupts.h"
#include "ConsoleProgress.h"
#include <quenrow_upgrade/DeviceCheck.h>
#include <iosfwd>

class CommandLine;

/**
    quenrow-firmware-update-cli: the application's check and job from a terminal or a script,
    with no display. check, list, upgrade, fetch; --json on each. Built on the very modules the
    window uses: the worker's presence checks, links, list and file checks and job, the check's
    decision and sentences (DeviceCheck) and the completion report's (CompletionReport).

    The platform and the streams are handed in, so that tests drive it against the simulated
    hosts; main() hands in the real ones. Everything runs on the calling thread, which must be
    the message thread (it keeps the MIDI device lists current while a job runs), except the
    job itself, on the worker's thread.
*/
class CommandLineEdition
{
public:
    struct Platform
    {
        Quenrow::MidiPorts& midiPorts;
        Quenrow::UsbApi& usb;
        Quenrow::Settings settings;
    };

    struct Streams
    {
        std::ostream& out;
        std::ostream& err;
        std::istream& in;
        bool errIsTerminal;     // progress rewrites one line in place
        bool inIsTerminal;      // questions expect a person
    };

    CommandLineEdition (Platform platform, Streams streams, ConsoleInterrupts& interrupts);

    /** Waits for a job that is still running (after a second Ctrl-C) to reach its next step. */
    ~CommandLineEdition();

    /** Message thread. Runs one command; returns the exit status (see ExitCode). */
    int run (const juce::StringArray& arguments);

    /** After run(): a second Ctrl-C ended the command while the job still ran. The report
        said what state the unit is in; the program ends now instead of waiting for the job. */
    bool mustQuitAtOnce() const noexcept     { return quitAtOnce; }

    static constexpr const char* programName = "quenrow-firmware-update-cli";

private:
    struct JobRun;

    int check (CommandLine&, CommandReport&);
    int list (CommandLine&, CommandReport&);
    int upgrade (CommandLine&, CommandReport&);
    int fetch (CommandLine&, CommandReport&);

    /** --from DIR: the offline package stands in for the firmware server. False after a usage complaint. */
    bool useFolder (const juce::String& command, const juce::String& path, CommandReport&);

    /** The presence part of the check, for commands that need only the unit's model. */
    bool findModel (Quenrow::DeviceID& model, CommandReport&);

    /** The list of the model, from the server or the folder. */
    bool fetchList (Quenrow::DeviceID model, CommandReport&);

    /** Installs version on the unit the check found, with progress, and reports the outcome. */
    int install (const Quenrow::DeviceCheck::Result& check, const Quenrow::FirmwareVersion& version, CommandReport&);

    JobRun runJob();
    void reportStop (const JobRun&, const Quenrow::DeviceCheck::Result& check, CommandReport&);
    bool confirm (const juce::String& question);
    void pumpMessages (int milliseconds);

    Quenrow::FirmwareUpgrader& makeWorker();

    Platform platform;
    Streams streams;
    ConsoleInterrupts& interrupts;
    bool quitAtOnce = false;

    // The worker goes first: a job it still runs reports to the progress.
    std::unique_ptr<ConsoleProgress> progress;
    std::unique_ptr<Quenrow::FirmwareUpgrader> worker;

    JUCE_DECLARE_NON_COPYABLE (CommandLineEdition)
};
