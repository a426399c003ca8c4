#include "JuceMidiPorts.h"
#include "GatedMidiInput.h"
#include <vector>

namespace Quenrow
{

namespace
{
    using SharedLock = std::shared_ptr<juce::CriticalSection>;

    class JuceOutputPort : public MidiOutputPort
    {
    public:
        JuceOutputPort (std::unique_ptr<juce::MidiOutput> out, SharedLock lock)
            : midiLock (std::move (lock)), output (std::move (out))
        {
        }

        // Closing the last port deletes JUCE's ALSA client.
        ~JuceOutputPort() override
        {
            const juce::ScopedLock sl (*midiLock);
            output = nullptr;
        }

        // Sending uses JUCE's shared sequencer handle.
        void sendMessageNow (const juce::MidiMessage& message) override
        {
            const juce::ScopedLock sl (*midiLock);
            output->sendMessageNow (message);
        }

    private:
        SharedLock midiLock;
        std::unique_ptr<juce::MidiOutput> output;
    };

    class JuceInputSource : public GatedMidiInput::Source
    {
    public:
        JuceInputSource (std::unique_ptr<juce::MidiInput> in, SharedLock lock)
            : midiLock (std::move (lock)), input (std::move (in))
        {
        }

        // JUCE takes its callback lock while deleting the port, so no delivery runs after this.
        ~JuceInputSource() override
        {
            const juce::ScopedLock sl (*midiLock);
            input = nullptr;
        }

        void start() override
        {
            const juce::ScopedLock sl (*midiLock);
            input->start();
        }

        void stop() override
        {
            const juce::ScopedLock sl (*midiLock);
            input->stop();
        }

    private:
        SharedLock midiLock;
        std::unique_ptr<juce::MidiInput> input;
    };
}

JuceMidiPorts::JuceMidiPorts()
{
    listDevices (knownInputs, knownOutputs);
    startTimer (250);
}

JuceMidiPorts::~JuceMidiPorts()
{
    *alive = false;
    stopTimer();
}

void JuceMidiPorts::listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    const juce::ScopedLock sl (*midiLock);
    lister.list (inputs, outputs);
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getAvailableInputs()
{
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    listDevices (inputs, outputs);
    return inputs;
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getAvailableOutputs()
{
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    listDevices (inputs, outputs);
    return outputs;
}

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
    const juce::ScopedLock sl (*midiLock);

    // Without a sequencer JUCE could only print ALSA errors.
    if (! lister.hasSequencer())
        return nullptr;

    if (auto out = juce::MidiOutput::openDevice (identifier))
        return std::make_unique<JuceOutputPort> (std::move (out), midiLock);

    return nullptr;
}

std::unique_ptr<MidiInputPort> JuceMidiPorts::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    if (callback == nullptr)
        return nullptr;

    auto port = std::make_unique<GatedMidiInput> (*callback);
    const juce::ScopedLock sl (*midiLock);

    if (! lister.hasSequencer())
        return nullptr;

    auto input = juce::MidiInput::openDevice (identifier, port.get());

    if (input == nullptr)
        return nullptr;

    // Started here and stopped only when the port closes: JUCE's input cannot be restarted soon after a stop.
    port->attach (std::make_unique<JuceInputSource> (std::move (input), midiLock));
    return port;
}

void JuceMidiPorts::timerCallback()
{
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    listDevices (inputs, outputs);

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
