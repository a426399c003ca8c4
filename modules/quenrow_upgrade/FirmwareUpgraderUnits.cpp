#include "FirmwareUpgrader.h"
#include <algorithm>

namespace Quenrow
{

// Several units on one computer: each known by its place, listed read-only, one chosen at a time.

void FirmwareUpgrader::setChosenPlace (std::optional<UnitPlace> place)
{
    chosenPlace = std::move (place);
    midiComm->setChosenPlace (chosenPlace);
    bootloaderComm.setChosenPlace (chosenPlace);
}

juce::String FirmwareUpgrader::getMovedUnitMessage (const UnitPlace& chosen, const std::optional<UnitPlace>& found)
{
    if (found)
        return "The device came back at another USB port (" + found->toString() + " instead of " + chosen.toString()
                 + "), so nothing was written to it: it waits there in its bootloader with its firmware unchanged"
                   " - please start over with the device at " + found->toString();

    return "The device came back at another USB port (not " + chosen.toString() + "), so nothing was written to it:"
           " it waits in its bootloader with its firmware unchanged - please plug it back into " + chosen.toString()
           + " and start over";
}

bool FirmwareUpgrader::bootloaderIsAtChosenPlace()
{
    if (! chosenPlace)
        return true;

    const auto openPlace = bootloaderComm.getOpenPlace();

    if (openPlace == chosenPlace)
        return true;

    errorMessage = getMovedUnitMessage (*chosenPlace, openPlace);
    return false;
}

std::optional<std::optional<UnitPlace>> FirmwareUpgrader::findBootloaderElsewhere (const std::vector<std::optional<UnitPlace>>& before)
{
    std::vector<std::optional<UnitPlace>> now;
    bootloaderComm.listDevicePlaces (now);

    // Each place listed before accounts for one device now; what is left appeared since.
    auto earlier = before;

    for (const auto& place : now)
    {
        if (const auto seen = std::find (earlier.begin(), earlier.end(), place); seen != earlier.end())
            earlier.erase (seen);
        else if (place != chosenPlace)
            return place;
    }

    return {};
}

//==============================================================================
ConnectedUnit FirmwareUpgrader::askUnit (bool inBootloader, std::optional<UnitPlace> place, DeviceID modelByName)
{
    ConnectedUnit unit;
    unit.place = place;
    unit.inBootloaderMode = inBootloader;
    unit.model = modelByName;

    // The checks ask for the model and the version only.
    resetDeviceFields();
    const bool found = inBootloader ? checkIfDeviceConnectedBtlMode() : checkIfDeviceConnectedViaMIDI();

    if (found)
    {
        unit.answered = true;
        unit.model = deviceIDFromCode (getDeviceCode (deviceID));
        unit.firmware.initFromBlob (firmwareVersionBlob);
        unit.oldBootloader = ! inBootloader && midiComm->oldBootloaderDetected;
    }
    else
    {
        unit.problem = errorMessage;

        if (inBootloader)
            unit.model = deviceIDFromCode (getDeviceCode (deviceID));
    }

    return unit;
}

std::vector<ConnectedUnit> FirmwareUpgrader::listConnectedUnits()
{
    const auto saved = chosenPlace;
    std::vector<ConnectedUnit> units;

    // A unit is asked by its place; where the system tells none, only a unit alone on its link
    // can be asked (a search finds that one and no other). The others are listed unasked.
    auto listLink = [&] (bool inBootloader, const std::vector<std::optional<UnitPlace>>& places, const std::vector<DeviceID>& modelsByName)
    {
        for (size_t i = 0; i < places.size(); ++i)
        {
            const auto& place = places[i];
            const auto sharing = std::count (places.begin(), places.end(), place);

            if (place ? sharing == 1 : places.size() == 1)
            {
                setChosenPlace (place);
                units.push_back (askUnit (inBootloader, place, modelsByName[i]));
                continue;
            }

            ConnectedUnit unit;
            unit.place = place;
            unit.inBootloaderMode = inBootloader;
            unit.model = modelsByName[i];
            unit.problem = place ? "Not asked: another device reports the same USB port"
                                 : "Not asked: the system does not tell which USB port it is plugged into";
            units.push_back (unit);
        }
    };

    std::vector<std::optional<UnitPlace>> bootloaders;
    bootloaderComm.listDevicePlaces (bootloaders);
    listLink (true, bootloaders, std::vector<DeviceID> (bootloaders.size(), DeviceID::INVALID));

    std::vector<std::optional<UnitPlace>> midiPlaces;
    std::vector<DeviceID> midiModels;

    for (const auto& unit : midiComm->listUnits())
    {
        midiPlaces.push_back (unit.place);
        midiModels.push_back (unit.ports.model);
    }

    listLink (false, midiPlaces, midiModels);

    // Back to the unit chosen before; a bootloader left open elsewhere is closed, so that no
    // later search starts from it.
    setChosenPlace (saved);

    if (bootloaderComm.getOpenPlace() != saved)
        bootloaderComm.closeDevice();

    resetDeviceFields();

    // By place; units without one last.
    std::stable_sort (units.begin(), units.end(), [] (const ConnectedUnit& a, const ConnectedUnit& b)
    {
        if (a.place && b.place)
            return *a.place < *b.place;

        return a.place.has_value() && ! b.place.has_value();
    });

    return units;
}

} // namespace Quenrow
