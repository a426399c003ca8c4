#pragma once

#include <juce_core/juce_core.h>

/** Tells the Windows setup and uninstaller that a copy of this program runs (native/RunningMarker_<os>.cpp).

    A named mutex every running copy keeps open: it exists while any copy runs, and the setup
    program looks for it by name (packaging/windows/programs.nsh). Not a single-instance lock:
    copies may run side by side. Nothing on Linux, where a package manager replaces running
    programs.
*/
class RunningMarker
{
public:
    RunningMarker();
    ~RunningMarker();

    /** The mutex's name, without its "Global\" or "Local\" namespace. */
    static constexpr const char* name = "quenrowFirmwareUpdateCliRunning";

private:
    void* handle = nullptr;

    JUCE_DECLARE_NON_COPYABLE (RunningMarker)
};
