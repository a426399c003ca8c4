#include "../MidiDeviceLister.h"
#include "../WindowsUsbLocation.h"
#include "InterfacePlace_windows.h"

namespace Quenrow
{

// WinMM lists its devices without opening anything, so JUCE's own listing serves as it is.
struct MidiDeviceLister::Native
{
};

MidiDeviceLister::MidiDeviceLister() : native (std::make_unique<Native>()) {}
MidiDeviceLister::~MidiDeviceLister() = default;

void MidiDeviceLister::list (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    inputs = juce::MidiInput::getAvailableDevices();
    outputs = juce::MidiOutput::getAvailableDevices();
}

// JUCE identifies a WinMM port by its device-interface path where the driver gives one; Wine's
// ports have none (their names stand in), so they have no place.
std::optional<UnitPlace> MidiDeviceLister::placeOf (const juce::String& identifier)
{
    const auto path = WindowsUsbLocation::interfacePathOf (identifier);
    return path.isNotEmpty() ? InterfacePlace::find (path) : std::nullopt;
}

bool MidiDeviceLister::canOpenPorts() const noexcept
{
    return true;
}

} // namespace Quenrow
