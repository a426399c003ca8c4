#include "JuceMidiBackend.h"

namespace Quenrow
{

namespace
{
    class JuceOutput : public MidiOutputPort
    {
    public:
        explicit JuceOutput (std::unique_ptr<juce::MidiOutput> out) : output (std::move (out)) {}
        void sendMessageNow (const juce::MidiMessage& message) override   { output->sendMessageNow (message); }

    private:
        std::unique_ptr<juce::MidiOutput> output;
    };

    // JUCE deletes the port under its callback lock, so no delivery runs after destruction.
    class JuceInput : public GatedMidiInput::Source
    {
    public:
        explicit JuceInput (std::unique_ptr<juce::MidiInput> in) : input (std::move (in)) {}
        void start() override   { input->start(); }
        void stop() override    { input->stop(); }

    private:
        std::unique_ptr<juce::MidiInput> input;
    };
}

void JuceMidiBackend::listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    lister.list (inputs, outputs);
}

std::optional<UnitPlace> JuceMidiBackend::placeOf (const juce::String& identifier)
{
    return lister.placeOf (identifier);
}

std::unique_ptr<MidiOutputPort> JuceMidiBackend::openOutput (const juce::String& identifier)
{
    if (! lister.canOpenPorts())
        return nullptr;

    // openDevice() gives null when it cannot open the identifier, for instance after the device
    // was unplugged since the last listing.
    if (auto out = juce::MidiOutput::openDevice (identifier))
        return std::make_unique<JuceOutput> (std::move (out));

    return nullptr;
}

std::unique_ptr<GatedMidiInput::Source> JuceMidiBackend::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    if (! lister.canOpenPorts() || callback == nullptr)
        return nullptr;

    // JUCE hands the input over opened but not started; nothing is delivered until start() is
    // called on the adapter.
    if (auto in = juce::MidiInput::openDevice (identifier, callback))
        return std::make_unique<JuceInput> (std::move (in));

    return nullptr;
}

} // namespace Quenrow
