#pragma once

#include "CommandReport.h"
#include <quenrow_upgrade/DeviceCheck.h>

/** The words the commands share in their answers: model and version texts, outcomes and exit
    statuses of the check's verdicts, and the unit as the check found it. */
struct ReportWords
{
    /** "cadenzor", "tikka-ii", or empty for no model. */
    static juce::String modelWord (Quenrow::DeviceID model);

    /** cadenzor, tikka-ii (or tikka2); false for anything else. */
    static bool parseModel (const juce::String& word, Quenrow::DeviceID& model);

    /** A version such as 2.7, 3.0-beta or 3.1-alpha, in any case. */
    static bool parseVersion (const juce::String& text, Quenrow::FirmwareVersion& version);

    /** The version's text, or null for the invalid version. */
    static juce::var versionOrNull (const Quenrow::FirmwareVersion& version);

    /** "firmware 2.7", or "no valid firmware". */
    static juce::String describeFirmware (const Quenrow::FirmwareVersion& version);

    static juce::String outcomeOf (Quenrow::DeviceCheck::Verdict verdict);
    static int exitCodeOf (Quenrow::DeviceCheck::Verdict verdict);
    static juce::String describeFileOutcome (Quenrow::FirmwareFile::Outcome outcome);

    /** The unit as the check found it: the "device" field (and "newest" after a whole check)
        and the first lines of the answer. */
    static void describeUnit (const Quenrow::DeviceCheck::Result& check, CommandReport& report, bool wholeCheck = true);

    /** A title and a message, as the window's dialog would show them, after a blank line. */
    static void sayTitled (CommandReport& report, const juce::String& title, const juce::String& message);
};
