/*
 * Builds the upgrade worker before the window that reports its progress, and starts a job by
 * selecting the version before launching the worker's thread.
 */
#include "Upgrader.h"

namespace Quenrow
{

Upgrader::Upgrader (FirmwareUpgrader::FinishedCallback onFinished, PlatformServices& services)
    : firmwareUpgrader (std::make_unique<FirmwareUpgrader> (std::move (onFinished), services)),
      progressWindow (std::make_unique<UpgradeProgressWindow> (*firmwareUpgrader))
{
}

Upgrader::~Upgrader() = default;

void Upgrader::launchUpgrade (juce::String version)
{
    firmwareUpgrader->selectVersion (version);
    progressWindow->launchThread (juce::Thread::Priority::normal);
}

} // namespace Quenrow
