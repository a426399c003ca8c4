#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/** The program's two base addresses. Injected at the composition root. */
struct Settings
{
    /** Firmware server root; ends in "/" because queries and file paths are appended directly. */
    juce::String firmwareServerURL;

    /** Maker's web site; no trailing "/" because page paths begin with one. */
    juce::String webSiteURL;

    /** The product's values, fixed at build time. */
    static Settings fromBuild();
};

} // namespace Quenrow
