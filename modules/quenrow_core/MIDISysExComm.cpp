#include "MIDISysExComm.h"
#include "SysExMessages.h"
#include "SysExReplies.h"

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

bool MIDISysExComm::isDeviceConnected()
{
    midiInput = nullptr;
    midiOutput = nullptr;

    portsOpen = false;
    numDevicesFound = 0;
    versionReceived = false;
    replyReceived = false;

    // Search over copies so that the message thread can replace the lists meanwhile.
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;

    {
        const juce::ScopedLock sl (deviceListLock);
        inputs = midiInputs;
        outputs = midiOutputs;
    }

    auto model = DeviceID::INVALID;
    auto units = midiPorts.getPortNames().findUnits (outputs, inputs);

    // Where a place is chosen, the units elsewhere are not there; only the system is asked where each is.
    if (chosenPlace)
    {
        std::vector<MidiUnitPorts> atPlace;

        for (auto& unit : units)
            if (auto found = withPlace (std::move (unit)); found.place == chosenPlace)
                atPlace.push_back (std::move (found.ports));

        units = std::move (atPlace);
    }

    // A unit counts once, however many ports it shows; only the first that opens is used.
    for (const auto& unit : units)
    {
        if (numDevicesFound > 0)
        {
            ++numDevicesFound;
            continue;
        }

        if (openUnit (unit))
        {
            model = unit.model;
            numDevicesFound = 1;
        }
    }

    replyReceived = false;

    if (midiOutput == nullptr || midiInput == nullptr)
        return false;

    deviceID = model;
    portsOpen = true;
    return true;
}

std::vector<MIDISysExComm::Unit> MIDISysExComm::listUnits()
{
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;

    {
        const juce::ScopedLock sl (deviceListLock);
        inputs = midiInputs;
        outputs = midiOutputs;
    }

    std::vector<Unit> units;

    for (auto& ports : midiPorts.getPortNames().findUnits (outputs, inputs))
        units.push_back (withPlace (std::move (ports)));

    return units;
}

MIDISysExComm::Unit MIDISysExComm::withPlace (MidiUnitPorts ports)
{
    // All of a unit's outputs lead to one USB device: an output without a place, or two that
    // disagree, leave the unit's place unknown.
    Unit unit;
    bool known = true, first = true;

    for (const auto* outputs : { &ports.commandOutputs, &ports.untoldOutputs })
    {
        for (const auto& output : *outputs)
        {
            const auto place = midiPorts.getPlaceOf (output.identifier);
            known = known && place && (first || place == unit.place);
            unit.place = place;
            first = false;
        }
    }

    if (! known || ! unit.place)
    {
        unit.place.reset();
        unit.ports = std::move (ports);
        return unit;
    }

    // An input that the system places on another device is another device's, whatever its name.
    juce::Array<juce::MidiDeviceInfo> inputs;

    for (const auto& input : ports.inputs)
        if (const auto place = midiPorts.getPlaceOf (input.identifier); ! place || place == unit.place)
            inputs.add (input);

    ports.inputs = std::move (inputs);
    unit.ports = std::move (ports);
    return unit;
}

bool MIDISysExComm::openUnit (const MidiUnitPorts& unit)
{
    if (! unit.commandOutputs.isEmpty())
    {
        for (const auto& device : unit.commandOutputs)
            if ((midiOutput = midiPorts.openOutput (device.identifier)) != nullptr)
                break;

        if (midiOutput == nullptr)
            return false;

        openInput (unit.inputs);
        return true;
    }

    // The names cannot tell which output carries commands: the one that answers the version
    // request does. Each output hears that one request at most; the command jack's goes first.
    // The unit has two jacks, so a name claiming more costs no more waiting.
    openInput (unit.inputs);
    std::unique_ptr<MidiOutputPort> firstOpened;
    int numAsked = 0;

    for (const auto& device : unit.untoldOutputs)
    {
        if (numAsked == maxOutputsAsked)
            break;

        auto output = midiPorts.openOutput (device.identifier);

        if (output == nullptr)
            continue;

        // Without an input nobody could hear an answer: the first output that opens is kept.
        if (midiInput == nullptr)
        {
            midiOutput = std::move (output);
            return true;
        }

        ++numAsked;

        if (answersWithKnownModel (*output))
        {
            midiOutput = std::move (output);
            return true;
        }

        if (firstOpened == nullptr)
            firstOpened = std::move (output);
    }

    // None answered: the unit is there all the same, and the queries will say that it is mute.
    midiOutput = std::move (firstOpened);

    if (midiOutput == nullptr)
        midiInput = nullptr;

    return midiOutput != nullptr;
}

void MIDISysExComm::openInput (const juce::Array<juce::MidiDeviceInfo>& candidates)
{
    for (const auto& device : candidates)
        if ((midiInput = midiPorts.openInput (device.identifier, this)) != nullptr)
            return;
}

bool MIDISysExComm::answersWithKnownModel (MidiOutputPort& output)
{
    runRequestWindow (&output, SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID, (int) sizeof (SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID));

    if (! replyReceived)
        return false;

    const auto reply = SysExReplies::decodeVersionReply (lastReply.getRawData(), lastReply.getRawDataSize());
    return reply && deviceIDFromCode (reply->modelCode) != DeviceID::INVALID;
}

void MIDISysExComm::sendSysExAndWaitForReply (const juce::uint8* body, int bodyLength)
{
    runRequestWindow (portsOpen ? midiOutput.get() : nullptr, body, bodyLength);
}

void MIDISysExComm::runRequestWindow (MidiOutputPort* output, const juce::uint8* body, int bodyLength)
{
    replyReceived = false;
    replyEvent.reset();

    // Started only for the window, so a SysEx arriving at any other time is never seen.
    if (midiInput != nullptr)
        midiInput->start();

    if (output != nullptr)
        output->sendMessageNow (juce::MidiMessage::createSysExMessage (body, bodyLength));

    replyEvent.wait (replyTimeoutMs);

    // Stopping waits for a callback in progress, so the outcome can be read without a lock.
    if (midiInput != nullptr)
        midiInput->stop();
}

void MIDISysExComm::sendSysEx (const juce::uint8* body, int bodyLength)
{
    if (portsOpen)
        midiOutput->sendMessageNow (juce::MidiMessage::createSysExMessage (body, bodyLength));
}

bool MIDISysExComm::getVersionAndDeviceID (juce::uint16& version, DeviceID& model)
{
    oldBootloaderDetected = false;
    versionReceived = false;

    if (! portsOpen)
        return false;

    sendSysExAndWaitForReply (SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID, (int) sizeof (SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID));

    if (replyReceived)
    {
        if (const auto reply = SysExReplies::decodeVersionReply (lastReply.getRawData(), lastReply.getRawDataSize()))
        {
            const auto code = reply->modelCode;
            const auto blob = reply->versionBlob;

            firmwareVersionBlob = blob;

            // Firmware 3.1 answers as the first model even though its ports carry the second model's name.
            if (blob == 0x0181 && code == getDeviceCode (DeviceID::CADENZOR) && deviceID == DeviceID::TIKKA_II)
            {
                deviceID = DeviceID::CADENZOR;
                version = blob;
                model = DeviceID::CADENZOR;
                versionReceived = true;
                return true;
            }

            if (deviceIDFromCode (code) == deviceID)
            {
                version = blob;
                model = deviceID;
                versionReceived = true;
                return true;
            }
        }
    }

    // Old first-model firmware knows only the error-data request.
    if (deviceID != DeviceID::CADENZOR)
        return false;

    sendSysExAndWaitForReply (SYSEX_COMMAND_OLD_CADZ_GET_ERROR_DATA, (int) sizeof (SYSEX_COMMAND_OLD_CADZ_GET_ERROR_DATA));

    if (! replyReceived)
        return false;

    const auto decoded = SysExReplies::decodeOldErrorDataReply (lastReply.getRawData(), lastReply.getRawDataSize());

    if (! decoded)
        return false;

    const auto blob = *decoded;

    firmwareVersionBlob = blob;
    oldBootloaderDetected = true;
    version = blob;
    model = DeviceID::CADENZOR;
    versionReceived = true;
    return true;
}

void MIDISysExComm::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    // MIDI layer thread. Clock, notes and other short messages never end a window.
    if (message.getRawDataSize() < 1 || message.getRawData()[0] != 0xF0)
        return;

    lastReply = message;
    replyReceived = true;
    replyEvent.signal();
}

} // namespace Quenrow
