#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/** The program's two base addresses, and whom to trust for the first. Injected at the composition root. */
struct Settings
{
    /** Firmware server root; ends in "/" because queries and file paths are appended directly. */
    juce::String firmwareServerURL;

    /** Maker's web site; no trailing "/" because page paths begin with one. */
    juce::String webSiteURL;

    /** PEM file of the authorities the firmware server's certificate is checked against;
        none (the product): the system's store. */
    juce::File firmwareServerAuthorities {};

    /** The product's values, fixed at build time. */
    static Settings fromBuild();
};

} // namespace Quenrow
