#pragma once

#include <quenrow_sim/SimFaults.h>
#include <libusb.h>
#include <juce_core/juce_core.h>
#include <vector>

namespace QuenrowTest
{

/** A unit in its bootloader that the search finds but this libusb call refuses with this code,
    and the sentence the owner reads before " (support info: ...)". */
struct BootloaderRefusal
{
    const char* what;
    QuenrowSim::UsbCall call;
    int libusbCode;
    juce::String sentence;
};

/** The refusals of this system, each with its words (gui/<os>/BootloaderAccessCases.cpp): the
    same libusb code means another thing on each. */
std::vector<BootloaderRefusal> bootloaderRefusals();

} // namespace QuenrowTest
