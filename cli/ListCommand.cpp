#include "EditionCommands.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_commandline/CommandLine.h>

using Quenrow::DeviceID;
using Quenrow::FirmwareUpgrader;

namespace
{
    const char* const help =
        "Usage: quenrow-firmware-update-cli list [--model cadenzor|tikka-ii] [--from DIR] [--json]\n"
        "\n"
        "The published firmware of the connected unit's model (or of --model, with no unit),\n"
        "newest first: version, file size and SHA-256. Each file is fetched and checked as an\n"
        "upgrade checks it; one that does not pass shows why.\n"
        "\n"
        "  --model M    cadenzor or tikka-ii; no unit is needed\n"
        "  --from DIR   the list and files of a folder written by 'fetch' instead of the server\n";

    int list (CommandContext& context, CommandLine& commandLine, CommandReport& report)
    {
        juce::String modelText, from;
        const bool hasModel = commandLine.takeOption ("model", modelText);
        const bool hasFrom = commandLine.takeOption ("from", from);

        if (CommandContext::hasLeftovers (commandLine, report, "list"))
            return report.getExitCode();

        auto model = DeviceID::INVALID;

        if (hasModel && ! ReportWords::parseModel (modelText, model))
            return CommandContext::usage (report, "list", "--model must be cadenzor or tikka-ii");

        auto& job = context.makeWorker();

        if (hasFrom && ! context.useFolder ("list", from, report))
            return report.getExitCode();

        if (! hasModel && ! context.findModel (model, report))
            return report.getExitCode();

        report.set ("model", ReportWords::modelWord (model));

        if (! context.fetchList (model, report))
            return report.getExitCode();

        report.say ("Published firmware for " + Quenrow::getDeviceName (model) + ", newest first:");
        report.say (juce::String ("VERSION").paddedRight (' ', 12) + juce::String ("BYTES").paddedRight (' ', 9) + "SHA-256");

        juce::Array<juce::var> entries;
        const auto published = job.firmwareDownloader.firmwareList;

        for (const auto& entry : published)
        {
            // Each file is fetched and checked exactly as an upgrade would; only a valid one has a size.
            const auto outcome = job.downloadAndVerifyFirmware (entry);
            const auto valid = outcome == Quenrow::FirmwareFile::Outcome::valid;
            const auto bytes = valid ? (juce::int64) job.firmwareDownloader.imageData.getSize() : (juce::int64) -1;

            auto item = std::make_unique<juce::DynamicObject>();
            item->setProperty ("version", entry.version.versionString);
            item->setProperty ("sha256", entry.sha256);
            item->setProperty ("bytes", valid ? juce::var (bytes) : juce::var());
            item->setProperty ("file", ReportWords::describeFileOutcome (outcome));
            entries.add (juce::var (item.release()));

            report.say (entry.version.versionString.paddedRight (' ', 12)
                          + (valid ? juce::String (bytes) : juce::String ("-")).paddedRight (' ', 9) + entry.sha256
                          + (valid ? juce::String() : "  " + FirmwareUpgrader::getMessageForFileOutcome (outcome, entry.version.versionString)));
        }

        job.firmwareDownloader.imageData.reset();
        report.set ("firmware", entries);
        report.setOutcome ("listed", ExitCode::success);
        return report.getExitCode();
    }
}

const EditionCommand EditionCommands::list {
    "list", "the published firmware of a model, newest first, with sizes and digests", help, ::list
};
