// Windows: a MIDI port's place through SetupAPI and the Configuration Manager. Under Wine no
// device interface leads to a USB device (Wine has no USB), so only what is absent is tried here.
#include <gtest/gtest.h>
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_core/native/InterfacePlace_windows.h>

TEST (UnitPlaceOnWindows, AnInterfacePathThatNamesNoPresentDeviceHasNoPlace)
{
    using Quenrow::InterfacePlace;
    const juce::String absent ("\\\\?\\USB#VID_28E9&PID_0010&MI_01#7&2A1B3C00&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global");

    for (const auto& path : { absent, juce::String ("\\\\?\\"), juce::String ("not a path"), juce::String(),
                              "\\\\?\\" + juce::String::repeatedString ("A", 4000) })
        EXPECT_FALSE (InterfacePlace::find (path).has_value()) << path.substring (0, 80);
}

TEST (UnitPlaceOnWindows, EveryListedPortOfTheRealSeamIsAskedWithoutHarm)
{
    // Under Wine the identifiers are the ports' names: no place.
    Quenrow::JuceMidiPorts ports;

    for (bool isInput : { true, false })
        for (const auto& port : isInput ? ports.getAvailableInputs() : ports.getAvailableOutputs())
            EXPECT_FALSE (ports.getPlaceOf (port.identifier).has_value()) << port.name;

    EXPECT_FALSE (ports.getPlaceOf ("Tikka II - Tikka II Commands-2").has_value());
}
