#pragma once

#include "DeviceID.h"
#include "MidiPorts.h"

namespace Quenrow
{

/**
    The SysEx link to the device while it runs its firmware: keeps the MIDI device lists
    current, finds and opens the device's two ports by name (as the MIDI service names them, see
    MidiPortNames), and carries one request at a time with a 500 ms reply window.

    Used by one thread at a time (the message thread between jobs, the worker during a job);
    replies arrive on the MIDI layer's thread.
*/
class MIDISysExComm : public juce::MidiInputCallback
{
public:
    explicit MIDISysExComm (MidiPorts& ports);
    ~MIDISysExComm() override;

    /** Replaces both cached device lists. */
    void updateMidiDeviceList();

    /** Closes both ports, searches the cached lists and opens the device's ports. Where the
        names cannot tell a unit's command output, asks its outputs for the version first.
        With a chosen place, only the unit plugged in there counts and is opened. */
    bool isDeviceConnected();

    /** One unit as the cached lists show it, and where it is plugged in. */
    struct Unit
    {
        MidiUnitPorts ports;
        std::optional<UnitPlace> place;   // nothing where the system does not tell, or its ports disagree
    };

    /** Every unit the cached lists show, in the search's order, with its place. Opens nothing
        and sends nothing. */
    std::vector<Unit> listUnits();

    /** From now on the search sees only the unit at this place (nothing: every unit, as without
        places). A unit whose place the system does not tell is never at a chosen place. */
    void setChosenPlace (std::optional<UnitPlace> place)     { chosenPlace = std::move (place); }
    const std::optional<UnitPlace>& getChosenPlace() const noexcept   { return chosenPlace; }

    /** One request window; the outcome is left in replyReceived and lastReply. */
    void sendSysExAndWaitForReply (const juce::uint8* body, int bodyLength);

    /** Sends one SysEx without waiting; nothing is sent unless portsOpen. */
    void sendSysEx (const juce::uint8* body, int bodyLength);

    /** Reads the model and firmware version, falling back to the old error-data request. */
    bool getVersionAndDeviceID (juce::uint16& version, DeviceID& model);

    /** Called by the MIDI layer on its own thread. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    static constexpr int replyTimeoutMs = 500;

    /** Outputs of one unit that the search asks for the version at most, where names cannot tell its command output. */
    static constexpr int maxOutputsAsked = 2;

    std::unique_ptr<MidiOutputPort> midiOutput;
    std::unique_ptr<MidiInputPort> midiInput;
    juce::WaitableEvent replyEvent { false };
    bool portsOpen = false;
    int numDevicesFound = 0;
    DeviceID deviceID = DeviceID::INVALID;
    juce::uint16 firmwareVersionBlob = 0xFFFF;
    bool versionReceived = false;
    bool replyReceived = false;
    juce::MidiMessage lastReply;
    MidiDeviceListConnection deviceListConnection;
    juce::Array<juce::MidiDeviceInfo> midiInputs;
    juce::Array<juce::MidiDeviceInfo> midiOutputs;
    bool oldBootloaderDetected = false;

private:
    /** Opens the unit's command output and the input its replies come back on; true once an output is open. */
    bool openUnit (const MidiUnitPorts& unit);
    Unit withPlace (MidiUnitPorts ports);
    void openInput (const juce::Array<juce::MidiDeviceInfo>& candidates);
    bool answersWithKnownModel (MidiOutputPort& output);
    void runRequestWindow (MidiOutputPort* output, const juce::uint8* body, int bodyLength);

    MidiPorts& midiPorts;
    std::optional<UnitPlace> chosenPlace;
    juce::CriticalSection deviceListLock;   // the lists are replaced on the message thread while a worker search reads them

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MIDISysExComm)
};

} // namespace Quenrow
