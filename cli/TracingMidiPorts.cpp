#include "TracingMidiPorts.h"

namespace
{
    juce::String quoted (const juce::String& name, const juce::String& identifier)
    {
        return "'" + name + "' [" + identifier + "]";
    }

    juce::String describeMessage (const juce::MidiMessage& message)
    {
        return TraceSink::hex (message.getRawData(), (size_t) message.getRawDataSize());
    }
}

//==============================================================================
class TracingMidiPorts::TracingOutput : public Quenrow::MidiOutputPort
{
public:
    TracingOutput (std::unique_ptr<Quenrow::MidiOutputPort> p, const juce::String& n, TraceSink& t)
        : port (std::move (p)), name (n), trace (t) {}

    // The caller's thread (the message thread or the job's).
    void sendMessageNow (const juce::MidiMessage& message) override
    {
        if (message.isSysEx())
            trace.write ("sysex", "to " + name + ": " + describeMessage (message));

        port->sendMessageNow (message);
    }

private:
    std::unique_ptr<Quenrow::MidiOutputPort> port;
    const juce::String name;
    TraceSink& trace;
};

//==============================================================================
// The port goes before the callback it delivers to: closing it waits for a delivery in progress.
class TracingMidiPorts::TracingInput : public Quenrow::MidiInputPort
{
public:
    class Callback : public juce::MidiInputCallback
    {
    public:
        Callback (juce::MidiInputCallback& c, const juce::String& n, TraceSink& t) : callback (c), name (n), trace (t) {}

        // The MIDI input thread.
        void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override
        {
            if (message.isSysEx())
                trace.write ("sysex", "from " + name + ": " + describeMessage (message));

            callback.handleIncomingMidiMessage (source, message);
        }

        // The MIDI input thread.
        void handlePartialSysexMessage (juce::MidiInput* source, const juce::uint8* data, int numBytes, double timestamp) override
        {
            callback.handlePartialSysexMessage (source, data, numBytes, timestamp);
        }

    private:
        juce::MidiInputCallback& callback;
        const juce::String name;
        TraceSink& trace;
    };

    TracingInput (std::unique_ptr<Callback> c, std::unique_ptr<Quenrow::MidiInputPort> p)
        : callback (std::move (c)), port (std::move (p)) {}

    void start() override   { port->start(); }
    void stop() override    { port->stop(); }

private:
    std::unique_ptr<Callback> callback;
    std::unique_ptr<Quenrow::MidiInputPort> port;
};

//==============================================================================
TracingMidiPorts::TracingMidiPorts (Quenrow::MidiPorts& r, TraceSink& t)
    : real (r), trace (t)
{
}

void TracingMidiPorts::noteListing (const char* which, const juce::Array<juce::MidiDeviceInfo>& devices, juce::String& last)
{
    juce::StringArray shown;

    for (const auto& device : devices)
    {
        names[device.identifier] = device.name;
        shown.add (quoted (device.name, device.identifier));
    }

    const auto listing = shown.isEmpty() ? juce::String ("none") : shown.joinIntoString (", ");

    // The lists are read again at every notification; only a change is news.
    if (listing != last)
        trace.write ("midi", juce::String (which) + ": " + listing);

    last = listing;
}

juce::String TracingMidiPorts::nameOf (const juce::String& identifier)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = names.find (identifier);
    return quoted (found != names.end() ? found->second : juce::String ("?"), identifier);
}

juce::Array<juce::MidiDeviceInfo> TracingMidiPorts::getAvailableInputs()
{
    auto devices = real.getAvailableInputs();
    const std::lock_guard<std::mutex> guard (lock);
    noteListing ("inputs", devices, lastInputs);
    return devices;
}

juce::Array<juce::MidiDeviceInfo> TracingMidiPorts::getAvailableOutputs()
{
    auto devices = real.getAvailableOutputs();
    const std::lock_guard<std::mutex> guard (lock);
    noteListing ("outputs", devices, lastOutputs);
    return devices;
}

Quenrow::MidiPortNames TracingMidiPorts::getPortNames() const
{
    return real.getPortNames();
}

std::optional<Quenrow::UnitPlace> TracingMidiPorts::getPlaceOf (const juce::String& identifier)
{
    auto place = real.getPlaceOf (identifier);
    const auto text = Quenrow::describePlace (place);
    const auto name = nameOf (identifier);
    const std::lock_guard<std::mutex> guard (lock);

    if (auto& traced = placesTraced[identifier]; traced != text)
    {
        traced = text;
        trace.write ("midi", "place of " + name + ": " + text);
    }

    return place;
}

Quenrow::MidiDeviceListConnection TracingMidiPorts::addDeviceListListener (std::function<void()> callback)
{
    // Called on the message thread.
    return real.addDeviceListListener ([this, callback]
    {
        trace.write ("midi", "the system says its MIDI device lists changed");
        callback();
    });
}

std::unique_ptr<Quenrow::MidiOutputPort> TracingMidiPorts::openOutput (const juce::String& identifier)
{
    const auto name = nameOf (identifier);
    auto port = real.openOutput (identifier);
    trace.write ("midi", "open output " + name + ": " + (port != nullptr ? "ok" : "failed"));

    if (port == nullptr)
        return nullptr;

    return std::make_unique<TracingOutput> (std::move (port), name, trace);
}

std::unique_ptr<Quenrow::MidiInputPort> TracingMidiPorts::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    const auto name = nameOf (identifier);

    if (callback == nullptr)
        return real.openInput (identifier, callback);

    auto tracing = std::make_unique<TracingInput::Callback> (*callback, name, trace);
    auto port = real.openInput (identifier, tracing.get());
    trace.write ("midi", "open input " + name + ": " + (port != nullptr ? "ok" : "failed"));

    if (port == nullptr)
        return nullptr;

    return std::make_unique<TracingInput> (std::move (tracing), std::move (port));
}
