/*
 * Builds an offline package for one model: fetches the firmware list, picks an entry, downloads
 * and checks its file, writes both into a folder and reads them back. The arguments are checked
 * before the worker is made, and the model is settled before the first request. A step that fails
 * sets its own outcome and ends the run, so each later step can rely on what the earlier ones
 * filled in. The list and the image stay in memory until both have passed their checks, so a
 * failed download puts neither into the folder.
 */
#include "EditionCommands.h"
#include "CommandLineEdition.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_commandline/CommandLine.h>
#include <quenrow_upgrade/FirmwareFolder.h>

using Quenrow::DeviceID;
using Quenrow::FirmwareUpgrader;
using Quenrow::FirmwareVersion;

namespace
{
    const char* const help =
        "Usage: quenrow-firmware-update-cli fetch --to DIR [--version V] [--model cadenzor|tikka-ii]\n"
        "                                         [--json]\n"
        "\n"
        "Downloads the firmware list and the firmware file V (default: the newest) for the\n"
        "connected unit's model (or --model, with no unit), checks both as an upgrade does, and\n"
        "writes into DIR what 'upgrade --from DIR' needs: the list as served\n"
        "(list-<model>.txt) and the file (firmware-<model>-<version>.fw), nothing else.\n";

    int fetch (CommandContext& context, CommandLine& commandLine, CommandReport& report)
    {
        juce::String versionText, modelText, to;
        // The options are taken before the leftover check, since whatever is still on the command
        // line by then counts as a leftover.
        const bool hasVersion = commandLine.takeOption ("version", versionText);
        const bool hasModel = commandLine.takeOption ("model", modelText);
        const bool hasTo = commandLine.takeOption ("to", to);

        if (CommandContext::hasLeftovers (commandLine, report, "fetch"))
            return report.getExitCode();

        // An empty or blank value counts as missing, so that a script's unset variable is refused
        // here and not resolved as a folder.
        if (! hasTo || to.trim().isEmpty())
            return CommandContext::usage (report, "fetch", "--to DIR is needed: the folder to write into");

        // Filled in only with --version. Without it the first entry is chosen before the search,
        // and this value is never compared.
        FirmwareVersion wanted;

        if (hasVersion && ! ReportWords::parseVersion (versionText, wanted))
            return CommandContext::usage (report, "fetch", "--version must be a version such as 2.7, 3.0-beta or 3.1-alpha");

        auto model = DeviceID::INVALID;

        if (hasModel && ! ReportWords::parseModel (modelText, model))
            return CommandContext::usage (report, "fetch", "--model must be cadenzor or tikka-ii");

        juce::File folder;

        if (! context.resolveFolder ("fetch", "--to", to, folder, report))
            return report.getExitCode();

        auto& job = context.makeWorker();

        // With --model no unit is looked for, so the command also works with nothing connected.
        if (! hasModel && ! context.findModel (model, report))
            return report.getExitCode();

        report.set ("model", ReportWords::modelWord (model));

        // The list body as served, checked by the list's own parser: the file written is those bytes.
        const auto& serverURL = context.getPlatform().settings.firmwareServerURL;
        juce::MemoryBlock listBody;
        // Carries the model, the parsed list and later the downloaded image from step to step. The
        // check at the end uses a fresh one, so that it judges what is on disk and not what is
        // still held here.
        Quenrow::FirmwareDownloader record;
        record.targetDevice = model;

        // A failed request leaves an empty body rather than part of one, and the parser's outcome
        // then decides for both cases.
        if (! job.httpClient.get (Quenrow::FirmwareList::getRequestURL (serverURL, model),
                                  Quenrow::FirmwareList::requestLimits, listBody))
            listBody.reset();

        const auto listOutcome = Quenrow::FirmwareList::parse (listBody, record.firmwareList);

        if (listOutcome != Quenrow::FirmwareList::Outcome::valid)
        {
            report.setOutcome ("list-failure", ExitCode::networkOrFile);
            ReportWords::sayTitled (report, "Failed to download firmware list",
                                    "The list of available firmwares for your device could not be retrieved: "
                                      + Quenrow::FirmwareList::getMessageForOutcome (listOutcome));
            return report.getExitCode();
        }

        // Without --version the first entry is taken as the newest, which relies on a valid list
        // having at least one entry and being ordered newest first.
        const Quenrow::FirmwareListEntry* chosen = hasVersion ? nullptr : &record.firmwareList.getReference (0);
        juce::StringArray published;

        // Runs to the end even after a match, because it also gathers the names for the message
        // below. The comparison uses the version's text as parsed, not as typed, and the first
        // match wins if a version is listed twice.
        for (const auto& entry : record.firmwareList)
        {
            published.add (entry.version.versionString);

            if (chosen == nullptr && entry.version.versionString == wanted.versionString)
                chosen = &entry;
        }

        if (chosen == nullptr)
        {
            report.setOutcome ("version-not-published", ExitCode::usageError);
            ReportWords::sayTitled (report, "Version not published", "FW " + wanted.versionString + " is not published for the "
                                                                       + Quenrow::getDeviceName (model) + ". Published: "
                                                                       + published.joinIntoString (", ") + ".");
            return report.getExitCode();
        }

        // A copy, because chosen points into the list inside record, and record is handed to the
        // download next. The entry is needed until the last line of the report.
        const auto entry = *chosen;
        // Set before the download, so that a file or write failure still names its version; a list
        // failure can name only the model.
        report.set ("version", entry.version.versionString);
        const auto fileOutcome = Quenrow::FirmwareFile::downloadAndVerify (job.httpClient, serverURL, entry, record);

        if (fileOutcome != Quenrow::FirmwareFile::Outcome::valid)
        {
            report.setOutcome ("file-failure", ExitCode::networkOrFile);
            ReportWords::sayTitled (report, "Failed to download firmware", FirmwareUpgrader::getMessageForFileOutcome (fileOutcome, entry.version.versionString));
            return report.getExitCode();
        }

        juce::String error;

        // Takes the list body as received, not the parsed entries, so the whole list is saved
        // although only one of its firmware files is.
        if (! Quenrow::FirmwareFolder::write (folder, model, listBody, entry.version, record.imageData, error))
        {
            report.setOutcome ("write-failure", ExitCode::networkOrFile);
            ReportWords::sayTitled (report, "Failed to write the offline package", error);
            return report.getExitCode();
        }

        // What was written must read back as an offline upgrade will read it.
        Quenrow::FirmwareDownloader readBack;
        const auto listFile = folder.getChildFile (Quenrow::FirmwareFolder::getListFileName (model));
        const auto firmwareFile = folder.getChildFile (Quenrow::FirmwareFolder::getFirmwareFileName (model, entry.version));

        // The list is read first, and the firmware file only if that succeeds. The file is checked
        // against the entry chosen from the served list, so both checks have to agree with what
        // was downloaded.
        if (Quenrow::FirmwareFolder::readList (folder, model, readBack, Quenrow::HttpClient::writeToDiagnosticOutput) != Quenrow::FirmwareList::Outcome::valid
             || Quenrow::FirmwareFolder::readAndVerify (folder, entry, readBack, Quenrow::HttpClient::writeToDiagnosticOutput) != Quenrow::FirmwareFile::Outcome::valid)
        {
            report.setOutcome ("write-failure", ExitCode::networkOrFile);
            ReportWords::sayTitled (report, "Failed to write the offline package", "the files in " + folder.getFullPathName() + " do not read back as written");
            return report.getExitCode();
        }

        const juce::String programName (CommandLineEdition::programName);
        report.set ("sha256", entry.sha256);
        report.set ("bytes", (juce::int64) record.imageData.getSize());
        report.set ("list_file", listFile.getFullPathName());
        report.set ("firmware_file", firmwareFile.getFullPathName());
        report.setOutcome ("fetched", ExitCode::success);

        report.say ("Fetched FW " + entry.version.versionString + " for the " + Quenrow::getDeviceName (model) + " into " + folder.getFullPathName() + ":");
        report.say ("  " + listFile.getFileName() + "  (the firmware list as served)");
        report.say ("  " + firmwareFile.getFileName() + "  (" + juce::String ((juce::int64) record.imageData.getSize()) + " bytes, SHA-256 " + entry.sha256 + ")");
        // Names the version even when none was asked for, so that the suggested command stays tied
        // to the file just saved.
        report.say ("Without network: " + programName + " upgrade --from " + folder.getFullPathName().quoted ('\'')
                      + " --version " + entry.version.versionString);
        return report.getExitCode();
    }
}

// The leading :: is needed: in this initializer a plain fetch would mean the member being defined,
// not the function above.
const EditionCommand EditionCommands::fetch {
    "fetch", "save a firmware list and a firmware file for an upgrade without network", help, ::fetch
};
