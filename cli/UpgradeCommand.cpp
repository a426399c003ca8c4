/*
 * Checks the command line, then either hands over to UpgradeAllRun or updates a single unit
 * itself. The single path runs one device check, settles the target version, turns away what needs
 * no update or is not allowed, asks, and passes the check's result to JobRunner. Usage errors end
 * before a worker is made. The endings decided here put an outcome in the report and return the
 * matching exit code, and the command table reaches the function through EditionCommands::upgrade
 * at the end.
 */
#include "EditionCommands.h"
#include "ExitCode.h"
#include "JobRunner.h"
#include "ReportWords.h"
#include "UpgradeAllRun.h"
#include <quenrow_commandline/CommandLine.h>

using Quenrow::DeviceCheck;
using Quenrow::FirmwareVersion;

namespace
{
    // Kept by hand next to the parsing: an option added to upgrade() needs its line here too.
    // --json and --trace are listed although upgrade() does not take them itself.
    const char* const help =
        "Usage: quenrow-firmware-update-cli upgrade [--version V] [--unit PLACE] [--yes] [--allow-downgrade]\n"
        "                                           [--from DIR] [--json] [--trace FILE]\n"
        "       quenrow-firmware-update-cli upgrade --all [--yes] [--allow-downgrade] [--from DIR]\n"
        "                                           [--json] [--trace FILE]\n"
        "\n"
        "Installs the newest published firmware (or V) on the connected unit: the window's job,\n"
        "with its checks of the file and of every page. Asks before it writes unless --yes.\n"
        "Progress goes to standard error; the last line is the outcome. Ctrl-C (or SIGTERM, or a\n"
        "closed terminal) asks the job to stop at its next step and reports where the unit is;\n"
        "once the flash is being written the update finishes first. A second Ctrl-C quits at once.\n"
        "\n"
        "--all updates every unit connected in turn, each to the newest firmware of its model\n"
        "(units up to date are skipped), goes on after one fails, and ends with one line per unit\n"
        "(place, model, before, after, outcome). One question for all. A stop ends the run once the\n"
        "unit being updated is at a safe point; the units after it are not started. Exit 0 only\n"
        "when every unit ended updated or up to date.\n"
        "\n"
        "  --version V        a published version such as 2.7, 3.0-beta or 3.1-alpha\n"
        "  --unit PLACE       the unit plugged in at PLACE (see 'devices'); no other unit is touched\n"
        "  --all              every unit, each at its place\n"
        "  --yes              no question\n"
        "  --allow-downgrade  V (with --all: the newest published) may be older than the unit's firmware\n"
        "  --from DIR         the list and the file from a folder written by 'fetch', no network\n"
        "  --trace FILE       a record of every exchange with the units and the server, for support\n";

    int upgrade (CommandContext& context, CommandLine& commandLine, CommandReport& report)
    {
        juce::String versionText, from, unitText;
        // Every option is taken before the leftovers are checked, because whatever is still on the
        // command line then counts as a mistake.
        const bool hasVersion = commandLine.takeOption ("version", versionText);
        const bool hasFrom = commandLine.takeOption ("from", from);
        const bool hasUnit = commandLine.takeOption ("unit", unitText);
        const bool all = commandLine.takeFlag ("all");
        const bool yes = commandLine.takeFlag ("yes");
        const bool allowDowngrade = commandLine.takeFlag ("allow-downgrade");

        if (CommandContext::hasLeftovers (commandLine, report, "upgrade"))
            return report.getExitCode();

        if (all && hasUnit)
            return CommandContext::usage (report, "upgrade", "give --all or --unit, not both");

        if (all && hasVersion)
            return CommandContext::usage (report, "upgrade", "--all installs the newest firmware of each unit's model; --version cannot be given with it");

        // Holds a version only when --version was given; it is not read otherwise.
        FirmwareVersion wanted;

        if (hasVersion && ! ReportWords::parseVersion (versionText, wanted))
            return CommandContext::usage (report, "upgrade", "--version must be a version such as 2.7, 3.0-beta or 3.1-alpha");

        // Stays empty without --unit, and chooseUnit() below is then given no place.
        std::optional<Quenrow::UnitPlace> place;

        if (hasUnit && ! CommandContext::parseUnit ("upgrade", unitText, place, report))
            return report.getExitCode();

        // Has to come before UpgradeAllRun, whose constructor fetches this worker from the
        // context.
        auto& job = context.makeWorker();

        // Done before the two paths part, so --from applies to --all as well.
        if (hasFrom && ! context.useFolder ("upgrade", from, report))
            return report.getExitCode();

        if (all)
            return UpgradeAllRun (context, report, yes, allowDowngrade).run();

        // The place must be chosen before the check, which works on whatever unit the worker is
        // set to.
        context.chooseUnit (place, report);
        auto result = DeviceCheck::run (job);
        context.noteCheck (result);
        context.explainEmptyPlace (result);
        ReportWords::describeUnit (result, report);

        // Everything below relies on the published list: latestFW as the default target and the
        // entries that --version is looked up in. The verdict is not used after this, since it
        // compares with the newest version and --version may name another.
        if (! result.listFetched)
        {
            report.setOutcome (ReportWords::outcomeOf (result.verdict), ReportWords::exitCodeOf (result.verdict));
            ReportWords::sayTitled (report, result.title, result.message);
            return report.getExitCode();
        }

        auto target = result.latestFW;

        if (hasVersion)
        {
            juce::StringArray published;

            for (const auto& entry : job.firmwareDownloader.firmwareList)
                published.add (entry.version.versionString);

            // Compares the parsed version's own text with the list, not the option as typed. With
            // 2.7 and 3.0 published, asking for 2.8 ends here as a usage error that names the two.
            if (! published.contains (wanted.versionString))
            {
                report.setOutcome ("version-not-published", ExitCode::usageError);
                ReportWords::sayTitled (report, "Version not published",
                                        "FW " + wanted.versionString + " is not published for your " + result.deviceName
                                          + ". Published: " + published.joinIntoString (", ") + ".");
                return report.getExitCode();
            }

            target = wanted;
        }

        // Recorded before the refusals below, so a report that ends as up to date or declined also
        // says which version was meant.
        report.set ("to", target.versionString);
        const auto& current = result.currentFW;

        if (current.versionBlob != FirmwareVersion::invalidBlob)
        {
            if (current.versionBlob == target.versionBlob)
            {
                report.setOutcome ("up-to-date", ExitCode::upToDate);

                // The check's own words compare the unit with the newest version, so they fit only
                // if that is the target. With 2.7 installed, 3.0 the newest and --version 2.7,
                // they would speak of the wrong version, and a separate sentence is used.
                if (target.versionBlob == result.latestFW.versionBlob)
                    ReportWords::sayTitled (report, result.title, result.message);
                else
                    ReportWords::sayTitled (report, "Up to date", "Your " + result.deviceName + " already has FW " + target.versionString + ".");

                return report.getExitCode();
            }

            // Measured against the target and not the newest version: a unit with 3.0 and
            // --version 2.7 is a downgrade even when 3.1 is published.
            const bool downgrade = current > target;

            if (downgrade && ! allowDowngrade)
            {
                report.setOutcome ("downgrade-not-allowed", ExitCode::notInstalled);
                ReportWords::sayTitled (report, "Different firmware available",
                                        "FW " + target.versionString + " is older than the FW " + current.versionString + " of your "
                                          + result.deviceName + ". Give --allow-downgrade to install it.");
                return report.getExitCode();
            }

            const auto question = juce::String (downgrade ? "DOWNGRADE" : "Upgrade") + " your " + result.deviceName
                                    + " from FW " + current.versionString + " to FW " + target.versionString + "?";

            // --yes only skips this question. The downgrade test comes first, so --yes alone does
            // not install older firmware.
            if (! yes && ! context.confirm (question))
            {
                report.setOutcome ("declined", ExitCode::notInstalled);
                ReportWords::sayTitled (report, "Nothing installed", "Your " + result.deviceName + " keeps FW " + current.versionString
                                                                   + " (give --yes to install without a question).");
                return report.getExitCode();
            }
        }
        else
        {
            // As the window does: a unit left without firmware is updated unasked.
            report.say ("Your " + result.deviceName + " has no valid firmware: installing FW " + target.versionString + ".");
        }

        // Reached after a yes, with --yes, or unasked for a unit without valid firmware. The
        // runner gets the check made above, so the job starts from the state the user was asked
        // about.
        return JobRunner (context).install (result, target, report);
    }
}

// The :: is needed: inside this initialiser a plain upgrade would name the static member being
// defined, not the function above.
const EditionCommand EditionCommands::upgrade {
    "upgrade", "install the newest (or a chosen) firmware on the connected unit", help, ::upgrade
};
