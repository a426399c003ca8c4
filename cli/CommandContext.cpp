/*
 * Sets up the worker with its console progress and carries out the steps commands share, from
 * choosing a unit to asking a question. makeWorker has to come first, because chooseUnit,
 * useFolder, findModel and fetchList use the worker without testing for it. parseUnit, useFolder,
 * findModel and fetchList write a refusal into the CommandReport before returning false, so the
 * caller need only return the report's exit code.
 */
#include "CommandContext.h"
#include "CommandLineEdition.h"
#include "EditionTrace.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_commandline/CommandLine.h>
#include <quenrow_upgrade/FirmwareList.h>
#include <istream>
#include <ostream>

using Quenrow::DeviceCheck;
using Quenrow::DeviceID;
using Quenrow::FirmwareUpgrader;

// Platform and streams are copied as structs, but the references inside them still lead to the
// caller's objects, which must outlive the context.
CommandContext::CommandContext (const Platform& p, const Streams& s, ConsoleInterrupts& i, EditionTrace* t)
    : platform (p), streams (s), interrupts (i), trace (t)
{
}

CommandContext::~CommandContext()
{
    // Reverse declaration order would destroy these two the same way; the explicit resets keep
    // that order even if the members are moved.
    worker = nullptr;
    progress = nullptr;
}

FirmwareUpgrader& CommandContext::makeWorker()
{
    progress = std::make_unique<ConsoleProgress> (streams.err, streams.errIsTerminal);
    worker = std::make_unique<FirmwareUpgrader> (nullptr, platform.midiPorts, platform.usb, platform.settings);

    // The client belongs to the worker just made, so this is the first point at which the trace
    // can observe it, and no request has gone out yet.
    if (trace != nullptr)
        trace->observe (worker->httpClient);

    return *worker;
}

void CommandContext::note (const char* kind, const juce::String& text) const
{
    if (trace != nullptr)
        trace->write (kind, text);
}

void CommandContext::noteCheck (const DeviceCheck::Result& check) const
{
    if (trace == nullptr)
        return;

    const auto& presence = check.presence;
    const auto& chosen = worker->getChosenPlace();
    // An INVALID model means no unit was found; version and mode are read only for a real one.
    juce::String unit = presence.model == DeviceID::INVALID
                          ? juce::String ("no unit")
                          : Quenrow::getDeviceName (presence.model) + ", " + ReportWords::describeFirmware (presence.version)
                              + (presence.inBootloaderMode ? ", in its bootloader" : ", in its firmware");

    // With no unit, --unit 1-2 and no list, the text ends in "(no unit; the unit at 1-2)"; a
    // fetched list adds "; newest published 3.0" after the bracket.
    note ("decision", "the check: " + ReportWords::outcomeOf (check.verdict) + " (" + unit + "; "
                        + (chosen ? "the unit at " + chosen->toString() : juce::String ("whichever unit the links found")) + ")"
                        + (check.listFetched ? "; newest published " + check.latestFW.versionString : juce::String()));
}

bool CommandContext::parseUnit (const juce::String& command, const juce::String& text, std::optional<Quenrow::UnitPlace>& place,
                                CommandReport& report)
{
    place = Quenrow::UnitPlace::fromString (text);

    // The comma operator runs usage for its complaint, drops the status it returns and yields
    // false; hasLeftovers uses the same form with true.
    if (! place)
        return usage (report, command, "--unit must be a place such as 1-2 or 3-1.4, as 'devices' lists them"), false;

    return true;
}

void CommandContext::chooseUnit (const std::optional<Quenrow::UnitPlace>& place, CommandReport& report)
{
    // An empty place is passed on as well, which leaves the choice to the links.
    worker->setChosenPlace (place);

    if (place)
    {
        report.set ("unit", place->toString());
        note ("decision", "--unit " + place->toString() + ": only the unit at that place is asked or touched");
    }
    else
    {
        note ("decision", "no --unit: the links take the one unit they find, and refuse several");
    }
}

void CommandContext::explainEmptyPlace (DeviceCheck::Result& result)
{
    const auto& chosen = worker->getChosenPlace();

    if (! chosen || result.verdict != DeviceCheck::Verdict::noDevice)
        return;

    // Only the lists: nothing is opened or sent.
    juce::StringArray places;
    int withoutPlace = 0;
    std::vector<std::optional<Quenrow::UnitPlace>> bootloaders;
    worker->bootloaderComm.listDevicePlaces (bootloaders);

    // Despite its name the vector ends up with both kinds of unit: those in the bootloader first,
    // then the MIDI units appended here.
    for (const auto& unit : worker->midiComm->listUnits())
        bootloaders.push_back (unit.place);

    // A place reported twice is listed once, while units without a place cannot be told apart and
    // are simply counted.
    for (const auto& place : bootloaders)
    {
        if (! place)
            ++withoutPlace;
        else if (! places.contains (place->toString()))
            places.add (place->toString());
    }

    // Sorted as text, case-sensitively, so 1-10 comes before 1-2.
    places.sort (false);
    const juce::String programName (CommandLineEdition::programName);
    auto message = "No Quenrow device detected at USB port " + chosen->toString() + ".";

    if (! places.isEmpty())
        message << " Units are connected at: " << places.joinIntoString (", ") << " (see '" << programName << " devices').";

    // Independent of the list above: with units at 1-2 and 3-1.4 and one without a place, the
    // message names both places and then adds "1 connected unit has no place...".
    if (withoutPlace > 0)
        message << " " << withoutPlace << (withoutPlace == 1 ? " connected unit has" : " connected units have")
                << " no place on this system (it does not tell which USB port a unit is plugged into), so --unit cannot choose it:"
                   " connect one unit only and leave out --unit.";

    // Nothing is connected anywhere, so the check's own advice still applies and follows after a
    // blank line; otherwise it is replaced.
    if (places.isEmpty() && withoutPlace == 0)
        message << "\n\n" << result.message;

    note ("decision", "no unit at " + chosen->toString() + "; units at " + (places.isEmpty() ? juce::String ("no place") : places.joinIntoString (", "))
                        + ", " + juce::String (withoutPlace) + " without a place");
    result.message = message;
}

// Static because CommandLineEdition also calls it before a context exists. The message goes into
// the report's fields as well as to the complaint, and the status is returned so that a command
// can pass it straight on.
int CommandContext::usage (CommandReport& report, const juce::String& command, const juce::String& message)
{
    const juce::String program (CommandLineEdition::programName);
    report.setOutcome ("usage-error", ExitCode::usageError);
    report.set ("message", message);
    report.complain (program + " " + command + ": " + message);
    report.complain ("Try '" + program + " " + command + " --help'.");
    return ExitCode::usageError;
}

bool CommandContext::hasLeftovers (CommandLine& commandLine, CommandReport& report, const juce::String& command)
{
    const auto positional = commandLine.takePositional();

    // An option error takes precedence over a stray word, and of several stray words only the
    // first is named.
    if (commandLine.getError().isNotEmpty())
        return usage (report, command, commandLine.getError()), true;

    if (! positional.isEmpty())
        return usage (report, command, "unexpected argument '" + positional[0] + "'"), true;

    return false;
}

bool CommandContext::resolveFolder (const juce::String& command, const juce::String& option, const juce::String& path,
                                    juce::File& folder, CommandReport& report)
{
    // JUCE would read a working folder whose name is not text as some other folder.
    if (! juce::File::isAbsolutePath (path) && ! platform.workingFolderReadable)
        return usage (report, command, option + ": the current folder's name is not valid Unicode text; give the folder as a full path"), false;

    // getChildFile takes an absolute path as it stands, so this serves both kinds. Whether the
    // folder exists is left to the caller; useFolder checks it.
    folder = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    return true;
}

bool CommandContext::useFolder (const juce::String& command, const juce::String& path, CommandReport& report)
{
    juce::File folder;

    if (! resolveFolder (command, "--from", path, folder, report))
        return false;

    if (! folder.isDirectory())
        return usage (report, command, "--from: no folder '" + path + "'"), false;

    worker->firmwareFolder = folder;
    return true;
}

// Writes model only on success; after false it is unchanged and the report already holds the
// outcome.
bool CommandContext::findModel (DeviceID& model, CommandReport& report)
{
    DeviceCheck::Result refusal;
    const auto presence = DeviceCheck::findDevice (*worker);

    if (DeviceCheck::isUnusable (presence, *worker, refusal))
    {
        noteCheck (refusal);
        explainEmptyPlace (refusal);
        ReportWords::describeUnit (refusal, report, false);
        report.setOutcome (ReportWords::outcomeOf (refusal.verdict), ReportWords::exitCodeOf (refusal.verdict));
        ReportWords::sayTitled (report, refusal.title, refusal.message);
        return false;
    }

    model = presence.model;
    note ("decision", "the model is that of the unit found: " + Quenrow::getDeviceName (model)
                        + (worker->getChosenPlace() ? " at " + worker->getChosenPlace()->toString() : juce::String()));
    // Despite its name, refusal is also what describes a usable unit.
    ReportWords::describeUnit (refusal, report, false);
    return true;
}

bool CommandContext::fetchList (DeviceID model, CommandReport& report)
{
    // The worker fetches the list of the model it holds; with no unit, that is the one asked for.
    worker->deviceID = model;

    if (worker->updateFWList())
        return true;

    report.setOutcome ("list-failure", ExitCode::networkOrFile);
    ReportWords::sayTitled (report, "Failed to download firmware list",
                            "The list of available firmwares for your device could not be retrieved: " + worker->errorMessage);
    return false;
}

bool CommandContext::confirm (const juce::String& question)
{
    // Asked on standard error because standard output carries the JSON object.
    streams.err << question << " [y/N] " << std::flush;

    // One line, a byte at a time so that nothing past it is taken, and no more of it than an
    // answer can be: a longer line, or one that is not UTF-8, is no yes.
    std::string answer;
    bool lineEnded = false;

    // Ends at a newline, at the end of input or at one byte too many: a size of 256 still lets a
    // 257th byte in, and that extra byte is how the test below recognises an overlong line.
    for (char c; answer.size() <= maxAnswerBytes && ! lineEnded && streams.in.get (c);)
    {
        lineEnded = c == '\n';

        if (! lineEnded)
            answer += c;
    }

    // The input ended with nothing typed, so no newline was echoed and one is written here. A bare
    // Enter passes this test and is refused at the end, as an empty text is neither y nor yes.
    if (answer.empty() && ! lineEnded)
    {
        streams.err << std::endl;
        return false;
    }

    // Checked before the conversion, since String::fromUTF8 expects valid UTF-8.
    if (answer.size() > maxAnswerBytes || ! Quenrow::FirmwareList::isWellFormedText (answer.data(), answer.size()))
        return false;

    // " YES" followed by a carriage return becomes "yes"; a "y" cut off by the end of input counts
    // too.
    const auto text = juce::String::fromUTF8 (answer.data(), (int) answer.size()).trim().toLowerCase();
    return text == "y" || text == "yes";
}

void CommandContext::pumpMessages (int milliseconds)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();

    // The dispatch loop may only be run by the message thread; elsewhere, or with no
    // MessageManager, a plain sleep passes the time.
    if (messages != nullptr && messages->isThisTheMessageThread())
        messages->runDispatchLoopUntil (milliseconds);
    else
        juce::Thread::sleep (milliseconds);
}
