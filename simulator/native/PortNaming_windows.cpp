#include "../SimulatorPlatform.h"

// Windows 10's names, which Windows 11 keeps unless its MIDI settings ask for the new ones.
QuenrowSim::PortNaming SimulatorPlatform::nativePortNaming()
{
    return QuenrowSim::PortNaming::windowsClassic;
}
