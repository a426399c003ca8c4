/*
 * Runs one command of the command line over the device check and upgrade worker, and turns the
 * result into text or JSON and an exit status. run() picks the command from a table, and the
 * command records its outcome in a CommandReport, whose finish() supplies the status. A command
 * takes its options, rejects what is left over and calls makeWorker() before using the worker; a
 * folder given by --from has to be set before the list is fetched. check() and upgrade() meet in
 * install(), where runJob() drives the worker thread while this thread pumps messages and counts
 * Ctrl-C, and reportStop() explains an interrupted job.
 */
#include "CommandLineEdition.h"
#include "CommandLine.h"
#include "ExitCode.h"
#include <quenrow_upgrade/CompletionReport.h>
#include <quenrow_upgrade/FirmwareFolder.h>
#include <istream>
#include <ostream>

using Quenrow::DeviceCheck;
using Quenrow::DeviceID;
using Quenrow::FirmwareUpgrader;
using Quenrow::FirmwareVersion;
using Verdict = Quenrow::DeviceCheck::Verdict;
using Stage = Quenrow::FirmwareUpgrader::JobStage;

namespace
{
    // The exit numbers are written out by hand here, so a change to ExitCode or to exitCodeOf()
    // has to be repeated in this text.
    const char* const overview =
        "quenrow-firmware-update-cli - keep the firmware of a Quenrow Cadenzor or Tikka II current\n"
        "\n"
        "Usage: quenrow-firmware-update-cli COMMAND [OPTIONS] [--json]\n"
        "\n"
        "Commands:\n"
        "  check     find the connected unit and compare its firmware with the newest published\n"
        "  list      the published firmware of a model, newest first, with sizes and digests\n"
        "  upgrade   install the newest (or a chosen) firmware on the connected unit\n"
        "  fetch     save a firmware list and a firmware file for an upgrade without network\n"
        "\n"
        "--json prints one JSON object on standard output; messages go to standard error.\n"
        "Run 'quenrow-firmware-update-cli COMMAND --help' for the options of a command.\n"
        "\n"
        "Exit status: 0 success (check: newer or different firmware published), 1 nothing\n"
        "installed (declined, or a downgrade without --allow-downgrade), 2 usage error, 3 up to\n"
        "date, 4 no device, 5 several devices, 6 network or file failure, 7 device failure,\n"
        "8 bootloader upgrade needed first, 130 stopped by the user (Ctrl-C).\n";

    const char* const checkHelp =
        "Usage: quenrow-firmware-update-cli check [--from DIR] [--json]\n"
        "\n"
        "Finds the connected unit as the window's \"Check for updates...\" does and prints its\n"
        "model, its firmware, the newest published firmware and the verdict with the window's\n"
        "sentences. A unit left without valid firmware (an interrupted update) gets the newest\n"
        "firmware at once, as in the window.\n"
        "\n"
        "  --from DIR   the firmware list of a folder written by 'fetch' instead of the server\n";

    const char* const listHelp =
        "Usage: quenrow-firmware-update-cli list [--model cadenzor|tikka-ii] [--from DIR] [--json]\n"
        "\n"
        "The published firmware of the connected unit's model (or of --model, with no unit),\n"
        "newest first: version, file size and SHA-256. Each file is fetched and checked as an\n"
        "upgrade checks it; one that does not pass shows why.\n"
        "\n"
        "  --model M    cadenzor or tikka-ii; no unit is needed\n"
        "  --from DIR   the list and files of a folder written by 'fetch' instead of the server\n";

    const char* const upgradeHelp =
        "Usage: quenrow-firmware-update-cli upgrade [--version V] [--yes] [--allow-downgrade]\n"
        "                                           [--from DIR] [--json]\n"
        "\n"
        "Installs the newest published firmware (or V) on the connected unit: the window's job,\n"
        "with its checks of the file and of every page. Asks before it writes unless --yes.\n"
        "Progress goes to standard error; the last line is the outcome. Ctrl-C asks the job to\n"
        "stop at its next step and reports the state the unit is left in; a second Ctrl-C quits\n"
        "at once.\n"
        "\n"
        "  --version V        a published version such as 2.7, 3.0-beta or 3.1-alpha\n"
        "  --yes              no question\n"
        "  --allow-downgrade  V may be older than the unit's firmware\n"
        "  --from DIR         the list and the file from a folder written by 'fetch', no network\n";

    // The file name patterns are plain text, while fetch() takes the real names from
    // FirmwareFolder: the two have to be changed together.
    const char* const fetchHelp =
        "Usage: quenrow-firmware-update-cli fetch --to DIR [--version V] [--model cadenzor|tikka-ii]\n"
        "                                         [--json]\n"
        "\n"
        "Downloads the firmware list and the firmware file V (default: the newest) for the\n"
        "connected unit's model (or --model, with no unit), checks both as an upgrade does, and\n"
        "writes into DIR what 'upgrade --from DIR' needs: the list as served\n"
        "(list-<model>.txt) and the file (firmware-<model>-<version>.fw), nothing else.\n";

    // Closes the quote that usage() opens, giving for example: Try '... check --help'.
    const juce::String helpHint (" --help'.");

    // The inverse of parseModel() for the two known models; another value gives an empty word.
    juce::String modelWord (DeviceID model)
    {
        return model == DeviceID::CADENZOR ? "cadenzor" : (model == DeviceID::TIKKA_II ? "tikka-ii" : "");
    }

    // Ignores case and surrounding spaces, and takes "tikka2" as a second spelling. The output is
    // overwritten even on failure, with INVALID, so a caller cannot keep an earlier model by
    // accident.
    bool parseModel (const juce::String& word, DeviceID& model)
    {
        const auto w = word.trim().toLowerCase();
        model = w == "cadenzor" ? DeviceID::CADENZOR
                                : ((w == "tikka-ii" || w == "tikka2") ? DeviceID::TIKKA_II : DeviceID::INVALID);
        return model != DeviceID::INVALID;
    }

    // Lower-cased first, so "3.0-Beta" is parsed as "3.0-beta". This judges the form only; whether
    // the version is published is decided against the list.
    bool parseVersion (const juce::String& text, FirmwareVersion& version)
    {
        return version.initFromStr (text.trim().toLowerCase());
    }

    // A void var is written as null in JSON. reportStop() also uses that void value to tell a unit
    // without valid firmware from one that has some.
    juce::var versionOrNull (const FirmwareVersion& version)
    {
        return version.versionBlob == FirmwareVersion::invalidBlob ? juce::var() : juce::var (version.versionString);
    }

    juce::String describeFirmware (const FirmwareVersion& version)
    {
        return version.versionBlob == FirmwareVersion::invalidBlob ? juce::String ("no valid firmware")
                                                                   : "firmware " + version.versionString;
    }

    // These words are the "outcome" that scripts read, so renaming one changes the interface.
    // There is no default case, which lets the compiler warn when a verdict is added without a
    // word.
    juce::String outcomeOf (Verdict verdict)
    {
        switch (verdict)
        {
            case Verdict::communicationError:  return "communication-error";
            case Verdict::noDevice:            return "no-device";
            case Verdict::severalDevices:      return "several-devices";
            case Verdict::oldBootloader:       return "old-bootloader";
            case Verdict::listFailure:         return "list-failure";
            case Verdict::invalidFirmware:     return "invalid-firmware";
            case Verdict::upToDate:            return "up-to-date";
            case Verdict::newerAvailable:      return "newer-available";
            case Verdict::differentAvailable:  return "different-available";
        }

        return {};
    }

    // A published firmware that differs from the unit's counts as success, while "up to date" has
    // a status of its own, so a script can branch on the status alone. check() does not ask for
    // the status of invalidFirmware, because it goes on to install() and reports that outcome
    // instead.
    int exitCodeOf (Verdict verdict)
    {
        switch (verdict)
        {
            case Verdict::communicationError:  return ExitCode::deviceFailure;
            case Verdict::noDevice:            return ExitCode::noDevice;
            case Verdict::severalDevices:      return ExitCode::severalDevices;
            case Verdict::oldBootloader:       return ExitCode::oldBootloader;
            case Verdict::listFailure:         return ExitCode::networkOrFile;
            case Verdict::upToDate:            return ExitCode::upToDate;
            case Verdict::invalidFirmware:
            case Verdict::newerAvailable:
            case Verdict::differentAvailable:  return ExitCode::success;
        }

        return ExitCode::success;
    }

    juce::String describeFileOutcome (Quenrow::FirmwareFile::Outcome outcome)
    {
        using O = Quenrow::FirmwareFile::Outcome;

        switch (outcome)
        {
            case O::valid:          return "valid";
            case O::downloadFailed: return "download-failed";
            case O::invalid:        return "invalid";
            case O::newerFormat:    return "newer-format";
        }

        return {};
    }

    /** The unit as the check found it: the "device" field (and "newest" after a whole check)
        and the first lines of the answer. */
    void describeUnit (const DeviceCheck::Result& check, CommandReport& report, bool wholeCheck = true)
    {
        const auto& presence = check.presence;

        // With no model, "device" is null and no line is said, so the titled message of the
        // verdict may be the first text of the answer.
        if (presence.model == DeviceID::INVALID)
        {
            report.set ("device", juce::var());
        }
        else
        {
            auto device = std::make_unique<juce::DynamicObject>();
            // The report's var takes over the object through its reference count, hence the
            // release() below.
            device->setProperty ("model", modelWord (presence.model));
            device->setProperty ("name", Quenrow::getDeviceName (presence.model));
            device->setProperty ("firmware", versionOrNull (presence.version));
            device->setProperty ("bootloader_mode", presence.inBootloaderMode);
            report.set ("device", juce::var (device.release()));

            report.say ("Device: " + Quenrow::getDeviceName (presence.model) + ", " + describeFirmware (presence.version)
                          + (presence.inBootloaderMode ? ", in its bootloader" : ""));
        }

        // findModel() stops here: it has fetched no list, so "newest" is left out altogether
        // rather than set to null, which would mean that the list could not be had.
        if (! wholeCheck)
            return;

        report.set ("newest", check.listFetched ? juce::var (check.latestFW.versionString) : juce::var());

        if (check.listFetched)
            report.say ("Newest published firmware: " + check.latestFW.versionString);
    }

    // Records the sentence for JSON and says it as text. The blank line only separates it from
    // lines said before, so an answer that consists of the message alone does not start with an
    // empty line.
    void sayTitled (CommandReport& report, const juce::String& title, const juce::String& message)
    {
        report.set ("title", title);
        report.set ("message", message);

        if (report.hasAnswer())
            report.say ({});

        report.say (title);
        report.say (message);
    }
}

//==============================================================================
struct CommandLineEdition::JobRun
{
    // The first Ctrl-C was passed on to the job. The job may still succeed if it was past its last
    // stopping point, so this alone does not mean that it was stopped.
    bool stopRequested = false;
    // The second Ctrl-C came while the job's thread was still running. The thread has not been
    // waited for, so its results must not be read as final.
    bool quitAtOnce = false;
    Stage stage = Stage::idle;       // how far the job got
};

CommandLineEdition::CommandLineEdition (Platform p, Streams s, ConsoleInterrupts& i)
    : platform (p), streams (s), interrupts (i)
{
}

// The worker goes first because after a quit at once it still holds a pointer to the progress
// object as its sink.
CommandLineEdition::~CommandLineEdition()
{
    worker = nullptr;
    progress = nullptr;
}

// Returns the process's exit status. Help, version and an unknown command are answered here
// without a report; the rest goes through the table.
int CommandLineEdition::run (const juce::StringArray& arguments)
{
    struct Command
    {
        const char* name;
        const char* help;
        int (CommandLineEdition::*run) (CommandLine&, CommandReport&);
    };

    const Command commands[] = {
        { "check",   checkHelp,   &CommandLineEdition::check },
        { "list",    listHelp,    &CommandLineEdition::list },
        { "upgrade", upgradeHelp, &CommandLineEdition::upgrade },
        { "fetch",   fetchHelp,   &CommandLineEdition::fetch },
    };

    if (arguments.isEmpty())
    {
        // A call without arguments is a mistake, so the text goes to standard error and leaves
        // standard output empty for a script reading it.
        streams.err << overview << std::flush;
        return ExitCode::usageError;
    }

    const auto first = arguments[0];

    if (first == "--help" || first == "-h" || first == "help")
    {
        // "help upgrade" prints the help of that command. With nothing after "help", arguments[1]
        // is an empty string in JUCE, which matches no command, and the general text follows.
        for (const auto& command : commands)
            if (arguments[1] == command.name)
                return (streams.out << command.help << std::flush), ExitCode::success;

        streams.out << overview << std::flush;
        return ExitCode::success;
    }

    if (first == "--version")
    {
        streams.out << programName << " " << QUENROW_VERSION << std::endl;
        return ExitCode::success;
    }

    for (const auto& command : commands)
    {
        if (first != command.name)
            continue;

        auto rest = arguments;
        rest.remove (0);

        // Looked for before any option is parsed and before a worker exists, so "upgrade --yes
        // --help" prints the help and touches no unit.
        if (rest.contains ("--help") || rest.contains ("-h"))
        {
            streams.out << command.help << std::flush;
            return ExitCode::success;
        }

        CommandLine commandLine (rest);
        // Taken here because the report needs it at construction, and because a command would
        // otherwise find it among its leftovers and refuse it.
        const bool json = commandLine.takeFlag ("json");
        CommandReport report (command.name, streams.out, streams.err, json);
        (this->*command.run) (commandLine, report);
        // The number returned by the command is not used: the status comes from the report. A path
        // that returns from a command must therefore have called setOutcome(), directly or through
        // usage(), sayTitled() not being enough.
        return report.finish();
    }

    streams.err << programName << ": unknown command '" << first << "'\n\n" << overview << std::flush;
    return ExitCode::usageError;
}

//==============================================================================
namespace
{
    // Sets the outcome as well as printing the complaint, so with --json a usage error is also
    // recorded in the report. The code is returned for callers that end with it directly.
    int usage (CommandReport& report, const juce::String& command, const juce::String& message)
    {
        report.setOutcome ("usage-error", ExitCode::usageError);
        report.set ("message", message);
        report.complain (juce::String (CommandLineEdition::programName) + " " + command + ": " + message);
        report.complain ("Try '" + juce::String (CommandLineEdition::programName) + " " + command + helpHint);
        return ExitCode::usageError;
    }

    // Everything an option left over, or words where none belong.
    bool leftovers (CommandLine& commandLine, CommandReport& report, const juce::String& command)
    {
        // Call this after the command has taken all its own options, since whatever remains is
        // then an error. The words are taken before getError() is read, so an error recorded while
        // taking them is reported too, and a parser error goes ahead of a stray word.
        const auto positional = commandLine.takePositional();

        if (commandLine.getError().isNotEmpty())
            return usage (report, command, commandLine.getError()), true;

        if (! positional.isEmpty())
            return usage (report, command, "unexpected argument '" + positional[0] + "'"), true;

        return false;
    }
}

// Must run before useFolder(), findModel(), fetchList() and install(), which all dereference the
// worker. The commands call it after the leftovers check, so a mistyped option does not get as far
// as creating a worker.
FirmwareUpgrader& CommandLineEdition::makeWorker()
{
    progress = std::make_unique<ConsoleProgress> (streams.err, streams.errIsTerminal);
    worker = std::make_unique<FirmwareUpgrader> (nullptr, platform.midiPorts, platform.usb, platform.settings);
    return *worker;
}

bool CommandLineEdition::useFolder (const juce::String& command, const juce::String& path, CommandReport& report)
{
    // A relative path is resolved against the current directory; getChildFile() takes an absolute
    // one as it is.
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (path);

    // A missing folder is a usage error and the caller returns at once, so a mistyped path does
    // not fall back to the server.
    if (! folder.isDirectory())
        return usage (report, command, "--from: no folder '" + path + "'"), false;

    worker->firmwareFolder = folder;
    return true;
}

int CommandLineEdition::check (CommandLine& commandLine, CommandReport& report)
{
    juce::String from;
    const bool hasFrom = commandLine.takeOption ("from", from);

    if (leftovers (commandLine, report, "check"))
        return report.getExitCode();

    auto& job = makeWorker();

    if (hasFrom && ! useFolder ("check", from, report))
        return report.getExitCode();

    const auto result = DeviceCheck::run (job);
    describeUnit (result, report);

    // From here on check() is an installation: its outcome is "upgraded", "failed" or "stopped"
    // instead of a verdict, and its exit status is the one install() sets.
    if (result.verdict == Verdict::invalidFirmware)
    {
        // As the window does: a unit left without firmware gets the newest, unasked.
        report.say ("Your " + result.deviceName + " has no valid firmware: installing FW " + result.latestFW.versionString + ".");
        return install (result, result.latestFW, report);
    }

    report.setOutcome (outcomeOf (result.verdict), exitCodeOf (result.verdict));
    sayTitled (report, result.title, result.message);
    return report.getExitCode();
}

//==============================================================================
bool CommandLineEdition::findModel (DeviceID& model, CommandReport& report)
{
    // On refusal the outcome and message are already in the report, so the caller only returns its
    // exit code, and the model is left unchanged. The device line comes from refusal.presence in
    // both cases, so this depends on isUnusable() filling it in even when it returns false.
    DeviceCheck::Result refusal;
    const auto presence = DeviceCheck::findDevice (*worker);

    if (DeviceCheck::isUnusable (presence, *worker, refusal))
    {
        describeUnit (refusal, report, false);
        report.setOutcome (outcomeOf (refusal.verdict), exitCodeOf (refusal.verdict));
        sayTitled (report, refusal.title, refusal.message);
        return false;
    }

    model = presence.model;
    describeUnit (refusal, report, false);
    return true;
}

bool CommandLineEdition::fetchList (DeviceID model, CommandReport& report)
{
    // The worker fetches the list of the model it holds; with no unit, that is the one asked for.
    worker->deviceID = model;

    // On success the entries are in the worker's firmwareDownloader, where list() reads them.
    if (worker->updateFWList())
        return true;

    // The same word and status as the listFailure verdict gets from outcomeOf() and exitCodeOf();
    // keep them equal, so that a script sees one kind of list failure.
    report.setOutcome ("list-failure", ExitCode::networkOrFile);
    sayTitled (report, "Failed to download firmware list",
               "The list of available firmwares for your device could not be retrieved: " + worker->errorMessage);
    return false;
}

int CommandLineEdition::list (CommandLine& commandLine, CommandReport& report)
{
    juce::String modelText, from;
    const bool hasModel = commandLine.takeOption ("model", modelText);
    const bool hasFrom = commandLine.takeOption ("from", from);

    if (leftovers (commandLine, report, "list"))
        return report.getExitCode();

    auto model = DeviceID::INVALID;

    // A wrong model word is refused before a worker is made or a unit is looked for.
    if (hasModel && ! parseModel (modelText, model))
        return usage (report, "list", "--model must be cadenzor or tikka-ii");

    auto& job = makeWorker();

    if (hasFrom && ! useFolder ("list", from, report))
        return report.getExitCode();

    // Reached for the connected unit only when --model is absent; with it, the list is shown
    // without asking for a unit.
    if (! hasModel && ! findModel (model, report))
        return report.getExitCode();

    report.set ("model", modelWord (model));

    if (! fetchList (model, report))
        return report.getExitCode();

    report.say ("Published firmware for " + Quenrow::getDeviceName (model) + ", newest first:");
    // The widths 12 and 9 are repeated in the rows below and must match them: "3.0-beta" is 8
    // characters, padded by 4, and the digest starts after 21.
    report.say (juce::String ("VERSION").paddedRight (' ', 12) + juce::String ("BYTES").paddedRight (' ', 9) + "SHA-256");

    juce::Array<juce::var> entries;
    // A copy, because downloadAndVerifyFirmware() works on the same firmwareDownloader while the
    // loop is still walking the entries.
    const auto published = job.firmwareDownloader.firmwareList;

    for (const auto& entry : published)
    {
        // Each file is fetched and checked exactly as an upgrade would; only a valid one has a size.
        const auto outcome = job.downloadAndVerifyFirmware (entry);
        const auto valid = outcome == Quenrow::FirmwareFile::Outcome::valid;
        // The -1 is not shown: a file that did not pass appears as null in JSON and as "-" in the
        // table.
        const auto bytes = valid ? (juce::int64) job.firmwareDownloader.imageData.getSize() : (juce::int64) -1;

        auto item = std::make_unique<juce::DynamicObject>();
        item->setProperty ("version", entry.version.versionString);
        item->setProperty ("sha256", entry.sha256);
        item->setProperty ("bytes", valid ? juce::var (bytes) : juce::var());
        item->setProperty ("file", describeFileOutcome (outcome));
        entries.add (juce::var (item.release()));

        report.say (entry.version.versionString.paddedRight (' ', 12)
                      + (valid ? juce::String (bytes) : juce::String ("-")).paddedRight (' ', 9) + entry.sha256
                      + (valid ? juce::String() : "  " + FirmwareUpgrader::getMessageForFileOutcome (outcome, entry.version.versionString)));
    }

    // Lets go of the last downloaded image, which was needed only for its check and its size.
    job.firmwareDownloader.imageData.reset();
    report.set ("firmware", entries);
    // A file that failed its check shows in its own row and "file" field but does not change the
    // status: a list with one valid and one invalid file still ends with 0.
    report.setOutcome ("listed", ExitCode::success);
    return report.getExitCode();
}

//==============================================================================
int CommandLineEdition::upgrade (CommandLine& commandLine, CommandReport& report)
{
    juce::String versionText, from;
    const bool hasVersion = commandLine.takeOption ("version", versionText);
    const bool hasFrom = commandLine.takeOption ("from", from);
    const bool yes = commandLine.takeFlag ("yes");
    const bool allowDowngrade = commandLine.takeFlag ("allow-downgrade");

    if (leftovers (commandLine, report, "upgrade"))
        return report.getExitCode();

    FirmwareVersion wanted;

    // Refused on form alone, before the unit is looked for. A well-formed version that does not
    // exist is caught later, against the published list.
    if (hasVersion && ! parseVersion (versionText, wanted))
        return usage (report, "upgrade", "--version must be a version such as 2.7, 3.0-beta or 3.1-alpha");

    auto& job = makeWorker();

    if (hasFrom && ! useFolder ("upgrade", from, report))
        return report.getExitCode();

    const auto result = DeviceCheck::run (job);
    describeUnit (result, report);

    // Without a list there is nothing to choose a target from, so the check's own verdict ends the
    // command with its status and sentences.
    if (! result.listFetched)
    {
        report.setOutcome (outcomeOf (result.verdict), exitCodeOf (result.verdict));
        sayTitled (report, result.title, result.message);
        return report.getExitCode();
    }

    auto target = result.latestFW;

    if (hasVersion)
    {
        juce::StringArray published;

        for (const auto& entry : job.firmwareDownloader.firmwareList)
            published.add (entry.version.versionString);

        // Exact comparison of version strings, with the published ones then listed in the message
        // so that the user can pick one. It counts as a usage error because the argument, not the
        // network, is at fault.
        if (! published.contains (wanted.versionString))
        {
            report.setOutcome ("version-not-published", ExitCode::usageError);
            sayTitled (report, "Version not published",
                       "FW " + wanted.versionString + " is not published for your " + result.deviceName
                         + ". Published: " + published.joinIntoString (", ") + ".");
            return report.getExitCode();
        }

        target = wanted;
    }

    // Set before the decisions below, so the JSON object names the target even when the
    // installation is refused, declined or not needed.
    report.set ("to", target.versionString);
    const auto& current = result.currentFW;

    // With no valid firmware on the unit there is no version to compare, so neither the downgrade
    // rule nor the question applies, and --yes is not needed.
    if (current.versionBlob != FirmwareVersion::invalidBlob)
    {
        // Equal versions are not written again, not even with --yes.
        if (current.versionBlob == target.versionBlob)
        {
            report.setOutcome ("up-to-date", ExitCode::upToDate);

            // The check's sentences compare the unit with the newest firmware and fit only when
            // that is the target. A unit on 2.7 asked for 2.7 while 3.0 is published needs the
            // other sentence, or it would be told about 3.0.
            if (target.versionBlob == result.latestFW.versionBlob)
                sayTitled (report, result.title, result.message);
            else
                sayTitled (report, "Up to date", "Your " + result.deviceName + " already has FW " + target.versionString + ".");

            return report.getExitCode();
        }

        // This can be true without --version too, when the newest published firmware is older than
        // the unit's.
        const bool downgrade = current > target;

        // --yes answers the question but does not permit a downgrade: going from 3.0 to 2.7 with
        // --yes alone ends here with status 1.
        if (downgrade && ! allowDowngrade)
        {
            report.setOutcome ("downgrade-not-allowed", ExitCode::notInstalled);
            sayTitled (report, "Different firmware available",
                       "FW " + target.versionString + " is older than the FW " + current.versionString + " of your "
                         + result.deviceName + ". Give --allow-downgrade to install it.");
            return report.getExitCode();
        }

        const auto question = juce::String (downgrade ? "DOWNGRADE" : "Upgrade") + " your " + result.deviceName
                                + " from FW " + current.versionString + " to FW " + target.versionString + "?";

        // With --yes the right-hand side is not evaluated, so standard input is not read and an
        // unattended run does not wait.
        if (! yes && ! confirm (question))
        {
            report.setOutcome ("declined", ExitCode::notInstalled);
            sayTitled (report, "Nothing installed", "Your " + result.deviceName + " keeps FW " + current.versionString
                                                      + " (give --yes to install without a question).");
            return report.getExitCode();
        }
    }
    else
    {
        // As the window does: a unit left without firmware is updated unasked.
        report.say ("Your " + result.deviceName + " has no valid firmware: installing FW " + target.versionString + ".");
    }

    return install (result, target, report);
}

// Anything but "y" or "yes", in any case and with spaces around it, means no; so do an empty line
// and "yep". The question goes to standard error, which keeps the JSON on standard output whole.
bool CommandLineEdition::confirm (const juce::String& question)
{
    streams.err << question << " [y/N] " << std::flush;

    std::string answer;

    // End of input counts as no, so a run without a usable standard input installs nothing unless
    // --yes was given. The line break stands in for the Enter that was not typed.
    if (! std::getline (streams.in, answer))
    {
        streams.err << std::endl;
        return false;
    }

    const auto text = juce::String::fromUTF8 (answer.c_str()).trim().toLowerCase();
    return text == "y" || text == "yes";
}

//==============================================================================
int CommandLineEdition::install (const DeviceCheck::Result& check, const FirmwareVersion& version, CommandReport& report)
{
    // Needs a worker that has fetched its list and a version from that list. Both callers have run
    // the device check first.
    auto& job = *worker;
    // upgrade() has set this already, but check() arrives here without it.
    report.set ("to", version.versionString);
    job.selectVersion (version.versionString);

    const auto run = runJob();

    // Tested first because the job's thread is still running in this case: jobSucceeded and
    // errorMessage below are meant to be read after it has ended.
    if (run.quitAtOnce)
    {
        report.setOutcome ("stopped", ExitCode::stoppedByUser);
        reportStop (run, check, report);
        return report.getExitCode();
    }

    // A stop that came too late to prevent success is reported as an upgrade, since the unit does
    // hold the new firmware.
    if (run.stopRequested && ! job.jobSucceeded)
    {
        report.setOutcome ("stopped", ExitCode::stoppedByUser);
        reportStop (run, check, report);
        return report.getExitCode();
    }

    const auto completion = Quenrow::CompletionReport::describe (job.jobSucceeded, check.deviceName, version, job.errorMessage);

    if (job.jobSucceeded)
    {
        report.setOutcome ("upgraded", ExitCode::success);
    }
    else
    {
        // Up to the file check the unit was never touched: the network or the file failed.
        report.setOutcome ("failed", run.stage == Stage::fetchingFirmware ? ExitCode::networkOrFile : ExitCode::deviceFailure);
        report.set ("error", job.errorMessage);
    }

    sayTitled (report, completion.title, completion.message);
    return report.getExitCode();
}

// Runs the job on the worker's thread and stays here until it ends or the user quits. The result
// describes only the stop requests and the stage; success is read from the worker.
CommandLineEdition::JobRun CommandLineEdition::runJob()
{
    auto& job = *worker;
    JobRun run;

    // The sink and the Ctrl-C counter are in place before the thread starts, so neither early
    // progress nor an early key press is missed.
    job.setProgressSink (progress.get());
    interrupts.startCounting();
    job.startThread (juce::Thread::Priority::normal);

    // Unsigned, so the difference below stays right when the millisecond counter wraps: asked at
    // 0xFFFFFF00 and read at 0x00000100 gives 0x200, or 512 ms.
    juce::uint32 stopAskedAt = 0;
    bool networkReadCancelled = false;

    while (job.isThreadRunning())
    {
        // Each pass waits up to about 50 ms, which is also how long a Ctrl-C or the end of the job
        // can go unnoticed.
        pumpMessages (50);
        progress->show();

        const auto presses = interrupts.getCount();

        // "At least one" rather than exactly one: two presses within a single pass still ask the
        // job to stop here, before the next test quits.
        if (presses >= 1 && ! run.stopRequested)
        {
            // The stop the window's quit uses: the job ends at its next step boundary.
            job.askJobToStop();
            run.stopRequested = true;
            stopAskedAt = juce::Time::getMillisecondCounter();
            progress->notice ("Stopping after the current step, so that the unit is not left with a half-written page..."
                              " (Ctrl-C again quits at once)");
        }

        // The thread is asked again because the job may have ended during this pass. It is then
        // reported by its real result instead of as a quit.
        if (presses >= 2 && job.isThreadRunning())
        {
            run.quitAtOnce = true;
            break;
        }

        // As a quit does: a network read that does not see the request within a second is cancelled.
        if (run.stopRequested && ! networkReadCancelled
             && juce::Time::getMillisecondCounter() - stopAskedAt >= (juce::uint32) FirmwareUpgrader::quitGraceMs)
        {
            // Done once, guarded by the flag. Waiting first gives the job time to end by itself at
            // a step boundary.
            job.httpClient.cancel();
            networkReadCancelled = true;
        }
    }

    progress->finish();
    interrupts.stopCounting();
    // After a quit at once this is a snapshot, as the job may move on to another stage right
    // afterwards. reportStop() works from this value.
    run.stage = job.getJobStage();

    // After a quit the running thread may still report progress, so the sink stays attached and
    // the member flag records the state. Otherwise the job has ended and the sink can be taken
    // away.
    if (run.quitAtOnce)
        quitAtOnce = true;
    else
        job.setProgressSink (nullptr);

    return run;
}

// Device-list changes can arrive as messages, so a plain sleep on the message thread would hold
// them back while the job waits for them. The dispatch loop may run only on that thread; with no
// message manager, or on another thread, this just sleeps.
void CommandLineEdition::pumpMessages (int milliseconds)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();

    if (messages != nullptr && messages->isThisTheMessageThread())
        messages->runDispatchLoopUntil (milliseconds);
    else
        juce::Thread::sleep (milliseconds);
}

// Works out what the unit holds after a stop. Before anything was sent, the earlier check answers;
// after a quit at once, the stage has to do, because the running job owns the connection; after a
// clean stop, the unit itself is asked.
void CommandLineEdition::reportStop (const JobRun& run, const DeviceCheck::Result& check, CommandReport& report)
{
    const auto& name = check.deviceName;
    const auto before = describeFirmware (check.currentFW);
    const juce::String again (juce::String ("run '") + programName + " upgrade'");
    juce::String state, sentence;
    juce::var firmware;

    // Comes before the quit test, so that a second Ctrl-C during a download also gets the definite
    // answer "untouched" rather than "unknown".
    if (run.stage == Stage::idle || run.stage == Stage::checkingDevice || run.stage == Stage::fetchingFirmware)
    {
        state = "untouched";
        firmware = versionOrNull (check.currentFW);
        sentence = "Nothing was sent to your " + name + ": it keeps " + before + ".";
    }
    else if (run.quitAtOnce)
    {
        // The job still runs: say what the unit holds at this step, without asking it.
        state = "unknown";

        // The stage decides how much is lost: during writing the old firmware is gone, and during
        // the restart the new one is complete. The last branch takes the stages that neither this
        // chain nor the test above names. The firmware field stays void throughout, since nothing
        // was read back.
        if (run.stage == Stage::writingFlash)
            sentence = "Quit while the flash was being written: your " + name + " is left in its bootloader with its"
                       " firmware partly written (the page being written may be half written), and does not start"
                       " until it is updated: " + again + ".";
        else if (run.stage == Stage::restarting)
            sentence = "Quit while your " + name + " restarted with its new firmware: run '" + programName
                       + " check' to confirm its version.";
        else
            sentence = "Quit before anything was erased: your " + name + " may be left in its bootloader with "
                       + before + " still in its flash; " + again + " to update it from there.";
    }
    else
    {
        // The job has stopped and sent a unit in its bootloader back to its firmware: see where it is.
        const auto& job = *worker;
        // Stays as it is only if no poll finds the unit. A poll that fails later keeps what an
        // earlier one found.
        state = "not-found";

        // 30 polls with 200 ms between them give the unit at least 6 s to come back. A unit in its
        // bootloader with valid firmware keeps the loop going, and is reported as such only if it
        // is still there at the end.
        for (int poll = 0; poll < 30; ++poll)
        {
            if (worker->checkIfDeviceConnected())
            {
                FirmwareVersion found;
                found.initFromBlob (job.firmwareVersionBlob);
                firmware = versionOrNull (found);
                state = job.inBootloaderMode ? "bootloader" : "firmware";

                // A bootloader without firmware stays; one with firmware may be on its way out.
                if (! job.inBootloaderMode || found.versionBlob == FirmwareVersion::invalidBlob)
                    break;
            }

            pumpMessages (200);
        }

        // Rebuilt from the recorded string, as the version found inside the loop is out of scope
        // here.
        FirmwareVersion found;
        found.initFromStr (firmware.toString());

        // In the bootloader, a void firmware value separates a partly written flash from one whose
        // firmware is intact and merely not running.
        if (state == "firmware")
            sentence = "Your " + name + " runs " + describeFirmware (found) + ".";
        else if (state == "bootloader" && firmware.isVoid())
            sentence = "Your " + name + " waits in its bootloader with its firmware partly written, and does not start"
                       " until it is updated: " + again + ".";
        else if (state == "bootloader")
            sentence = "Your " + name + " waits in its bootloader with " + describeFirmware (found) + " in its flash; "
                       + again + " to update it from there.";
        else
            sentence = "Your " + name + " was not found after the stop: plug it in again and run '" + programName + " check'.";
    }

    report.set ("unit_state", state);
    report.set ("unit_firmware", firmware);
    sayTitled (report, "Stopped by the user", sentence);
}

//==============================================================================
int CommandLineEdition::fetch (CommandLine& commandLine, CommandReport& report)
{
    juce::String versionText, modelText, to;
    const bool hasVersion = commandLine.takeOption ("version", versionText);
    const bool hasModel = commandLine.takeOption ("model", modelText);
    const bool hasTo = commandLine.takeOption ("to", to);

    if (leftovers (commandLine, report, "fetch"))
        return report.getExitCode();

    // There is no default folder. This is checked before a worker is created or anything is
    // downloaded.
    if (! hasTo || to.trim().isEmpty())
        return usage (report, "fetch", "--to DIR is needed: the folder to write into");

    FirmwareVersion wanted;

    if (hasVersion && ! parseVersion (versionText, wanted))
        return usage (report, "fetch", "--version must be a version such as 2.7, 3.0-beta or 3.1-alpha");

    auto model = DeviceID::INVALID;

    if (hasModel && ! parseModel (modelText, model))
        return usage (report, "fetch", "--model must be cadenzor or tikka-ii");

    // Needed even with --model: the downloads below go through the worker's HTTP client, although
    // the worker's job is not started.
    auto& job = makeWorker();

    if (! hasModel && ! findModel (model, report))
        return report.getExitCode();

    report.set ("model", modelWord (model));

    // The list body as served, checked by the list's own parser: the file written is those bytes.
    juce::MemoryBlock listBody;
    // A record separate from the worker's own. It has to name the model before the firmware file
    // is checked against it further down.
    Quenrow::FirmwareDownloader record;
    record.targetDevice = model;

    // A failed request is turned into an empty body and handed to the parser like any other, so
    // both kinds of failure leave through the one branch below and a partial body is not used.
    if (! job.httpClient.get (Quenrow::FirmwareList::getRequestURL (platform.settings.firmwareServerURL, model),
                              Quenrow::FirmwareList::requestLimits, listBody))
        listBody.reset();

    const auto listOutcome = Quenrow::FirmwareList::parse (listBody, record.firmwareList);

    if (listOutcome != Quenrow::FirmwareList::Outcome::valid)
    {
        report.setOutcome ("list-failure", ExitCode::networkOrFile);
        sayTitled (report, "Failed to download firmware list",
                   "The list of available firmwares for your device could not be retrieved: "
                     + Quenrow::FirmwareList::getMessageForOutcome (listOutcome));
        return report.getExitCode();
    }

    // The list is newest first, so entry 0 is the default. Taking it relies on parse() calling a
    // list valid only when it has an entry.
    const Quenrow::FirmwareListEntry* chosen = hasVersion ? nullptr : &record.firmwareList.getReference (0);
    juce::StringArray published;

    // One pass collects the names for the message and looks for the wanted version. Without
    // --version the pointer is already set, so the second test does not replace it.
    for (const auto& entry : record.firmwareList)
    {
        published.add (entry.version.versionString);

        if (chosen == nullptr && entry.version.versionString == wanted.versionString)
            chosen = &entry;
    }

    if (chosen == nullptr)
    {
        report.setOutcome ("version-not-published", ExitCode::usageError);
        sayTitled (report, "Version not published", "FW " + wanted.versionString + " is not published for the "
                                                      + Quenrow::getDeviceName (model) + ". Published: "
                                                      + published.joinIntoString (", ") + ".");
        return report.getExitCode();
    }

    // A copy, because the pointer leads into record.firmwareList and the call below receives the
    // same record to change.
    const auto entry = *chosen;
    report.set ("version", entry.version.versionString);
    const auto fileOutcome = Quenrow::FirmwareFile::downloadAndVerify (job.httpClient, platform.settings.firmwareServerURL, entry, record);

    if (fileOutcome != Quenrow::FirmwareFile::Outcome::valid)
    {
        report.setOutcome ("file-failure", ExitCode::networkOrFile);
        sayTitled (report, "Failed to download firmware", FirmwareUpgrader::getMessageForFileOutcome (fileOutcome, entry.version.versionString));
        return report.getExitCode();
    }

    // As with --from, a relative path starts at the current directory. Up to here nothing has been
    // written, so a failed download leaves the folder as it was.
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (to);
    juce::String error;

    if (! Quenrow::FirmwareFolder::write (folder, model, listBody, entry.version, record.imageData, error))
    {
        report.setOutcome ("write-failure", ExitCode::networkOrFile);
        sayTitled (report, "Failed to write the offline package", error);
        return report.getExitCode();
    }

    // What was written must read back as an offline upgrade will read it.
    Quenrow::FirmwareDownloader readBack;
    // Taken from the same functions for the read-back's messages and the JSON fields, so the
    // reported paths do not repeat the naming rule here.
    const auto listFile = folder.getChildFile (Quenrow::FirmwareFolder::getListFileName (model));
    const auto firmwareFile = folder.getChildFile (Quenrow::FirmwareFolder::getFirmwareFileName (model, entry.version));

    // Reads into a fresh record, so the files on disk are tested and not the data still in memory.
    // The firmware file is read only if the list passed.
    if (Quenrow::FirmwareFolder::readList (folder, model, readBack, Quenrow::HttpClient::writeToDiagnosticOutput) != Quenrow::FirmwareList::Outcome::valid
         || Quenrow::FirmwareFolder::readAndVerify (folder, entry, readBack, Quenrow::HttpClient::writeToDiagnosticOutput) != Quenrow::FirmwareFile::Outcome::valid)
    {
        report.setOutcome ("write-failure", ExitCode::networkOrFile);
        sayTitled (report, "Failed to write the offline package", "the files in " + folder.getFullPathName() + " do not read back as written");
        return report.getExitCode();
    }

    // The digest, size and paths are set only now, so their presence in the JSON object means that
    // both files were written and read back.
    report.set ("sha256", entry.sha256);
    report.set ("bytes", (juce::int64) record.imageData.getSize());
    report.set ("list_file", listFile.getFullPathName());
    report.set ("firmware_file", firmwareFile.getFullPathName());
    report.setOutcome ("fetched", ExitCode::success);

    report.say ("Fetched FW " + entry.version.versionString + " for the " + Quenrow::getDeviceName (model) + " into " + folder.getFullPathName() + ":");
    report.say ("  " + listFile.getFileName() + "  (the firmware list as served)");
    report.say ("  " + firmwareFile.getFileName() + "  (" + juce::String ((juce::int64) record.imageData.getSize()) + " bytes, SHA-256 " + entry.sha256 + ")");
    // The path is quoted so that the line can be pasted into a shell when it contains spaces. The
    // version is spelled out because the saved list can name many versions while this run wrote
    // one firmware file: without it, the upgrade would go for the newest, which may not be in the
    // folder.
    report.say ("Without network: " + juce::String (programName) + " upgrade --from " + folder.getFullPathName().quoted ('\'')
                  + " --version " + entry.version.versionString);
    return report.getExitCode();
}
