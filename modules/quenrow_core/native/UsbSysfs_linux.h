#pragma once

#include "../UnitPlace.h"

namespace Quenrow
{

/**
    Finds the USB device behind a sound card in sysfs, and so where it is plugged in.

    The card's device link (/sys/class/sound/card<N>/device) leads to what the card was made on:
    for snd-usb-audio the USB interface ("1-2.4:1.0"), below its USB device. A USB device's
    directory is named "<busnum>-<port[.port]...>" (ABI/stable/sysfs-bus-usb) and holds
    "busnum" and "devpath" ("2.4"); the place is taken only where both agree with the name.
    Reads at most a few small files; never follows anything out of the sysfs root.
*/
class UsbSysfs
{
public:
    /** The real sysfs, or a tree laid out like it (tests). */
    explicit UsbSysfs (juce::File sysfsRoot = juce::File ("/sys"));

    /** Nothing for a card that is not on USB, or when sysfs does not say. */
    std::optional<UnitPlace> placeOfSoundCard (int card) const;

private:
    juce::File root;
};

} // namespace Quenrow
