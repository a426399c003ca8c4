#include "GatedMidiInput.h"

namespace Quenrow
{

GatedMidiInput::GatedMidiInput (juce::MidiInputCallback& receiver)
    : target (receiver)
{
}

GatedMidiInput::~GatedMidiInput()
{
    stop();

    // The gate is closed and its lock released: the platform may now wait for its own
    // delivery thread, which takes its lock before ours.
    input = nullptr;
}

void GatedMidiInput::attach (std::unique_ptr<Source> platformInput)
{
    jassert (input == nullptr && platformInput != nullptr);
    input = std::move (platformInput);

    if (input != nullptr)
        input->start();
}

void GatedMidiInput::start()
{
    const juce::ScopedLock sl (gateLock);
    delivering = true;
}

void GatedMidiInput::stop()
{
    const juce::ScopedLock sl (gateLock);
    delivering = false;
}

void GatedMidiInput::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    const juce::ScopedLock sl (gateLock);

    if (delivering)
        target.handleIncomingMidiMessage (source, message);
}

void GatedMidiInput::handlePartialSysexMessage (juce::MidiInput* source, const juce::uint8* data, int numBytesSoFar, double timestamp)
{
    const juce::ScopedLock sl (gateLock);

    if (delivering)
        target.handlePartialSysexMessage (source, data, numBytesSoFar, timestamp);
}

} // namespace Quenrow
