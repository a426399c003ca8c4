#pragma once

#include <quenrow_core/DeviceID.h>
#include <quenrow_core/FirmwareVersion.h>
#include <quenrow_core/UnitPlace.h>

namespace Quenrow
{

/** One unit as FirmwareUpgrader::listConnectedUnits found it. */
struct ConnectedUnit
{
    /** Where it is plugged in; nothing where the system does not tell. Only a unit with a place
        can be chosen. */
    std::optional<UnitPlace> place;

    bool inBootloaderMode = false;

    /** The model and version were read from the unit itself. */
    bool answered = false;

    /** The model it answered with; before an answer, the model its MIDI ports are named after
        (INVALID for a bootloader that did not answer). */
    DeviceID model = DeviceID::INVALID;

    /** The invalid version ("Invalid firmware") for a unit without valid firmware, or one not read. */
    FirmwareVersion firmware;

    /** Its firmware answered only the old request: it needs its bootloader upgraded first. */
    bool oldBootloader = false;

    /** Why it was not read (the presence check's sentence, or that it was not asked); empty
        when it answered. */
    juce::String problem;
};

} // namespace Quenrow
