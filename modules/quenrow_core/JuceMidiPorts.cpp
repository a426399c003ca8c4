#include "JuceMidiPorts.h"
#include <vector>

namespace Quenrow
{

namespace
{
    class JuceOutputPort : public MidiOutputPort
    {
    public:
        explicit JuceOutputPort (std::unique_ptr<juce::MidiOutput> out) : output (std::move (out)) {}
        void sendMessageNow (const juce::MidiMessage& message) override   { output->sendMessageNow (message); }

    private:
        std::unique_ptr<juce::MidiOutput> output;
    };

    class JuceInputPort : public MidiInputPort,
                          private juce::MidiInputCallback
    {
    public:
        explicit JuceInputPort (juce::MidiInputCallback& receiver) : target (receiver) {}
        ~JuceInputPort() override   { stop(); }

        bool open (const juce::String& identifier)
        {
            input = juce::MidiInput::openDevice (identifier, this);
            return input != nullptr;
        }

        void start() override
        {
            {
                const juce::ScopedLock sl (gateLock);
                delivering = true;
            }

            input->start();
        }

        // JUCE's ALSA input returns from stop() while a callback may still be running,
        // so the gate is closed under the lock that every delivery holds.
        void stop() override
        {
            if (input != nullptr)
                input->stop();

            const juce::ScopedLock sl (gateLock);
            delivering = false;
        }

    private:
        // MIDI layer thread.
        void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override
        {
            const juce::ScopedLock sl (gateLock);

            if (delivering)
                target.handleIncomingMidiMessage (source, message);
        }

        // MIDI layer thread.
        void handlePartialSysexMessage (juce::MidiInput* source, const juce::uint8* data, int numBytesSoFar, double timestamp) override
        {
            const juce::ScopedLock sl (gateLock);

            if (delivering)
                target.handlePartialSysexMessage (source, data, numBytesSoFar, timestamp);
        }

        juce::MidiInputCallback& target;
        juce::CriticalSection gateLock;
        bool delivering = false;
        std::unique_ptr<juce::MidiInput> input;
    };
}

JuceMidiPorts::JuceMidiPorts()
    : knownInputs (juce::MidiInput::getAvailableDevices()),
      knownOutputs (juce::MidiOutput::getAvailableDevices())
{
    startTimer (250);
}

JuceMidiPorts::~JuceMidiPorts()
{
    *alive = false;
    stopTimer();
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getAvailableInputs()    { return juce::MidiInput::getAvailableDevices(); }
juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getAvailableOutputs()   { return juce::MidiOutput::getAvailableDevices(); }

MidiDeviceListConnection JuceMidiPorts::addDeviceListListener (std::function<void()> callback)
{
    const int id = nextListenerId++;
    listeners[id] = std::move (callback);

    std::weak_ptr<bool> weakAlive = alive;
    return MidiDeviceListConnection ([this, id, weakAlive]
    {
        if (weakAlive.lock() != nullptr)
            listeners.erase (id);
    });
}

std::unique_ptr<MidiOutputPort> JuceMidiPorts::openOutput (const juce::String& identifier)
{
    if (auto out = juce::MidiOutput::openDevice (identifier))
        return std::make_unique<JuceOutputPort> (std::move (out));

    return nullptr;
}

std::unique_ptr<MidiInputPort> JuceMidiPorts::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    if (callback == nullptr)
        return nullptr;

    auto port = std::make_unique<JuceInputPort> (*callback);

    if (! port->open (identifier))
        return nullptr;

    return port;
}

void JuceMidiPorts::timerCallback()
{
    auto inputs = juce::MidiInput::getAvailableDevices();
    auto outputs = juce::MidiOutput::getAvailableDevices();

    if (inputs == knownInputs && outputs == knownOutputs)
        return;

    knownInputs = std::move (inputs);
    knownOutputs = std::move (outputs);

    // A listener may unregister itself or another one while being called: look each up
    // again and call a copy, so that neither a removed listener runs nor a running one is destroyed.
    std::vector<int> ids;

    for (auto& entry : listeners)
        ids.push_back (entry.first);

    for (auto id : ids)
    {
        auto found = listeners.find (id);

        if (found == listeners.end() || found->second == nullptr)
            continue;

        auto listener = found->second;
        listener();
    }
}

} // namespace Quenrow
