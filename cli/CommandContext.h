#pragma once

#include "CommandReport.h"
#include "ConsoleInterrupts.h"
#include "ConsoleProgress.h"
#include <quenrow_upgrade/DeviceCheck.h>
#include <iosfwd>

class CommandLine;
class EditionTrace;

/**
    What every command of the edition shares: the platform and the streams it was handed, the
    worker it sets up (the window's own, with both links, the list and file checks and the job,
    behind the console's progress), and the steps more than one command takes.

    One per command run, on the message thread. Owns the worker: a job it still runs after a
    second Ctrl-C is waited for when the context goes.
*/
class CommandContext
{
public:
    struct Platform
    {
        Quenrow::MidiPorts& midiPorts;
        Quenrow::UsbApi& usb;
        Quenrow::Settings settings;
        bool workingFolderReadable = true;      // false: relative paths are refused (Console::isWorkingFolderReadable)
    };

    struct Streams
    {
        std::ostream& out;
        std::ostream& err;
        std::istream& in;
        bool errIsTerminal;     // progress rewrites one line in place
        bool inIsTerminal;      // questions expect a person
    };

    /** trace: the run's --trace, or nullptr; its seams are already in platform. */
    CommandContext (const Platform& platform, const Streams& streams, ConsoleInterrupts& interrupts, EditionTrace* trace = nullptr);

    /** Waits for a job that is still running to reach its next step. */
    ~CommandContext();

    /** The worker and the progress it reports to; made once, by the command, after its
        arguments are checked. */
    Quenrow::FirmwareUpgrader& makeWorker();
    Quenrow::FirmwareUpgrader& getWorker()             { return *worker; }
    ConsoleProgress& getProgress()                      { return *progress; }

    const Platform& getPlatform() const noexcept        { return platform; }
    const Streams& getStreams() const noexcept          { return streams; }
    ConsoleInterrupts& getInterrupts() noexcept         { return interrupts; }

    /** Any thread: a line in the run's trace, if it has one ("decision": which unit, and why). */
    void note (const char* kind, const juce::String& text) const;

    /** In the trace: what a check decided, and about which unit. */
    void noteCheck (const Quenrow::DeviceCheck::Result& check) const;

    /** The run's trace, or nullptr. */
    EditionTrace* getTrace() const noexcept            { return trace; }

    //==============================================================================
    /** --unit PLACE: false, after a usage complaint, when the text is not a place. */
    static bool parseUnit (const juce::String& command, const juce::String& text, std::optional<Quenrow::UnitPlace>& place, CommandReport&);

    /** After makeWorker: only the unit at this place is touched from now on (nothing: whichever
        unit the links find, as without places). The report's "unit" field names it. */
    void chooseUnit (const std::optional<Quenrow::UnitPlace>& place, CommandReport&);

    /** With a chosen place at which no unit was found: the message says where units are, and
        that a unit whose place the system does not tell cannot be chosen. Sends nothing. */
    void explainEmptyPlace (Quenrow::DeviceCheck::Result& result);

    //==============================================================================
    /** A usage complaint for the command: exit status 2, nothing touched. */
    static int usage (CommandReport&, const juce::String& command, const juce::String& message);

    /** True, after the complaint, when an option was left over or misused, or words are left
        where none belong. Call after taking every option. */
    static bool hasLeftovers (CommandLine&, CommandReport&, const juce::String& command);

    /** A folder the caller named (option: "--to", "--from"), relative to the working folder; false,
        after a usage complaint, when it cannot be a path here. */
    bool resolveFolder (const juce::String& command, const juce::String& option, const juce::String& path,
                        juce::File& folder, CommandReport&);

    /** --from DIR: the offline package stands in for the firmware server. False after a usage complaint. */
    bool useFolder (const juce::String& command, const juce::String& path, CommandReport&);

    /** The presence part of the check, for commands that need only the unit's model. */
    bool findModel (Quenrow::DeviceID& model, CommandReport&);

    /** The list of the model, from the server or the folder. */
    bool fetchList (Quenrow::DeviceID model, CommandReport&);

    /** A [y/N] question on standard error; only y or yes is yes. */
    bool confirm (const juce::String& question);

    /** The longest line taken as an answer; no more of a line is read. */
    static constexpr size_t maxAnswerBytes = 256;

    /** Runs the message loop this long (the MIDI device lists stay current), or sleeps off it. */
    static void pumpMessages (int milliseconds);

    /** A second Ctrl-C ended the command while the job still ran. */
    void setQuitAtOnce() noexcept                       { quitAtOnce = true; }
    bool mustQuitAtOnce() const noexcept                { return quitAtOnce; }

private:
    Platform platform;
    Streams streams;
    ConsoleInterrupts& interrupts;
    EditionTrace* const trace;
    bool quitAtOnce = false;

    // The worker goes first: a job it still runs reports to the progress.
    std::unique_ptr<ConsoleProgress> progress;
    std::unique_ptr<Quenrow::FirmwareUpgrader> worker;

    JUCE_DECLARE_NON_COPYABLE (CommandContext)
};
