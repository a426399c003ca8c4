#pragma once

#include "MidiPorts.h"

namespace Quenrow
{

/**
    An open MIDI input whose platform input runs from opening to closing, while start() and
    stop() only open and close a gate in front of the receiver.

    JUCE's ALSA input cannot follow short request windows: its stop() only asks the shared
    input thread to end (the thread notices within 100 ms), and a start() meanwhile finds the
    thread alive, starts nothing, and the thread then ends; the input stays deaf. So the
    platform input is started once, and a message that arrives while the gate is closed is
    dropped, never kept for the next window.
*/
class GatedMidiInput : public MidiInputPort,
                       public juce::MidiInputCallback
{
public:
    /** The platform's open input, with the gate as its callback (for JUCE, a juce::MidiInput). */
    class Source
    {
    public:
        /** Stops and closes the input; no callback runs after it returns. */
        virtual ~Source() = default;

        virtual void start() = 0;
        virtual void stop() = 0;
    };

    explicit GatedMidiInput (juce::MidiInputCallback& receiver);

    /** Closes the gate, then stops and closes the platform input. */
    ~GatedMidiInput() override;

    /** Takes the platform input opened with this object as its callback, and starts it for good. */
    void attach (std::unique_ptr<Source> platformInput);

    /** Opens the gate: messages arriving from now on reach the receiver. */
    void start() override;

    /** Closes the gate; returns only after a delivery in progress has finished. */
    void stop() override;

    /** MIDI layer thread. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    /** MIDI layer thread. */
    void handlePartialSysexMessage (juce::MidiInput* source, const juce::uint8* data, int numBytesSoFar, double timestamp) override;

private:
    juce::MidiInputCallback& target;
    juce::CriticalSection gateLock;   // held by every delivery, so closing the gate waits for one in progress
    bool delivering = false;
    std::unique_ptr<Source> input;

    JUCE_DECLARE_NON_COPYABLE (GatedMidiInput)
};

} // namespace Quenrow
