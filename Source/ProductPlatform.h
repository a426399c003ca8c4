#pragma once

#include "PlatformBundle.h"
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_bootloader/LibusbApi.h>
#include <quenrow_upgrade/NativeDesktopServices.h>

/** The product's platform: the computer's MIDI service, libusb, native dialogs, built-in addresses. */
class ProductPlatform : public PlatformBundle
{
public:
    ProductPlatform() = default;
    Quenrow::PlatformServices& getServices() override   { return services; }

private:
    Quenrow::JuceMidiPorts midiPorts;
    Quenrow::LibusbApi usb;
    Quenrow::NativeDesktopServices desktop;
    Quenrow::PlatformServices services { midiPorts, usb, desktop, Quenrow::Settings::fromBuild() };
};
