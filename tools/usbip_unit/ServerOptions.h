#pragma once

#include "BootloaderPersonality.h"
#include <juce_core/juce_core.h>
#include <optional>

namespace QuenrowSim
{

/** How quenrow-usbip-unit was asked to run. */
struct ServerOptions
{
    int port = 0;                         // 0: any free port (tests)
    uint16_t modelCode = 0x0010;
    uint16_t versionRecord = 0xFFFF;
    bool oldFirmware = false;
    bool startInBootloader = false;
    std::vector<BootloaderFault> faults;  // each fires once
    int replugAfterMs = 1500;
    int restartMs = 300;
    juce::File stateDir;                  // none: no files (tests)
    juce::File expectedImage;             // none: no image comparison

    /** Reads the command line (program name not included); nothing and a message on a mistake. */
    static std::optional<ServerOptions> parse (const juce::StringArray& args, juce::String& error);

    /** "2.7", "3.0-beta", "3.5-alpha" as the device stores them; nothing for anything else. */
    static std::optional<uint16_t> parseVersion (const juce::String& text);

    /** "KIND@N", "KIND@COMMAND#K", KIND one of unplug, powerloss, timeout, late, late:MS; nothing and a message else. */
    static std::optional<BootloaderFault> parseFault (const juce::String& text, juce::String& error);

    static const char* usage();
};

} // namespace QuenrowSim
