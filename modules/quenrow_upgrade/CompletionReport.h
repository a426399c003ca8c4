#pragma once

#include <quenrow_core/FirmwareVersion.h>

namespace Quenrow
{

/** The outcome of a finished upgrade or downgrade in the user's words: the window's completion
    box, and the command-line edition's last line. */
struct CompletionReport
{
    juce::String title;      // "Firmware update successful" or "Firmware update failed"
    juce::String message;

    /** Names the device and the version as the last check found them; the error text follows
        "Error: " on failure, even when it is empty. */
    static CompletionReport describe (bool success, const juce::String& deviceName,
                                      const FirmwareVersion& version, const juce::String& errorMessage);
};

} // namespace Quenrow
