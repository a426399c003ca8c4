#pragma once

#include "CommandContext.h"
#include "ProgramArguments.h"

/**
    quenrow-firmware-update-cli: the application's check and job from a terminal or a script,
    with no display. check, list, upgrade, fetch; --json on each. Built on the very modules the
    window uses: the worker's presence checks, links, list and file checks and job, the check's
    decision and sentences (DeviceCheck) and the completion report's (CompletionReport).

    This is the dispatcher: the table of commands (EditionCommands, one source each), the
    overview and help, the options every command takes, and the report. The platform and the
    streams are handed in, so that tests drive it against the simulated hosts; main() hands in
    the real ones. Everything runs on the calling thread, which must be the message thread (it
    keeps the MIDI device lists current while a job runs), except the job itself, on the
    worker's thread.
*/
class CommandLineEdition
{
public:
    using Platform = CommandContext::Platform;
    using Streams = CommandContext::Streams;

    CommandLineEdition (Platform platform, Streams streams, ConsoleInterrupts& interrupts);

    /** Waits for a job that is still running (after a second Ctrl-C) to reach its next step. */
    ~CommandLineEdition();

    /** Message thread. Runs one command; returns the exit status (see ExitCode). Arguments
        that are not valid text are a usage error, before anything is touched. */
    int run (const ProgramArguments& arguments);

    /** Arguments already known to be text. */
    int run (const juce::StringArray& arguments)        { return run (ProgramArguments::of (arguments)); }

    /** After run(): a second Ctrl-C ended the command while the job still ran. The report
        said what state the unit is in; the program ends now instead of waiting for the job. */
    bool mustQuitAtOnce() const noexcept;

    static constexpr const char* programName = "quenrow-firmware-update-cli";

private:
    juce::String getOverview() const;
    int refuseUnreadable (const ProgramArguments& arguments);

    Platform platform;
    Streams streams;
    ConsoleInterrupts& interrupts;
    std::unique_ptr<CommandContext> context;

    JUCE_DECLARE_NON_COPYABLE (CommandLineEdition)
};
