#pragma once

#include "MidiPortNames.h"
#include "UnitPlace.h"
#include <juce_audio_devices/juce_audio_devices.h>
#include <functional>
#include <memory>

namespace Quenrow
{

/** An open MIDI output. */
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;

    /** Sends at once, not scheduled. */
    virtual void sendMessageNow (const juce::MidiMessage& message) = 0;
};

/**
    An open MIDI input; delivers to its callback only while started. start() may follow stop()
    at once; a message that arrives while stopped is dropped, never delivered after a later start().
*/
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;

    virtual void start() = 0;

    /** Returns only after any callback in progress has finished. */
    virtual void stop() = 0;
};

/** Keeps a device-list listener registered; releasing it unregisters. */
class MidiDeviceListConnection
{
public:
    MidiDeviceListConnection() = default;
    explicit MidiDeviceListConnection (std::function<void()> unregister) : remove (std::move (unregister)) {}
    ~MidiDeviceListConnection()                                    { reset(); }

    MidiDeviceListConnection (MidiDeviceListConnection&& other) noexcept : remove (std::move (other.remove)) { other.remove = nullptr; }
    MidiDeviceListConnection& operator= (MidiDeviceListConnection&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            remove = std::move (other.remove);
            other.remove = nullptr;
        }
        return *this;
    }

    void reset()
    {
        if (auto r = std::exchange (remove, nullptr))
            r();
    }

private:
    std::function<void()> remove;

    JUCE_DECLARE_NON_COPYABLE (MidiDeviceListConnection)
};

/**
    The computer's MIDI service: the seam between the SysEx link and the platform.
    The product uses JUCE's MIDI classes; tests and the simulator edition use a simulated host.
*/
class MidiPorts
{
public:
    virtual ~MidiPorts() = default;

    virtual juce::Array<juce::MidiDeviceInfo> getAvailableInputs() = 0;
    virtual juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() = 0;

    /** How the lists name a unit's ports: this system's naming, unless the service stands in for another's. */
    virtual MidiPortNames getPortNames() const   { return MidiPortNames::ofThisSystem(); }

    /** Where the USB device behind a listed port is plugged in; nothing where the system does not
        tell (no USB device behind it, or a system that gives no way to find it). Opens nothing. */
    virtual std::optional<UnitPlace> getPlaceOf (const juce::String& identifier)   { juce::ignoreUnused (identifier); return {}; }

    /** The callback is called on the message thread whenever either device list changes. */
    virtual MidiDeviceListConnection addDeviceListListener (std::function<void()> callback) = 0;

    /** Returns nullptr when the device cannot be opened. */
    virtual std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) = 0;

    /** Returns nullptr when the device cannot be opened. The input starts stopped. */
    virtual std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) = 0;
};

} // namespace Quenrow
