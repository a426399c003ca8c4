#include "JuceMidiPorts.h"
#include "JuceMidiBackend.h"
#include <vector>

namespace Quenrow
{

namespace
{
    using SharedLock = std::shared_ptr<juce::CriticalSection>;

    class SerialisedOutputPort : public MidiOutputPort
    {
    public:
        SerialisedOutputPort (std::unique_ptr<MidiOutputPort> out, SharedLock lock)
            : backendLock (std::move (lock)), output (std::move (out))
        {
        }

        // Closing the last port deletes JUCE's ALSA client.
        ~SerialisedOutputPort() override
        {
            // The port has to be deleted in this body: members are destroyed after the lock is
            // released, which would close it unprotected.
            const juce::ScopedLock sl (*backendLock);
            output = nullptr;
        }

        // Sending uses JUCE's shared sequencer handle.
        void sendMessageNow (const juce::MidiMessage& message) override
        {
            const juce::ScopedLock sl (*backendLock);
            output->sendMessageNow (message);
        }

    private:
        // Shared ownership keeps the lock valid for a port that outlives the JuceMidiPorts that
        // opened it.
        SharedLock backendLock;
        std::unique_ptr<MidiOutputPort> output;
    };

    class SerialisedInputSource : public GatedMidiInput::Source
    {
    public:
        SerialisedInputSource (std::unique_ptr<GatedMidiInput::Source> in, SharedLock lock)
            : backendLock (std::move (lock)), input (std::move (in))
        {
        }

        // The platform waits for a delivery in progress while closing (JUCE under its callback lock).
        ~SerialisedInputSource() override
        {
            const juce::ScopedLock sl (*backendLock);
            input = nullptr;
        }

        void start() override
        {
            const juce::ScopedLock sl (*backendLock);
            input->start();
        }

        // GatedMidiInput does not call this, as its own stop() just closes the gate; closing
        // happens through the destructor.
        void stop() override
        {
            const juce::ScopedLock sl (*backendLock);
            input->stop();
        }

    private:
        SharedLock backendLock;
        std::unique_ptr<GatedMidiInput::Source> input;
    };
}

JuceMidiPorts::JuceMidiPorts()
    : JuceMidiPorts (std::make_unique<JuceMidiBackend>())
{
}

JuceMidiPorts::JuceMidiPorts (std::unique_ptr<MidiBackend> platform)
    : backend (std::move (platform))
{
    // Taking the present lists as the baseline means the first tick reports just what changed
    // since construction.
    listDevices (knownInputs, knownOutputs);
    startTimer (250);
}

JuceMidiPorts::~JuceMidiPorts()
{
    *alive = false;
    stopTimer();

    // The backend is deleted under the lock because ports still open elsewhere may be sending at
    // this moment.
    const juce::ScopedLock sl (*backendLock);
    backend = nullptr;
}

void JuceMidiPorts::listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    const juce::ScopedLock sl (*backendLock);
    backend->listDevices (inputs, outputs);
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

std::optional<UnitPlace> JuceMidiPorts::getPlaceOf (const juce::String& identifier)
{
    // The platform's lister reads it (on Linux through its sequencer client), so under the same lock.
    const juce::ScopedLock sl (*backendLock);
    return backend->placeOf (identifier);
}

MidiDeviceListConnection JuceMidiPorts::addDeviceListListener (std::function<void()> callback)
{
    const int id = nextListenerId++;
    listeners[id] = std::move (callback);

    std::weak_ptr<bool> weakAlive = alive;
    return MidiDeviceListConnection ([this, id, weakAlive]
    {
        // If the connection is released after this object is gone, the weak pointer yields null
        // and the captured this is left untouched.
        if (weakAlive.lock() != nullptr)
            listeners.erase (id);
    });
}

std::unique_ptr<MidiOutputPort> JuceMidiPorts::openOutput (const juce::String& identifier)
{
    const juce::ScopedLock sl (*backendLock);

    if (auto out = backend->openOutput (identifier))
        return std::make_unique<SerialisedOutputPort> (std::move (out), backendLock);

    return nullptr;
}

std::unique_ptr<MidiInputPort> JuceMidiPorts::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    if (callback == nullptr)
        return nullptr;

    auto port = std::make_unique<GatedMidiInput> (*callback);
    // Held through attach(), whose start() takes the same lock again on this thread;
    // juce::CriticalSection is re-entrant, so that does not deadlock.
    const juce::ScopedLock sl (*backendLock);
    // The backend gets the gate as its callback instead of the caller's, so messages arriving
    // before the port's start() are dropped.
    auto input = backend->openInput (identifier, port.get());

    if (input == nullptr)
        return nullptr;

    // Started here and stopped only when the port closes: JUCE's input cannot be restarted soon after a stop.
    port->attach (std::make_unique<SerialisedInputSource> (std::move (input), backendLock));
    return port;
}

void JuceMidiPorts::timerCallback()
{
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    listDevices (inputs, outputs);

    // Arrays compare position by position, so a mere change of order also counts as a change.
    if (inputs == knownInputs && outputs == knownOutputs)
        return;

    knownInputs = std::move (inputs);
    knownOutputs = std::move (outputs);

    // A listener may unregister itself or another one while being called: look each up
    // again and call a copy, so that neither a removed listener runs nor a running one is destroyed.
    std::vector<int> ids;

    // Ids come out in order of registration. A listener added during this round is not in the copy
    // and waits for the next change.
    for (auto& entry : listeners)
        ids.push_back (entry.first);

    for (auto id : ids)
    {
        auto found = listeners.find (id);

        // Calling an empty std::function would throw, so a listener registered without a callback
        // is skipped.
        if (found == listeners.end() || found->second == nullptr)
            continue;

        auto listener = found->second;
        listener();
    }
}

} // namespace Quenrow
