/*
 * Asks the worker once for the connected units and words the answer twice: first as JSON items and
 * trace notes, then as a table. What a unit did not tell becomes null in the JSON and a
 * placeholder in the table. A unit with a problem is still listed and leaves the exit status at
 * success; only an empty list has an outcome of its own.
 */
#include "EditionCommands.h"
#include "ExitCode.h"
#include "ReportWords.h"
#include <quenrow_commandline/CommandLine.h>

using Quenrow::ConnectedUnit;

namespace
{
    const char* const help =
        "Usage: quenrow-firmware-update-cli devices [--json]\n"
        "\n"
        "Lists every unit connected: its place (the USB port it is plugged into, as\n"
        "<bus>-<port>[.<port>...], the name Linux gives the USB device), its model, its firmware\n"
        "(or \"no valid firmware\") and whether it waits in its bootloader. Only the model and\n"
        "version queries reach a unit. Give a place to --unit of check, upgrade, fetch or list to\n"
        "choose that unit. A unit whose place the system does not tell is listed as \"unknown\",\n"
        "and asked only when it is the one unit on its link.\n";

    // The order of the tests matters: a unit that did not answer gives "-" without its firmware
    // being looked at, and only then does the invalid blob tell a unit without valid firmware from
    // one with a version to show.
    juce::String firmwareText (const ConnectedUnit& unit)
    {
        if (! unit.answered)
            return "-";

        return unit.firmware.versionBlob == Quenrow::FirmwareVersion::invalidBlob
                 ? juce::String ("no valid firmware") : unit.firmware.versionString;
    }

    int devices (CommandContext& context, CommandLine& commandLine, CommandReport& report)
    {
        // Comes before the worker is made, so that a mistyped option ends the command before a
        // unit is asked anything.
        if (CommandContext::hasLeftovers (commandLine, report, "devices"))
            return report.getExitCode();

        auto& worker = context.makeWorker();
        const auto units = worker.listConnectedUnits();
        juce::Array<juce::var> listed;

        for (const auto& unit : units)
        {
            auto item = std::make_unique<juce::DynamicObject>();
            // An unknown value is written as null rather than left out, so that each item has the
            // same keys and a script need not test for their presence.
            item->setProperty ("place", unit.place ? juce::var (unit.place->toString()) : juce::var());
            item->setProperty ("model", unit.model == Quenrow::DeviceID::INVALID ? juce::var() : juce::var (ReportWords::modelWord (unit.model)));
            item->setProperty ("name", unit.model == Quenrow::DeviceID::INVALID ? juce::var() : juce::var (Quenrow::getDeviceName (unit.model)));
            item->setProperty ("firmware", unit.answered ? ReportWords::versionOrNull (unit.firmware) : juce::var());
            item->setProperty ("bootloader_mode", unit.inBootloaderMode);
            item->setProperty ("answered", unit.answered);
            item->setProperty ("old_bootloader", unit.oldBootloader);
            item->setProperty ("problem", unit.problem.isEmpty() ? juce::var() : juce::var (unit.problem));
            listed.add (juce::var (item.release()));

            context.note ("decision", "listed: " + Quenrow::describePlace (unit.place) + " " + Quenrow::getDeviceName (unit.model) + " "
                                        + firmwareText (unit) + (unit.inBootloaderMode ? " in its bootloader" : "")
                                        + (unit.problem.isEmpty() ? juce::String() : " (" + unit.problem + ")"));
        }

        // Set before the test for an empty list, so that the JSON object holds "units" as an empty
        // array when no device is connected.
        report.set ("units", listed);

        if (units.empty())
        {
            report.setOutcome ("no-device", ExitCode::noDevice);
            ReportWords::sayTitled (report, "No device connected",
                                    "No Quenrow device detected over USB. Please make sure your device is connected.\n\n"
                                    "See the Tikka manual for more troubleshooting information.");
            return report.getExitCode();
        }

        // The widths must match those of the rows below. The columns take 10, 11 and 19
        // characters, so MODE begins after 40. Padding never cuts: "unknown" gets three spaces,
        // while a place of 12 characters pushes the rest of its row two to the right.
        report.say (juce::String ("PLACE").paddedRight (' ', 10) + juce::String ("MODEL").paddedRight (' ', 11)
                      + juce::String ("FIRMWARE").paddedRight (' ', 19) + "MODE");

        for (const auto& unit : units)
        {
            auto line = Quenrow::describePlace (unit.place).paddedRight (' ', 10)
                          + (unit.model == Quenrow::DeviceID::INVALID ? juce::String ("?") : Quenrow::getDeviceName (unit.model)).paddedRight (' ', 11)
                          + firmwareText (unit).paddedRight (' ', 19)
                          + (unit.inBootloaderMode ? "bootloader" : "firmware");

            if (unit.oldBootloader)
                line << "  old bootloader: upgrade it first";

            if (unit.problem.isNotEmpty())
                line << "  " << unit.problem;

            report.say (line);
        }

        report.setOutcome ("listed", ExitCode::success);
        return report.getExitCode();
    }
}

const EditionCommand EditionCommands::devices {
    "devices", "every unit connected, with its place, model, firmware and mode", help, ::devices
};
