#include "Upgrader.h"

namespace Quenrow
{

Upgrader::Upgrader (FirmwareUpgrader::FinishedCallback onFinished, PlatformServices& services)
    : firmwareUpgrader (std::make_unique<FirmwareUpgrader> (std::move (onFinished), services))
{
}

Upgrader::~Upgrader() = default;

void Upgrader::launchUpgrade (juce::String version)
{
    auto& worker = *firmwareUpgrader;

    juce::StringArray versions;
    for (const auto& entry : worker.firmwareDownloader.firmwareList)
        versions.add (entry.version.versionString);

    // Case-sensitive, whole text, first match.
    worker.selectedVersionIndex = versions.indexOf (version, false);
    worker.selectedVersionText = worker.selectedVersionIndex >= 0 ? version : juce::String();

    worker.launchThread (juce::Thread::Priority::normal);
}

} // namespace Quenrow
