/*
 * Gives the simulator ALSA's port naming as the native one.
 */
#include "../SimulatorPlatform.h"

QuenrowSim::PortNaming SimulatorPlatform::nativePortNaming()
{
    return QuenrowSim::PortNaming::alsa;
}
