/*
 * Builds the title and message of a finished job from its arguments alone; a success ignores
 * errorMessage.
 */
#include "CompletionReport.h"

namespace Quenrow
{

CompletionReport CompletionReport::describe (bool success, const juce::String& deviceName,
                                             const FirmwareVersion& version, const juce::String& errorMessage)
{
    if (success)
        return { "Firmware update successful",
                 "Your " + deviceName + " has been successfully updated to FW " + version.versionString + "." };

    // For example, device "X", version "2.0" and error "timeout" end in "Error: timeout", after a
    // blank line.
    return { "Firmware update failed",
             "The update of your " + deviceName + " to FW " + version.versionString
               + " failed, please try again or contact support.\n\nError: " + errorMessage };
}

} // namespace Quenrow
