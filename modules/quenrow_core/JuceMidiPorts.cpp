#include "JuceMidiPorts.h"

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

    class JuceInputPort : public MidiInputPort
    {
    public:
        explicit JuceInputPort (std::unique_ptr<juce::MidiInput> in) : input (std::move (in)) {}
        ~JuceInputPort() override   { input->stop(); }
        void start() override       { input->start(); }
        void stop() override        { input->stop(); }   // JUCE waits for a callback in progress

    private:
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
    if (auto in = juce::MidiInput::openDevice (identifier, callback))
        return std::make_unique<JuceInputPort> (std::move (in));

    return nullptr;
}

void JuceMidiPorts::timerCallback()
{
    auto inputs = juce::MidiInput::getAvailableDevices();
    auto outputs = juce::MidiOutput::getAvailableDevices();

    if (inputs == knownInputs && outputs == knownOutputs)
        return;

    knownInputs = std::move (inputs);
    knownOutputs = std::move (outputs);

    // Copy first: a listener may unregister itself while being called.
    auto toCall = listeners;
    for (auto& [id, listener] : toCall)
        if (listener != nullptr)
            listener();
}

} // namespace Quenrow
