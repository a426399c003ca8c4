#pragma once

#include <quenrow_core/MidiPorts.h>
#include <quenrow_core/Settings.h>
#include <quenrow_bootloader/UsbApi.h>
#include "DesktopServices.h"

namespace Quenrow
{

/** Everything from the platform that the application reaches, wired at the composition root.
    The referenced services must outlive the main component. */
struct PlatformServices
{
    MidiPorts& midiPorts;
    UsbApi& usb;
    DesktopServices& desktop;
    Settings settings;
};

} // namespace Quenrow
