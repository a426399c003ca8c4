/*
 * Turns the check command's options into one DeviceCheck run and its result into report fields, a
 * printed sentence and an exit status. Arguments are judged before a worker exists, so a usage
 * error about them reaches no unit. An invalidFirmware verdict does not stop at the report: it
 * goes on to JobRunner, whose exit status then becomes the command's.
 */
#include "EditionCommands.h"
#include "JobRunner.h"
#include "ReportWords.h"
#include <quenrow_commandline/CommandLine.h>

using Quenrow::DeviceCheck;
using Verdict = Quenrow::DeviceCheck::Verdict;

namespace
{
    const char* const help =
        "Usage: quenrow-firmware-update-cli check [--unit PLACE] [--from DIR] [--json] [--trace FILE]\n"
        "\n"
        "Finds the connected unit as the window's \"Check for updates...\" does and prints its\n"
        "model, its firmware, the newest published firmware and the verdict with the window's\n"
        "sentences. A unit left without valid firmware (an interrupted update) gets the newest\n"
        "firmware at once, as in the window.\n"
        "\n"
        "  --unit PLACE the unit plugged in at PLACE (see 'devices'); no other unit is asked\n"
        "  --from DIR   the firmware list of a folder written by 'fetch' instead of the server\n"
        "  --trace FILE a record of every exchange with the unit and the server, for support\n";

    int check (CommandContext& context, CommandLine& commandLine, CommandReport& report)
    {
        juce::String from, unitText;
        const bool hasFrom = commandLine.takeOption ("from", from);
        const bool hasUnit = commandLine.takeOption ("unit", unitText);

        if (CommandContext::hasLeftovers (commandLine, report, "check"))
            return report.getExitCode();

        // Stays empty without --unit, which chooseUnit takes as no restriction.
        std::optional<Quenrow::UnitPlace> place;

        if (hasUnit && ! CommandContext::parseUnit ("check", unitText, place, report))
            return report.getExitCode();

        // Needed before chooseUnit and useFolder, since both write into the worker.
        auto& job = context.makeWorker();
        context.chooseUnit (place, report);

        if (hasFrom && ! context.useFolder ("check", from, report))
            return report.getExitCode();

        // explainEmptyPlace may replace result.message, so it has to run before sayTitled prints
        // that message.
        auto result = DeviceCheck::run (job);
        context.noteCheck (result);
        context.explainEmptyPlace (result);
        ReportWords::describeUnit (result, report);

        if (result.verdict == Verdict::invalidFirmware)
        {
            // As the window does: a unit left without firmware gets the newest, unasked.
            report.say ("Your " + result.deviceName + " has no valid firmware: installing FW " + result.latestFW.versionString + ".");
            return JobRunner (context).install (result, result.latestFW, report);
        }

        report.setOutcome (ReportWords::outcomeOf (result.verdict), ReportWords::exitCodeOf (result.verdict));
        ReportWords::sayTitled (report, result.title, result.message);
        return report.getExitCode();
    }
}

// The leading :: reaches the function above; a plain check in this initialiser would find the
// member being defined.
const EditionCommand EditionCommands::check {
    "check", "find the connected unit and compare its firmware with the newest published", help, ::check
};
