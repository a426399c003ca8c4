#include "CommandContext.h"
#include "CommandLineEdition.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_commandline/CommandLine.h>
#include <istream>
#include <ostream>

using Quenrow::DeviceCheck;
using Quenrow::DeviceID;
using Quenrow::FirmwareUpgrader;

CommandContext::CommandContext (const Platform& p, const Streams& s, ConsoleInterrupts& i)
    : platform (p), streams (s), interrupts (i)
{
}

CommandContext::~CommandContext()
{
    worker = nullptr;
    progress = nullptr;
}

FirmwareUpgrader& CommandContext::makeWorker()
{
    progress = std::make_unique<ConsoleProgress> (streams.err, streams.errIsTerminal);
    worker = std::make_unique<FirmwareUpgrader> (nullptr, platform.midiPorts, platform.usb, platform.settings);
    return *worker;
}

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

    if (commandLine.getError().isNotEmpty())
        return usage (report, command, commandLine.getError()), true;

    if (! positional.isEmpty())
        return usage (report, command, "unexpected argument '" + positional[0] + "'"), true;

    return false;
}

bool CommandContext::useFolder (const juce::String& command, const juce::String& path, CommandReport& report)
{
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (path);

    if (! folder.isDirectory())
        return usage (report, command, "--from: no folder '" + path + "'"), false;

    worker->firmwareFolder = folder;
    return true;
}

bool CommandContext::findModel (DeviceID& model, CommandReport& report)
{
    DeviceCheck::Result refusal;
    const auto presence = DeviceCheck::findDevice (*worker);

    if (DeviceCheck::isUnusable (presence, *worker, refusal))
    {
        ReportWords::describeUnit (refusal, report, false);
        report.setOutcome (ReportWords::outcomeOf (refusal.verdict), ReportWords::exitCodeOf (refusal.verdict));
        ReportWords::sayTitled (report, refusal.title, refusal.message);
        return false;
    }

    model = presence.model;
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
    streams.err << question << " [y/N] " << std::flush;

    std::string answer;

    if (! std::getline (streams.in, answer))
    {
        streams.err << std::endl;
        return false;
    }

    const auto text = juce::String::fromUTF8 (answer.c_str()).trim().toLowerCase();
    return text == "y" || text == "yes";
}

void CommandContext::pumpMessages (int milliseconds)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();

    if (messages != nullptr && messages->isThisTheMessageThread())
        messages->runDispatchLoopUntil (milliseconds);
    else
        juce::Thread::sleep (milliseconds);
}
