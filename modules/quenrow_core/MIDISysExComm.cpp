#include "MIDISysExComm.h"

namespace Quenrow
{

MIDISysExComm::MIDISysExComm (MidiPorts& ports)
    : midiPorts (ports)
{
    // Message thread: the listener is called there whenever a device list changes.
    deviceListConnection = midiPorts.addDeviceListListener ([this] { updateMidiDeviceList(); });
    updateMidiDeviceList();
}

MIDISysExComm::~MIDISysExComm()
{
    if (midiInput != nullptr)
        midiInput->stop();

    midiInput = nullptr;
    midiOutput = nullptr;

    // Unregister before the lists go, so no callback can touch them during destruction.
    deviceListConnection.reset();
}

void MIDISysExComm::updateMidiDeviceList()
{
    auto inputs = midiPorts.getAvailableInputs();
    auto outputs = midiPorts.getAvailableOutputs();

    const juce::ScopedLock sl (deviceListLock);
    midiInputs = std::move (inputs);
    midiOutputs = std::move (outputs);
}

void MIDISysExComm::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    if (message.getRawDataSize() < 1 || message.getRawData()[0] != 0xF0)
        return;

    lastReply = message;
    replyReceived = true;
    replyEvent.signal();
}

} // namespace Quenrow
