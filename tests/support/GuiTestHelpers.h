#pragma once

#include <quenrow_sim/server/FirmwareCatalogue.h>
#include <quenrow_sim/server/ContainerBuilder.h>
#include <juce_events/juce_events.h>
#include <functional>

namespace QuenrowTest
{

/** Delivers posted messages on this (message) thread until the condition holds or the time is up. */
inline void pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}

/** A catalogue publishing these versions for the model, each a small image of code pages 4 to 8. */
inline QuenrowSim::FirmwareCatalogue publishing (int modelCode, std::initializer_list<const char*> versions)
{
    QuenrowSim::FirmwareCatalogue catalogue;

    for (auto* version : versions)
        catalogue.publish (QuenrowSim::ContainerBuilder (modelCode, version).withCodePages (4, 8));

    return catalogue;
}

} // namespace QuenrowTest
