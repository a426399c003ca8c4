#pragma once

#include "FirmwareUpgrader.h"

namespace Quenrow
{

/** Owns the one upgrade worker and starts its jobs. Lives on the message thread. */
class Upgrader
{
public:
    Upgrader (FirmwareUpgrader::FinishedCallback onFinished, PlatformServices& services);
    ~Upgrader();

    /** Selects the list entry with exactly this version text and starts the worker; returns at once. */
    void launchUpgrade (juce::String version);

    FirmwareUpgrader& getWorker() noexcept   { return *firmwareUpgrader; }

    std::unique_ptr<FirmwareUpgrader> firmwareUpgrader;

private:
    JUCE_DECLARE_NON_COPYABLE (Upgrader)
};

} // namespace Quenrow
