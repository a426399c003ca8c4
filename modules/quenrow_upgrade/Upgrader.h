#pragma once

#include "UpgradeProgressWindow.h"

namespace Quenrow
{

/** Owns the one upgrade worker with its progress window and starts its jobs. Lives on the message thread. */
class Upgrader
{
public:
    Upgrader (FirmwareUpgrader::FinishedCallback onFinished, PlatformServices& services);
    ~Upgrader();

    /** Selects the list entry with exactly this version text and starts the worker behind its
        progress window; returns at once. */
    void launchUpgrade (juce::String version);

    FirmwareUpgrader& getWorker() noexcept                  { return *firmwareUpgrader; }
    UpgradeProgressWindow& getProgressWindow() noexcept     { return *progressWindow; }

    std::unique_ptr<FirmwareUpgrader> firmwareUpgrader;

    // Goes first: it stops a running job, which reports to it.
    std::unique_ptr<UpgradeProgressWindow> progressWindow;

private:
    JUCE_DECLARE_NON_COPYABLE (Upgrader)
};

} // namespace Quenrow
