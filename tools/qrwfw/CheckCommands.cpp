/*
 * Checks firmware data from the command line: verify tests one container file against a given
 * digest, model and version, and checkList parses a saved list reply. Both take their words from a
 * CommandLine and report wrong usage before reading a file, then pass the data to FirmwareFile or
 * FirmwareList and print the outcome through ToolOutput. In verify, the download fills a record
 * that FirmwareFile::verify then judges, and its pages are printed only after a valid outcome.
 */
#include "CheckCommands.h"
#include "ToolOutput.h"
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_upgrade/FirmwareList.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>

using namespace Quenrow;

namespace
{
    juce::String describe (FirmwareFile::Outcome outcome)
    {
        switch (outcome)
        {
            case FirmwareFile::Outcome::valid:          return "valid";
            case FirmwareFile::Outcome::downloadFailed: return "download failed";
            case FirmwareFile::Outcome::invalid:        return "invalid";
            case FirmwareFile::Outcome::newerFormat:    return "newer format";
        }

        // Reached only by a value without a case above. With no default label, compilers that warn
        // about unhandled enumerators will point at this switch when an outcome is added.
        return {};
    }

    juce::String joinPages (const juce::Array<juce::uint32>& pages)
    {
        juce::StringArray texts;

        for (auto page : pages)
            texts.add (juce::String (page));

        return texts.isEmpty() ? juce::String ("none") : texts.joinIntoString (" ");
    }

    // Accepts exactly the names getDeviceServerName() gives for the two models, case included.
    // When it returns false, model is left as it was.
    bool parseModel (const juce::String& word, DeviceID& model)
    {
        for (auto candidate : { DeviceID::CADENZOR, DeviceID::TIKKA_II })
        {
            if (word == getDeviceServerName (candidate))
            {
                model = candidate;
                return true;
            }
        }

        return false;
    }
}

int CheckCommands::verify (CommandLine& commandLine)
{
    juce::String digest, modelWord, versionText;
    const bool hasDigest = commandLine.takeOption ("sha256", digest);
    const bool hasModel = commandLine.takeOption ("model", modelWord);
    const bool hasVersion = commandLine.takeOption ("version", versionText);
    const auto positional = commandLine.takePositional();

    // Asked once after the take calls, so a single check covers them together.
    if (commandLine.getError().isNotEmpty())
        return ToolOutput::usage ("verify", commandLine.getError());

    if (positional.size() != 1)
        return ToolOutput::usage ("verify", "give exactly one container file");

    // Lower-casing comes before the check, so a digest pasted in capitals is accepted. SHA-256 has
    // 32 bytes, hence 64 digits.
    digest = digest.trim().toLowerCase();

    if (! hasDigest || digest.length() != 64 || ! digest.containsOnly ("0123456789abcdef"))
        return ToolOutput::usage ("verify", "--sha256 must be 64 hexadecimal digits");

    DeviceID model = DeviceID::INVALID;

    if (! hasModel || ! parseModel (modelWord, model))
        return ToolOutput::usage ("verify", "--model must be cadenzor or tikka2");

    FirmwareListEntry entry { {}, digest };

    // initFromStr both tests the text and fills entry.version, so the entry is complete only once
    // this condition has passed.
    if (! hasVersion || ! entry.version.initFromStr (versionText))
        return ToolOutput::usage ("verify", "--version must be a version such as 2.7, 3.0-beta or 3.1-alpha");

    // Read through the application's own client, as it reads a file URL.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]);
    HttpClient client;
    FirmwareDownloader record;
    record.targetDevice = model;

    // The same request limits apply to the local file as the constant sets for firmware requests.
    // A file that cannot be read ends as a failure, not as wrong usage.
    if (! client.get (juce::URL (file), FirmwareFile::requestLimits, record.imageData))
    {
        ToolOutput::print ("download failed: cannot read '" + positional[0] + "'");
        return ToolOutput::failure;
    }

    const auto outcome = FirmwareFile::verify (record, entry);
    ToolOutput::print (describe (outcome));

    if (outcome != FirmwareFile::Outcome::valid)
    {
        ToolOutput::print (FirmwareUpgrader::getMessageForFileOutcome (outcome, entry.version.versionString));
        return ToolOutput::failure;
    }

    ToolOutput::print ("pages (" + juce::String (record.numPages) + "): " + joinPages (record.usedPageNumbers));
    ToolOutput::print ("empty code pages erased after flashing: " + joinPages (record.getEmptyCodePageNumbers()));
    return ToolOutput::success;
}

int CheckCommands::checkList (CommandLine& commandLine)
{
    const auto positional = commandLine.takePositional();

    if (commandLine.getError().isNotEmpty())
        return ToolOutput::usage ("check-list", commandLine.getError());

    if (positional.size() != 1)
        return ToolOutput::usage ("check-list", "give exactly one file holding a list reply");

    juce::MemoryBlock body;

    // Read directly and not through HttpClient. An empty file still loads, and it is left to the
    // parser to reject it.
    if (! juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]).loadFileAsData (body))
        return ToolOutput::fail ("cannot read '" + positional[0] + "'");

    juce::Array<FirmwareListEntry> list;
    const auto outcome = FirmwareList::parse (body, list);

    if (outcome != FirmwareList::Outcome::valid)
    {
        ToolOutput::print (outcome == FirmwareList::Outcome::invalid ? "invalid list" : "download failed (empty body)");
        ToolOutput::print (FirmwareList::getMessageForOutcome (outcome));
        return ToolOutput::failure;
    }

    ToolOutput::print ("valid list, newest first:");

    // The version is padded to 12 characters to line up the digests: "2.7" gets nine spaces.
    for (const auto& entry : list)
        ToolOutput::print (entry.version.versionString.paddedRight (' ', 12) + entry.sha256);

    return ToolOutput::success;
}
