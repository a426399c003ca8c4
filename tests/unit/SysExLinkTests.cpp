/*
 * Runs MIDISysExComm against simulated units, hosts and faults to pin down how it finds ports,
 * waits for replies, decodes versions and shuts down. A typical test builds a SimWorld, adds units
 * and faults, constructs the communicator on world.midiPorts(), lets isDeviceConnected() open the
 * ports, then queries or sends. Results are checked from both ends: the communicator's own fields,
 * and the host's port counts or its transcript of messages sent to the device. Tables of cases
 * feed the parameterised suites, and two wrapper classes near the end watch the teardown order and
 * overlapping platform calls. The world must outlive the communicator, so it is declared first.
 */
#include <gtest/gtest.h>
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_core/MIDISysExComm.h>
#include <quenrow_sim/quenrow_sim.h>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <optional>
#include <thread>

using Quenrow::DeviceID;
using Quenrow::MIDISysExComm;
using QuenrowSim::SimWorld;
using QuenrowSim::SysExFault;
using QuenrowSim::SysExRequest;
using QuenrowSim::SysExTrigger;
using QuenrowSim::UnitSetup;
namespace Wire = QuenrowSim::Wire;

namespace
{
    using Bytes = std::vector<juce::uint8>;

    Bytes bytesOf (const juce::MidiMessage& message)
    {
        // Two pointers in braces select the vector's range constructor, because a pointer cannot
        // become a juce::uint8. The copy includes the F0 and F7 that frame a SysEx message.
        return { message.getRawData(), message.getRawData() + message.getRawDataSize() };
    }

    // Takes the body without its frame, since createSysExMessage adds F0 and F7 itself: { 0x7D,
    // 0x11 } becomes F0 7D 11 F7.
    juce::MidiMessage sysEx (const Bytes& body)
    {
        return juce::MidiMessage::createSysExMessage (body.data(), (int) body.size());
    }

    // Tests with several units give each one a different version, so the version that comes back
    // tells which unit answered.
    UnitSetup unitWithPorts (juce::uint16 modelCode, const char* output, const char* input, juce::uint16 version)
    {
        UnitSetup setup;
        setup.modelCode = modelCode;
        setup.outputPortName = output;
        setup.inputPortName = input;
        setup.versionRecord = version;
        return setup;
    }

    // As written on the wire, independent of the application's constants.
    const Bytes versionRequestOnWire   { 0xF0, 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A, 0xF7 };
    // Follows the version request on the first model's ports when that one gets no usable answer.
    const Bytes errorDataRequestOnWire { 0xF0, 0x7A, 0x2F, 0x10, 0x6B, 0xF7 };
    // Kept framed so that it can be compared with the transcript; senders pass data() + 1 and
    // size() - 2 to hand over the 6 bytes between F0 and F7.
    const Bytes restartRequestOnWire   { 0xF0, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, 0xF7 };

    // A body no firmware answers, for windows whose traffic the test makes itself.
    const Bytes unansweredBody { 0x7D, 0x01 };

    // An old firmware that answers the new request with something unusable, so that the
    // fallback starts at once instead of after a time-out.
    void answerVersionRequestUnusably (SimWorld& world)
    {
        world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery), SysExFault::garbled ({ 0xF0, 0x7F, 0xF7 }));
    }
}

//==============================================================================
namespace
{
    struct PortSpec
    {
        juce::uint16 model;
        const char* output;
        const char* input;
    };

    // One row describes the ports in the world and the state expected after a single search. The
    // order of units matters, because it is the order they are added in and the one openedUnit
    // counts by.
    struct PortSearchCase
    {
        const char* name;
        std::vector<PortSpec> units;
        std::vector<const char*> unrelatedOutputs, unrelatedInputs;
        // Matched by name alone, so one list can hold outputs and inputs together:
        // "failedOpenThenGoodOne" blocks both ports of its first unit this way.
        std::vector<const char*> portsFailingToOpen;
        // Needs an open output and an open input. With the output alone open this is false,
        // although numDevicesFound is 1 and openedUnit is 0.
        bool connected;
        // Counts command outputs that could be opened, not units plugged in: two units of which
        // the first fails to open give 1.
        int numDevicesFound;
        int openedUnit;     // whose output is open afterwards; -1 for none
    };

    // GoogleTest finds this overload through the type's namespace and shows the case name in
    // failures, where it would otherwise dump the struct's raw bytes.
    void PrintTo (const PortSearchCase& c, std::ostream* os)   { *os << c.name; }

    class SysExLinkPortSearch : public testing::TestWithParam<PortSearchCase> {};
}

TEST_P (SysExLinkPortSearch, OpensTheFirstMatchingPortsAndCountsTheCommandPorts)
{
    const auto& c = GetParam();
    SimWorld world (false);

    // Unit 0 gets version 2.1, unit 1 gets 2.2 and so on, which lets the version query at the end
    // identify the unit behind the opened ports.
    for (size_t i = 0; i < c.units.size(); ++i)
        world.addUnit (unitWithPorts (c.units[i].model, c.units[i].output, c.units[i].input, Wire::versionBlob (2, (int) i + 1)));

    for (auto* name : c.unrelatedOutputs)    world.addUnrelatedMidiOutput (name);
    for (auto* name : c.unrelatedInputs)     world.addUnrelatedMidiInput (name);
    // Must come before the search below, which is what tries to open the ports.
    for (auto* name : c.portsFailingToOpen)  world.faults().failMidiOpen (name);

    MIDISysExComm comm (world.midiPorts());

    EXPECT_EQ (comm.isDeviceConnected(), c.connected);
    EXPECT_EQ (comm.portsOpen, c.connected);
    EXPECT_EQ (comm.numDevicesFound, c.numDevicesFound);
    // An output that opened stays open even if no input follows it, so this count goes by
    // openedUnit and the input count goes by connected.
    EXPECT_EQ (world.midiPorts().getNumOpenOutputs(), c.openedUnit >= 0 ? 1 : 0);
    EXPECT_EQ (world.midiPorts().getNumOpenInputs(), c.connected ? 1 : 0);
    // An open input is not yet a started one. Starting is left to the window in which a reply is
    // awaited, and the search must leave none running.
    EXPECT_EQ (world.midiPorts().getNumStartedInputs(), 0);

    if (! c.connected)
        return;

    // The unit that answers proves both of its ports were the ones opened.
    const auto expectedModel = Quenrow::deviceIDFromCode (c.units[(size_t) c.openedUnit].model);
    // At this point the model comes from the port names alone; the query below must then confirm
    // it from the unit's own reply.
    EXPECT_EQ (comm.deviceID, expectedModel);

    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    ASSERT_TRUE (comm.getVersionAndDeviceID (version, model));
    // For openedUnit 1 this is version 2.2, or 0x0102. A reply from unit 0 would carry 0x0101 and
    // fail here.
    EXPECT_EQ (version, Wire::versionBlob (2, c.openedUnit + 1));
    EXPECT_EQ (model, expectedModel);
}

// The rows cover name matching, failed opens and the choice between units. A model outranks list
// order: in "oneOfEachModelFirstModelWins" the CADENZOR unit is added second, yet openedUnit is 1.
// Between units of the same model the earlier one wins, so "twoUnitsOfOneModel" and
// "threeUnitsOfBothModels" expect 0. An output carrying just the model's name is not a command
// port and is not counted.
INSTANTIATE_TEST_SUITE_P (Table, SysExLinkPortSearch, testing::Values (
    PortSearchCase { "noMidiDevicesAtAll", {}, {}, {}, {}, false, 0, -1 },
    PortSearchCase { "onlyUnrelatedPorts", {}, { "Midi Through Port-0" }, { "Midi Through Port-0" }, {}, false, 0, -1 },
    PortSearchCase { "lowerCasePrefixWithExtraText", { { Wire::modelCadenzor, "cadenzor commands 2", "cadenzor 2" } }, {}, {}, {}, true, 1, 0 },
    PortSearchCase { "modelNameWithSpace", { { Wire::modelTikkaII, "Tikka II Commands", "Tikka II" } }, {}, {}, {}, true, 1, 0 },
    PortSearchCase { "outputNamedOnlyByModelIsNoCommandPort", {}, { "Cadenzor" }, { "Cadenzor" }, {}, false, 0, -1 },
    PortSearchCase { "inputNamedLikeTheCommandPort", { { Wire::modelCadenzor, "Cadenzor Commands", "Cadenzor Commands" } }, {}, {}, {}, true, 1, 0 },
    PortSearchCase { "outputWithoutMatchingInput", { { Wire::modelTikkaII, "Tikka II Commands", "Tikka" } }, {}, {}, {}, false, 1, 0 },
    PortSearchCase { "inputFailingToOpen", { { Wire::modelTikkaII, "Tikka II Commands", "Tikka II" } }, {}, {}, { "Tikka II" }, false, 1, 0 },
    PortSearchCase { "onlyOutputFailingToOpen", { { Wire::modelTikkaII, "Tikka II Commands", "Tikka II" } }, {}, {}, { "Tikka II Commands" }, false, 0, -1 },
    PortSearchCase { "failedOpenThenGoodOne", { { Wire::modelCadenzor, "Cadenzor Commands", "Cadenzor" }, { Wire::modelCadenzor, "Cadenzor Commands 2", "Cadenzor 2" } },
                     {}, {}, { "Cadenzor Commands", "Cadenzor" }, true, 1, 1 },
    PortSearchCase { "twoUnitsOfOneModel", { { Wire::modelTikkaII, "Tikka II Commands", "Tikka II" }, { Wire::modelTikkaII, "Tikka II Commands 2", "Tikka II 2" } },
                     {}, {}, {}, true, 2, 0 },
    PortSearchCase { "oneOfEachModelFirstModelWins", { { Wire::modelTikkaII, "Tikka II Commands", "Tikka II" }, { Wire::modelCadenzor, "Cadenzor Commands", "Cadenzor" } },
                     {}, {}, {}, true, 2, 1 },
    PortSearchCase { "threeUnitsOfBothModels", { { Wire::modelCadenzor, "Cadenzor Commands", "Cadenzor" }, { Wire::modelTikkaII, "Tikka II Commands", "Tikka II" },
                                                 { Wire::modelCadenzor, "Cadenzor Commands 2", "Cadenzor 2" } },
                     { "Midi Through Port-0" }, { "Midi Through Port-0" }, {}, true, 3, 0 }
), [] (const testing::TestParamInfo<PortSearchCase>& paramInfo) { return std::string (paramInfo.param.name); });

TEST (SysExLinkPortSearchState, EverySearchStartsFromClosedPorts)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
    MIDISysExComm comm (world.midiPorts());

    // Searching twice shows that the second search closes what the first one opened; otherwise the
    // counts below could reach two outputs and two inputs.
    ASSERT_TRUE (comm.isDeviceConnected());
    ASSERT_TRUE (comm.isDeviceConnected());
    EXPECT_EQ (world.midiPorts().getNumOpenOutputs(), 1);
    EXPECT_EQ (world.midiPorts().getNumOpenInputs(), 1);

    // The ports are still open from the search above when the unit goes. The next search must both
    // report failure and leave nothing open.
    world.getUnit (0).unplug();
    EXPECT_FALSE (comm.isDeviceConnected());
    EXPECT_EQ (world.midiPorts().getNumOpenOutputs(), 0);
    EXPECT_EQ (world.midiPorts().getNumOpenInputs(), 0);
    EXPECT_EQ (comm.deviceID, DeviceID::TIKKA_II);   // kept from the last successful search
}

TEST (SysExLinkPortSearchState, FindsAUnitPluggedInAfterConstructionOnceTheListsAreRefreshed)
{
    SimWorld world (false);
    MIDISysExComm comm (world.midiPorts());
    ASSERT_FALSE (comm.isDeviceConnected());

    world.addUnit (UnitSetup::cadenzor (Wire::versionBlob (2, 7)));
    // The communicator searches its own copy of the device lists, read at construction. Waiting
    // for midiOutputs to show the new output makes sure the refresh has arrived before the search.
    world.runUntil ([&] { return comm.midiOutputs.size() == 1; }, 1000);

    EXPECT_TRUE (comm.isDeviceConnected());
    EXPECT_EQ (comm.deviceID, DeviceID::CADENZOR);
}

// Checks that a search on one thread survives the lists being replaced on another. The units do
// not change, so each replacement holds the same ports and a search that fails must have met a
// list in the middle of being swapped.
TEST (SysExLinkPortSearchState, DeviceListsReplacedOnTheMessageThreadWhileAWorkerSearches)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
    world.addUnrelatedMidiOutput ("Midi Through Port-0");
    MIDISysExComm comm (world.midiPorts());

    // Atomic because both threads use it while running. The plain numFound is written by the
    // worker alone and read here after join(), which makes that read ordered.
    std::atomic<bool> done { false };
    int numFound = 0;
    constexpr int numSearches = 200;

    std::thread worker ([&]
    {
        for (int i = 0; i < numSearches; ++i)
            numFound += comm.isDeviceConnected() ? 1 : 0;

        done = true;
    });

    // Replaces the lists without a pause for as long as the worker runs, so that the swaps meet
    // its 200 searches at many different points.
    while (! done)
        world.midiPorts().notifyDeviceListChanged();   // on the message thread: calls the listener at once

    worker.join();
    EXPECT_EQ (numFound, numSearches);
}

//==============================================================================
// Port names on every system: Linux's, Windows' classic and new ones, Wine's.
namespace
{
    using Quenrow::MidiPortNames;
    using QuenrowSim::PortNaming;

    // "Tikka II Commands [20-1]" is a port with that identifier; without brackets it is "id-<n>".
    juce::Array<juce::MidiDeviceInfo> devicesNamed (const juce::StringArray& names)
    {
        // Identifiers matter for ALSA, where ports are grouped by the client number in them. Ports
        // listed without brackets get one from their index, so equal names in one list still
        // differ.
        juce::Array<juce::MidiDeviceInfo> devices;

        for (int i = 0; i < names.size(); ++i)
        {
            // Both tests are needed: a closing bracket alone has no identifier to split off.
            // Splitting at the last " [" leaves earlier brackets in the name, and
            // dropLastCharacters (1) removes the "]", so "Tikka II MIDI 1 [20-0]" gives the
            // identifier "20-0".
            if (names[i].endsWithChar (']') && names[i].contains (" ["))
                devices.add ({ names[i].upToLastOccurrenceOf (" [", false, false),
                               names[i].fromLastOccurrenceOf (" [", false, false).dropLastCharacters (1) });
            else
                devices.add ({ names[i], "id-" + juce::String (i) });
        }

        return devices;
    }

    // Joined, so that a failure shows them.
    juce::String namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        juce::StringArray names;

        for (const auto& d : devices)
            names.add (d.name);

        return names.joinIntoString (", ");
    }

    // Uses the same separator as the overload for devices, so actual and expected ports can be
    // compared as plain strings, order included.
    juce::String namesOf (const juce::StringArray& names)   { return names.joinIntoString (", "); }

    // What findUnits() should make of one unit. commandOutputs are the outputs whose names say
    // they take commands, and untoldOutputs those whose names leave it open, in the order they
    // should be tried. Classic Windows names fill just the second list, as in { "MIDIOUT2 (Tikka
    // II)", "Tikka II" }.
    struct ExpectedUnit
    {
        DeviceID model;
        juce::StringArray commandOutputs, untoldOutputs, inputs;
    };

    // The listed outputs and inputs go through devicesNamed(), so they may carry an identifier in
    // brackets; the names in units are written without it.
    struct UnitNamesCase
    {
        const char* name;
        MidiPortNames namings;
        juce::StringArray outputs, inputs;
        std::vector<ExpectedUnit> units;
    };

    void PrintTo (const UnitNamesCase& c, std::ostream* os)   { *os << c.name; }

    class SysExLinkPortNames : public testing::TestWithParam<UnitNamesCase> {};

    // Defined ahead of the table below, whose rows copy one of these two naming schemes.
    const auto winMM = MidiPortNames::ofWinMM();
    const auto alsa = MidiPortNames::ofALSA();
}

// Works on names alone, with no simulated world or open port, so a failure here points to the
// grouping rules and not to the communicator.
TEST_P (SysExLinkPortNames, GroupsEachUnitsPortsAndLeavesOthersAlone)
{
    const auto& c = GetParam();
    const auto units = c.namings.findUnits (devicesNamed (c.outputs), devicesNamed (c.inputs));

    // Has to stop the test on a mismatch, because the loop indexes both vectors by the same i.
    ASSERT_EQ (units.size(), c.units.size());

    for (size_t i = 0; i < units.size(); ++i)
    {
        SCOPED_TRACE ("unit " + std::to_string (i));
        EXPECT_EQ (units[i].model, c.units[i].model);
        EXPECT_EQ (namesOf (units[i].commandOutputs), namesOf (c.units[i].commandOutputs));
        EXPECT_EQ (namesOf (units[i].untoldOutputs), namesOf (c.units[i].untoldOutputs));
        EXPECT_EQ (namesOf (units[i].inputs), namesOf (c.units[i].inputs));
    }
}

// Rows with two units are checked in order, since findUnits() puts units of the first model ahead:
// "windowsMidiServicesTwoUnitsFirstModelFirst" lists CADENZOR third and expects it first. Within a
// unit the main input leads, so the listed "MIDIIN2 (Tikka II)", "Tikka II" come back the other
// way round. The lookalikes differ from real names by details such as "2-Tikka II" for "2- Tikka
// II", or an output called MIDIIN2. In "alsaTwoUnits" the input of client 130 joins no unit, as
// that client has no command output.
INSTANTIATE_TEST_SUITE_P (Table, SysExLinkPortNames, testing::Values (
    // Classic names hide the jack names: both outputs may carry commands, the command jack's (the second) first.
    UnitNamesCase { "windowsClassicTwoUnits", winMM,
                    { "Microsoft GS Wavetable Synth", "Tikka II", "MIDIOUT2 (Tikka II)", "2- Tikka II", "MIDIOUT2 (2- Tikka II)" },
                    { "MIDIIN2 (Tikka II)", "Tikka II", "2- Tikka II", "MIDIIN2 (2- Tikka II)" },
                    { { DeviceID::TIKKA_II, {}, { "MIDIOUT2 (Tikka II)", "Tikka II" }, { "Tikka II", "MIDIIN2 (Tikka II)" } },
                      { DeviceID::TIKKA_II, {}, { "MIDIOUT2 (2- Tikka II)", "2- Tikka II" }, { "2- Tikka II", "MIDIIN2 (2- Tikka II)" } } } },
    UnitNamesCase { "windowsMidiServicesTwoUnitsFirstModelFirst", winMM,
                    { "Tikka II", "Tikka II Commands", "Cadenzor", "Cadenzor Commands", "Tikka II (2)", "Tikka II (2) Commands" },
                    { "Tikka II", "Tikka II Commands", "Cadenzor", "Cadenzor Commands", "Tikka II (2) Commands", "Tikka II (2)" },
                    { { DeviceID::CADENZOR, { "Cadenzor Commands" }, { "Cadenzor" }, { "Cadenzor", "Cadenzor Commands" } },
                      { DeviceID::TIKKA_II, { "Tikka II Commands" }, { "Tikka II" }, { "Tikka II", "Tikka II Commands" } },
                      { DeviceID::TIKKA_II, { "Tikka II (2) Commands" }, {}, { "Tikka II (2)", "Tikka II (2) Commands" } } } },
    // Wine gives two units the same names; JUCE numbers the repeats.
    UnitNamesCase { "wineTwoUnitsNumberedByJuce", winMM,
                    { "Midi Through Port-0", "Cadenzor - Cadenzor MIDI 1", "Cadenzor - Cadenzor Commands",
                      "Cadenzor - Cadenzor MIDI 1-2", "Cadenzor - Cadenzor Commands-2" },
                    { "Midi Through Port-0", "Cadenzor - Cadenzor Commands", "Cadenzor - Cadenzor MIDI 1",
                      "Cadenzor - Cadenzor MIDI 1-2", "Cadenzor - Cadenzor Commands-2" },
                    { { DeviceID::CADENZOR, { "Cadenzor - Cadenzor Commands" }, {}, { "Cadenzor - Cadenzor MIDI 1", "Cadenzor - Cadenzor Commands" } },
                      { DeviceID::CADENZOR, { "Cadenzor - Cadenzor Commands-2" }, {}, { "Cadenzor - Cadenzor MIDI 1-2", "Cadenzor - Cadenzor Commands-2" } } } },
    UnitNamesCase { "caseIgnoredOnWindows", winMM,
                    { "midiout2 (TIKKA II)", "tikka ii" }, { "TIKKA II" },
                    { { DeviceID::TIKKA_II, {}, { "midiout2 (TIKKA II)", "tikka ii" }, { "TIKKA II" } } } },
    UnitNamesCase { "lookalikesAreNoUnitsOnWindows", winMM,
                    { "MIDIOUT2 (Digital Piano)", "Tikka II Synth", "Tikka II Commands 2", "Tikka II (1) Commands", "Tikka II (02) Commands",
                      "MIDIOUT1 (Tikka II)", "MIDIIN2 (Tikka II)", "2-Tikka II", "Tikka II - Other Commands", "Tikka II - Tikka II MIDI",
                      "Tikka II Commands-1", "Tikka II - Cadenzor Commands", "Other - Tikka II Commands" },
                    { "Tikka II" }, {} },
    // Linux: a unit is one sequencer client (the identifier's first number); its inputs named
    // after the model may carry replies, and no other client's, whatever their names.
    UnitNamesCase { "alsaTwoUnits", alsa,
                    { "Tikka IIx Synth MIDI 1 [24-0]", "Tikka II MIDI 1 [20-0]", "Tikka II Commands [20-1]",
                      "Tikka II MIDI 1 [21-0]", "Tikka II Commands [21-1]" },
                    { "Tikka IIx Synth MIDI 1 [24-0]", "Tikka II MIDI 1 [21-0]", "Tikka II Commands [21-1]",
                      "Tikka II MIDI 1 [20-0]", "Tikka II Commands [20-1]", "Tikka II [130-0]" },
                    { { DeviceID::TIKKA_II, { "Tikka II Commands" }, {}, { "Tikka II MIDI 1", "Tikka II Commands" } },
                      { DeviceID::TIKKA_II, { "Tikka II Commands" }, {}, { "Tikka II MIDI 1", "Tikka II Commands" } } } },
    UnitNamesCase { "alsaPortsWithoutAClientAreNobodysInputs", alsa,
                    { "Tikka II Commands" }, { "Tikka II MIDI 1", "Tikka II Commands" },
                    { { DeviceID::TIKKA_II, { "Tikka II Commands" }, {}, {} } } },
    UnitNamesCase { "windowsNamesAreNoUnitsOnLinux", alsa,
                    { "Tikka II", "MIDIOUT2 (Tikka II)", "Tikka II - Tikka II Commands" }, { "Tikka II" }, {} }
), [] (const testing::TestParamInfo<UnitNamesCase>& paramInfo) { return std::string (paramInfo.param.name); });

//==============================================================================
namespace
{
    // One simulated system with its naming scheme. models lists the units in the order they are
    // plugged in, and the last two fields name the two ports that the search should open.
    struct SystemCase
    {
        const char* name;
        PortNaming naming;
        std::vector<juce::uint16> models;
        juce::StringArray listedOutputs;   // as the system lists them
        int numDevicesFound;
        juce::String commandOutput, replyInput;
    };

    void PrintTo (const SystemCase& c, std::ostream* os)   { *os << c.name; }

    class SysExLinkOnEverySystem : public testing::TestWithParam<SystemCase> {};

    // Collects the port name of each SysEx sent to a device, in sending order. A port that was
    // asked twice appears twice, which lets a caller check the number of requests as well as their
    // targets.
    juce::StringArray portsThatGotSysEx (const QuenrowSim::SimTranscript& transcript)
    {
        juce::StringArray ports;

        for (const auto& e : transcript.getEntries())
            if (e.kind == QuenrowSim::TranscriptEntry::Kind::sysExToDevice)
                ports.add (e.text);

        return ports;
    }
}

// Follows the whole path on each system: names as listed, the search, the ports opened, and a
// version query whose requests must reach the expected output.
TEST_P (SysExLinkOnEverySystem, OpensOnlyTheFirstUnitsCommandAndReplyPortsAndCountsUnits)
{
    const auto& c = GetParam();
    SimWorld world (true, c.naming);

    for (size_t i = 0; i < c.models.size(); ++i)
        world.addUnit (unitWithPorts (c.models[i], "", "", Wire::versionBlob (2, (int) i + 1)));

    // Has the form of a second jack on classic Windows but belongs to another device, so it must
    // be neither counted nor opened.
    world.addUnrelatedMidiOutput ("MIDIOUT2 (Digital Piano)");
    world.addUnrelatedMidiInput ("Digital Piano");
    // Confirms the simulated system's names first, so that a later failure can be put down to the
    // search. The expected list also holds system ports which this test does not add itself.
    EXPECT_EQ (namesOf (world.midiPorts().getAvailableOutputs()), namesOf (c.listedOutputs));

    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());
    EXPECT_EQ (comm.numDevicesFound, c.numDevicesFound);

    auto opened = world.midiPorts().getOpenedPortNames();
    juce::StringArray expected (c.commandOutput, c.replyInput);
    // Sorting both lists drops the order of opening, which is not part of what is checked. Names
    // and repeats still count.
    opened.sort (false);
    expected.sort (false);
    EXPECT_EQ (namesOf (opened), namesOf (expected)) << "no other port is opened";

    // The first model's unit is the one; its version says the right unit answered.
    const auto firstModel = std::find (c.models.begin(), c.models.end(), Wire::modelCadenzor) != c.models.end() ? Wire::modelCadenzor : c.models.front();
    // For { modelTikkaII, modelCadenzor } the preferred model is the second entry, giving index 1
    // and an expected version of 2.2, or 0x0102. With two units of one model, find() returns the
    // first, so index 0 and version 2.1 are expected.
    const auto unitIndex = (int) (std::find (c.models.begin(), c.models.end(), firstModel) - c.models.begin());
    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    ASSERT_TRUE (comm.getVersionAndDeviceID (version, model));
    EXPECT_EQ (model, Quenrow::deviceIDFromCode (firstModel));
    EXPECT_EQ (version, Wire::versionBlob (2, unitIndex + 1));

    for (const auto& port : portsThatGotSysEx (world.transcript()))
        EXPECT_EQ (port, c.commandOutput) << "every request goes to the command output";
}

// Each naming scheme appears with one unit and with two, and classic Windows also with one unit of
// each model. There the unit listed second is the one to open, because its model comes first in
// preference.
INSTANTIATE_TEST_SUITE_P (Table, SysExLinkOnEverySystem, testing::Values (
    SystemCase { "linux", PortNaming::alsa, { Wire::modelTikkaII },
                 { "Midi Through Port-0", "Tikka II MIDI 1", "Tikka II Commands", "MIDIOUT2 (Digital Piano)" },
                 1, "Tikka II Commands", "Tikka II MIDI 1" },
    SystemCase { "linuxTwoUnits", PortNaming::alsa, { Wire::modelCadenzor, Wire::modelCadenzor },
                 { "Midi Through Port-0", "Cadenzor MIDI 1", "Cadenzor Commands", "Cadenzor MIDI 1", "Cadenzor Commands", "MIDIOUT2 (Digital Piano)" },
                 2, "Cadenzor Commands", "Cadenzor MIDI 1" },
    SystemCase { "windowsClassic", PortNaming::windowsClassic, { Wire::modelCadenzor },
                 { "Microsoft GS Wavetable Synth", "Cadenzor", "MIDIOUT2 (Cadenzor)", "MIDIOUT2 (Digital Piano)" },
                 1, "MIDIOUT2 (Cadenzor)", "Cadenzor" },
    SystemCase { "windowsClassicTwoUnits", PortNaming::windowsClassic, { Wire::modelTikkaII, Wire::modelTikkaII },
                 { "Microsoft GS Wavetable Synth", "Tikka II", "MIDIOUT2 (Tikka II)", "2- Tikka II", "MIDIOUT2 (2- Tikka II)", "MIDIOUT2 (Digital Piano)" },
                 2, "MIDIOUT2 (Tikka II)", "Tikka II" },
    SystemCase { "windowsClassicOneOfEach", PortNaming::windowsClassic, { Wire::modelTikkaII, Wire::modelCadenzor },
                 { "Microsoft GS Wavetable Synth", "Tikka II", "MIDIOUT2 (Tikka II)", "Cadenzor", "MIDIOUT2 (Cadenzor)", "MIDIOUT2 (Digital Piano)" },
                 2, "MIDIOUT2 (Cadenzor)", "Cadenzor" },
    SystemCase { "windowsMidiServices", PortNaming::windowsMidiServices, { Wire::modelTikkaII },
                 { "Microsoft GS Wavetable Synth", "Tikka II", "Tikka II Commands", "MIDIOUT2 (Digital Piano)" },
                 1, "Tikka II Commands", "Tikka II" },
    SystemCase { "windowsMidiServicesTwoUnits", PortNaming::windowsMidiServices, { Wire::modelTikkaII, Wire::modelTikkaII },
                 { "Microsoft GS Wavetable Synth", "Tikka II", "Tikka II Commands", "Tikka II (2)", "Tikka II (2) Commands", "MIDIOUT2 (Digital Piano)" },
                 2, "Tikka II Commands", "Tikka II" },
    SystemCase { "wine", PortNaming::wine, { Wire::modelCadenzor },
                 { "Midi Through Port-0", "Cadenzor - Cadenzor MIDI 1", "Cadenzor - Cadenzor Commands", "MIDIOUT2 (Digital Piano)" },
                 1, "Cadenzor - Cadenzor Commands", "Cadenzor - Cadenzor MIDI 1" },
    SystemCase { "wineTwoUnits", PortNaming::wine, { Wire::modelTikkaII, Wire::modelTikkaII },
                 { "Midi Through Port-0", "Tikka II - Tikka II MIDI 1", "Tikka II - Tikka II Commands",
                   "Tikka II - Tikka II MIDI 1-2", "Tikka II - Tikka II Commands-2", "MIDIOUT2 (Digital Piano)" },
                 2, "Tikka II - Tikka II Commands", "Tikka II - Tikka II MIDI 1" }
), [] (const testing::TestParamInfo<SystemCase>& paramInfo) { return std::string (paramInfo.param.name); });

// Classic names do not tell which output takes commands, so the search has to send a request and
// see which one replies. Each case sets a fault and states which outputs are asked, which one is
// kept, and whether later queries succeed.
TEST (SysExLinkOnEverySystem, ClassicNamesTakeTheOutputThatAnswersAndAskEachOutputOnce)
{
    struct Case
    {
        const char* what;
        SysExTrigger trigger;
        std::optional<SysExFault> fault;
        juce::StringArray asked;       // by the search, in order
        juce::String commandOutput;    // used by the queries afterwards
        bool answers;
    };

    const juce::String commandJacks ("MIDIOUT2 (Tikka II)"), firstJacks ("Tikka II");
    // Well formed but for a model code of neither unit: the first four groups after F0 are 2, 0,
    // 0, 0, low group first, giving code 2. The version groups 7, 0, 1, 0 give an ordinary 0x0107,
    // so the model is the reason to move on.
    const Bytes unknownModel { 0xF0, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xF7 };

    // A fault at request 0 spoils just the first question, which goes to the command jack, and the
    // second output can then answer. With a fault on every version query both outputs are asked in
    // vain, and the search settles on the command jack again.
    const Case cases[] = {
        { "the command jack's port answers", {}, {}, { commandJacks }, commandJacks, true },
        { "only the other port answers", SysExTrigger::atRequest (0), SysExFault::noReply(), { commandJacks, firstJacks }, firstJacks, true },
        { "an unknown model answers there", SysExTrigger::atRequest (0), SysExFault::garbled (unknownModel), { commandJacks, firstJacks }, firstJacks, true },
        // Mute: found all the same, so that the check says it cannot talk to it.
        { "nothing answers", SysExTrigger::always (SysExRequest::versionQuery), SysExFault::noReply(), { commandJacks, firstJacks }, commandJacks, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new world for each case, so that requests count from 0 again and a fault set by one
        // case cannot reach the next.
        SimWorld world (true, PortNaming::windowsClassic);
        world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));

        // Names claiming jacks the unit does not have: never worth a wait.
        world.addUnrelatedMidiOutput ("MIDIOUT3 (Tikka II)");
        world.addUnrelatedMidiOutput ("MIDIOUT4 (Tikka II)");

        if (c.fault)
            world.faults().addSysExFault (c.trigger, *c.fault);

        MIDISysExComm comm (world.midiPorts());
        ASSERT_TRUE (comm.isDeviceConnected());
        EXPECT_EQ (comm.numDevicesFound, 1);
        // The search may already have received an answer while asking the outputs, yet it must not
        // leave that behind as if a query of the caller's had been answered.
        EXPECT_FALSE (comm.replyReceived);
        // Compares order and number together: an output asked twice, or a question to MIDIOUT3 or
        // MIDIOUT4, would lengthen the string.
        EXPECT_EQ (namesOf (portsThatGotSysEx (world.transcript())), namesOf (c.asked));

        // Drops the search's own requests, so the loop below judges the query's target alone.
        world.transcript().clear();
        juce::uint16 version = 0;
        auto model = DeviceID::INVALID;
        EXPECT_EQ (comm.getVersionAndDeviceID (version, model), c.answers);

        for (const auto& port : portsThatGotSysEx (world.transcript()))
            EXPECT_EQ (port, c.commandOutput);
    }
}

//==============================================================================
TEST (SysExLinkWindow, EndsAtTheFirstSysExAndIgnoresClockAndNotes)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    auto& host = world.midiPorts();
    // The bodies differ in one byte, which is enough to tell from lastReply which of the two
    // messages was kept.
    const Bytes first { 0x7D, 0x11 }, second { 0x7D, 0x22 };

    // If clock or a note ended the wait, nothing would be received; if the first SysEx did
    // not end it, the second would replace it.
    // Times leave the window room to open even on a loaded machine.
    host.sendFromDevice (0, juce::MidiMessage::midiClock(), 100);
    // The messages are scheduled before the request because sendSysExAndWaitForReply() blocks this
    // thread. The window should pass over the clock at 100 ms and this note at 110, end at 300
    // with the first SysEx, and be closed by the time the second comes at 450.
    host.sendFromDevice (0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 110);
    host.sendFromDevice (0, sysEx (first), 300);
    host.sendFromDevice (0, juce::MidiMessage::noteOff (1, 60), 310);
    host.sendFromDevice (0, sysEx (second), 450);

    comm.sendSysExAndWaitForReply (unansweredBody.data(), (int) unansweredBody.size());

    EXPECT_TRUE (comm.replyReceived);
    EXPECT_EQ (bytesOf (comm.lastReply), bytesOf (sysEx (first)));
    // The input must be stopped once the wait is over; that is what keeps the second message out.
    EXPECT_EQ (host.getNumStartedInputs(), 0);

    // The second arrives while no request is outstanding: nobody sees it.
    ASSERT_TRUE (host.waitForDeliveries (2000, 500));
    EXPECT_EQ (bytesOf (comm.lastReply), bytesOf (sysEx (first)));
}

TEST (SysExLinkWindow, ClockAndNotesAroundAVersionReplyLeaveTheReplyIntact)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (3, 0)));
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery), SysExFault::clockAndNotes());
    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    EXPECT_TRUE (comm.getVersionAndDeviceID (version, model));
    EXPECT_EQ (version, Wire::versionBlob (3, 0));
    // Reads as 4-bit groups, low group first: 0, 1, 0, 0 is model code 0x0010, and 0, 8, 1, 0 is
    // blob 0x0180, version 3.0. Comparing the whole message shows that no clock or note byte
    // slipped into it.
    EXPECT_EQ (bytesOf (comm.lastReply), (Bytes { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0xF7 }));
}

TEST (SysExLinkWindow, ALateReplyFromAnEarlierWindowDoesNotEndALaterOne)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
    // The second argument of on() picks the query, counted from 0. The first reply comes after 700
    // ms, when its window has timed out, and the second after 100 ms, well inside its own.
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, 0), SysExFault::lateReply (700));
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, 1), SysExFault::lateReply (100));
    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    EXPECT_FALSE (comm.getVersionAndDeviceID (version, model));   // times out; no fallback on these ports
    // Lets the 700 ms reply arrive while no window is open, so that the check below can show it
    // was not taken as a reply.
    ASSERT_TRUE (world.midiPorts().waitForDeliveries (2000, 300));
    EXPECT_FALSE (comm.replyReceived);

    // A reply that lands between the time-out and the stop still signals the event.
    comm.handleIncomingMidiMessage (nullptr, sysEx ({ 0x7D, 0x33 }));

    // The next reply comes 100 ms into its window: a stale signal would end the wait before it.
    EXPECT_TRUE (comm.getVersionAndDeviceID (version, model));
    EXPECT_EQ (version, Wire::versionBlob (2, 7));
    EXPECT_EQ (model, DeviceID::TIKKA_II);
}

TEST (SysExLinkWindow, BackToBackWindowsHearTheirOwnRepliesAndNothingFromBetweenThem)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
    // Delays just the second query's reply. The 100 ms leave time for a message or signal left
    // over from between the windows to end the wait too early, if one were kept.
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery, 1), SysExFault::lateReply (100));
    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    auto& host = world.midiPorts();
    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    ASSERT_TRUE (comm.getVersionAndDeviceID (version, model));

    // Arrives between the windows, before the platform's input could have ended and restarted.
    const Bytes stray { 0x7D, 0x44 };
    // Kept for comparison: the stray message must not replace it, and the second query must bring
    // the same bytes again.
    const auto versionReply = bytesOf (comm.lastReply);
    host.sendFromDevice (0, sysEx (stray));
    ASSERT_TRUE (host.waitForDeliveries (1000));
    EXPECT_EQ (bytesOf (comm.lastReply), versionReply) << "the stray message reached nobody";

    // The next window opens at once; its reply comes 100 ms in.
    version = 0;
    // Succeeds only if this window waits for its own reply: version was set back to 0 above, and
    // the stray body holds no version.
    EXPECT_TRUE (comm.getVersionAndDeviceID (version, model));
    EXPECT_EQ (version, Wire::versionBlob (2, 7));
    EXPECT_EQ (bytesOf (comm.lastReply), versionReply);
    EXPECT_EQ (host.getNumStartedInputs(), 0);
}

//==============================================================================
namespace
{
    // Pairs a reply to the version request with the ports it arrives on, because the same bytes
    // can be accepted or refused depending on the model found by the search.
    struct VersionReplyCase
    {
        const char* name;
        juce::uint16 portsModel;
        bool oldFirmware;          // answers the error-data request with 2.4
        Bytes reply;               // the answer to the version request
        // The result of the query. When it is false the caller's variables must stay as they were,
        // although firmwareVersionBlob may still change.
        bool accepted;
        juce::uint16 reportedBlob; // firmwareVersionBlob afterwards
        DeviceID model;            // the model returned, and deviceID afterwards
        bool oldBootloader;
        // Shows whether the old error-data request was sent as well: 1 for the version request
        // alone, 2 with the fallback.
        int numRequests;
    };

    void PrintTo (const VersionReplyCase& c, std::ostream* os)   { *os << c.name; }

    class SysExLinkVersionReply : public testing::TestWithParam<VersionReplyCase> {};
}

TEST_P (SysExLinkVersionReply, DecodesOnlyUsableReplies)
{
    const auto& c = GetParam();
    SimWorld world (false);
    // The simulated unit's version 1.1 matches none of the expected ones, so a result can only
    // come from the reply under test. Old firmware reports 2.4 through its error data.
    auto setup = c.oldFirmware ? UnitSetup::oldCadenzor (Wire::versionBlob (2, 4)) : unitWithPorts (c.portsModel, "", "", Wire::versionBlob (1, 1));
    setup.modelCode = c.portsModel;
    world.addUnit (setup);
    // Without an index this applies to each version query, so the unit's real version does not get
    // through.
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::versionQuery), SysExFault::garbled (c.reply));

    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());
    // The model as judged by port names, noted before the query, since a refused reply must leave
    // deviceID at this value.
    const auto portsModel = comm.deviceID;

    // A value that no case expects, so an output variable written on failure would show.
    juce::uint16 version = 0x1234;
    auto model = DeviceID::INVALID;
    EXPECT_EQ (comm.getVersionAndDeviceID (version, model), c.accepted);
    EXPECT_EQ (comm.versionReceived, c.accepted);
    EXPECT_EQ (comm.oldBootloaderDetected, c.oldBootloader);
    // Checked apart from version because the two can differ: the refused reply with 0x0182 is
    // still recorded here, while the caller's variable keeps 0x1234.
    EXPECT_EQ (comm.firmwareVersionBlob, c.reportedBlob);
    EXPECT_EQ (version, c.accepted ? c.reportedBlob : 0x1234);
    EXPECT_EQ (model, c.accepted ? c.model : DeviceID::INVALID);
    EXPECT_EQ (comm.deviceID, c.accepted ? c.model : portsModel);

    const auto sent = world.transcript().getSysExToDevice();
    // Stops before sent[0] or sent[1] is read if fewer messages went out than expected.
    ASSERT_EQ ((int) sent.size(), c.numRequests);
    EXPECT_EQ (sent[0], versionRequestOnWire);

    if (c.numRequests > 1)
    {
        EXPECT_EQ (sent[1], errorDataRequestOnWire);
    }
}

// Groups are read low first: 5, 8, 1, 4 gives 0x4185 and 7, 0, 1, 0 gives 0x0107. Nine bytes
// without F7 are refused and leave the blob at its starting 0xFFFF, while extra groups before F7
// are accepted. On the second model's ports a first-model reply is accepted at 3.1 (0x0181) but
// not at 3.2 (0x0182), and a refusal there brings no second request. On the first model's ports a
// reply naming the other model leads to the error-data request and 2.4.
INSTANTIATE_TEST_SUITE_P (Table, SysExLinkVersionReply, testing::Values (
    VersionReplyCase { "secondModel35beta", Wire::modelTikkaII, false, { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x05, 0x08, 0x01, 0x04, 0xF7 },
                       true, 0x4185, DeviceID::TIKKA_II, false, 1 },
    VersionReplyCase { "firstModel27", Wire::modelCadenzor, false, { 0xF0, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xF7 },
                       true, 0x0107, DeviceID::CADENZOR, false, 1 },
    VersionReplyCase { "cutToNineBytes", Wire::modelTikkaII, false, { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x05, 0x08, 0x01, 0x04 },
                       false, 0xFFFF, DeviceID::TIKKA_II, false, 1 },
    VersionReplyCase { "twelveBytes", Wire::modelTikkaII, false, { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x05, 0x08, 0x01, 0x04, 0x00, 0x00, 0xF7 },
                       true, 0x4185, DeviceID::TIKKA_II, false, 1 },
    VersionReplyCase { "firstModelAt31OnSecondModelPorts", Wire::modelTikkaII, false, { 0xF0, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x01, 0x00, 0xF7 },
                       true, 0x0181, DeviceID::CADENZOR, false, 1 },
    VersionReplyCase { "firstModelAtOtherVersionOnSecondModelPorts", Wire::modelTikkaII, false, { 0xF0, 0x01, 0x00, 0x00, 0x00, 0x02, 0x08, 0x01, 0x00, 0xF7 },
                       false, 0x0182, DeviceID::TIKKA_II, false, 1 },
    VersionReplyCase { "secondModelOnFirstModelPortsFallsBack", Wire::modelCadenzor, true, { 0xF0, 0x00, 0x01, 0x00, 0x00, 0x05, 0x08, 0x01, 0x04, 0xF7 },
                       true, 0x0104, DeviceID::CADENZOR, true, 2 }
), [] (const testing::TestParamInfo<VersionReplyCase>& paramInfo) { return std::string (paramInfo.param.name); });

TEST (SysExLinkQuery, SimulatedTikkaIIAt35BetaReportsModel16AndBlob4185)
{
    SimWorld world;
    // The blob holds the minor number in its low bits and the major number from bit 7 up: 3 << 7
    // is 0x0180, plus 5 is 0x0185, and the third argument adds 0x4000, which makes 0x4185.
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (3, 5, 1)));
    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    ASSERT_TRUE (comm.getVersionAndDeviceID (version, model));
    EXPECT_EQ (Quenrow::getDeviceCode (model), 16);
    EXPECT_EQ (version, 0x4185);
    EXPECT_FALSE (comm.oldBootloaderDetected);
    // Exactly one message: a usable first answer must not be followed by the error-data request.
    EXPECT_EQ (world.transcript().getSysExToDevice(), std::vector<Bytes> { versionRequestOnWire });
}

//==============================================================================
namespace
{
    // payloadLength leaves out F0 and F7, so the raw reply is two bytes longer.
    struct ErrorDataCase
    {
        int payloadLength;
        bool accepted;
    };

    void PrintTo (const ErrorDataCase& c, std::ostream* os)   { *os << "payload of " << c.payloadLength << " bytes"; }

    class SysExLinkErrorData : public testing::TestWithParam<ErrorDataCase> {};
}

TEST_P (SysExLinkErrorData, AcceptsOnlyPayloadsOf164Or224AndMore)
{
    const auto& c = GetParam();
    SimWorld world (false);
    world.addUnit (UnitSetup::oldCadenzor (Wire::versionBlob (2, 4), c.payloadLength));
    // The fallback starts only after the version request has failed. An unusable answer brings
    // that about at once and spares each case a time-out.
    answerVersionRequestUnusably (world);
    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    juce::uint16 version = 0x1234;
    auto model = DeviceID::INVALID;
    EXPECT_EQ (comm.getVersionAndDeviceID (version, model), c.accepted);
    // Holds for refused lengths too: the reply is received and stored first and judged by its
    // length afterwards. A payload of 164 gives 166 raw bytes.
    EXPECT_EQ (comm.lastReply.getRawDataSize(), c.payloadLength + 2);
    EXPECT_EQ (comm.oldBootloaderDetected, c.accepted);
    EXPECT_EQ (comm.versionReceived, c.accepted);
    // Version 2.4 is 2 << 7 plus 4, or 0x0104. On refusal the starting value must still be there.
    EXPECT_EQ (version, c.accepted ? 0x0104 : 0x1234);
    EXPECT_EQ (model, c.accepted ? DeviceID::CADENZOR : DeviceID::INVALID);
}

// Tests both sides of each limit: 164 is accepted on its own, 165 to 223 are refused, shown by
// both ends of that gap, and from 224 on longer payloads are accepted.
INSTANTIATE_TEST_SUITE_P (Table, SysExLinkErrorData, testing::Values (
    ErrorDataCase { 163, false }, ErrorDataCase { 164, true }, ErrorDataCase { 165, false },
    ErrorDataCase { 223, false }, ErrorDataCase { 224, true }, ErrorDataCase { 300, true }
), [] (const testing::TestParamInfo<ErrorDataCase>& paramInfo) { return "payload" + std::to_string (paramInfo.param.payloadLength); });

TEST (SysExLinkQuery, OldFirmwareSilentOnTheNewRequestIsReadFromItsErrorData)
{
    SimWorld world (false);
    // Version 1.9 would be 0x0089. The prepared reply says 2.4, so 0x0104 below can come from
    // nowhere but the last bytes of that reply.
    world.addUnit (UnitSetup::oldCadenzor (Wire::versionBlob (1, 9)));

    // 166 bytes: F0, 160 bytes of error data, minor 4 and major 2 as 4-bit groups, F7.
    Bytes reply (166, 0x55);
    reply.front() = 0xF0;
    // Overwrites the last five bytes, at positions 161 to 165. The temporary vector lives until
    // the end of this statement, so its iterator stays valid during the copy.
    std::copy_n (Bytes { 0x04, 0x00, 0x02, 0x00, 0xF7 }.begin(), 5, reply.end() - 5);
    world.faults().addSysExFault (SysExTrigger::on (SysExRequest::oldErrorDataQuery), SysExFault::garbled (reply));

    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    ASSERT_TRUE (comm.getVersionAndDeviceID (version, model));
    EXPECT_EQ (version, 0x0104);
    EXPECT_EQ (comm.firmwareVersionBlob, 0x0104);
    EXPECT_EQ (model, DeviceID::CADENZOR);
    EXPECT_TRUE (comm.oldBootloaderDetected);
    // The first request runs into its time-out and the second then follows by itself, within the
    // one call of getVersionAndDeviceID().
    EXPECT_EQ (world.transcript().getSysExToDevice(), (std::vector<Bytes> { versionRequestOnWire, errorDataRequestOnWire }));
}

TEST (SysExLinkQuery, NothingIsSentWhileThePortsAreClosed)
{
    SimWorld world (false);
    // The output matches a command port and the input matches nothing, so a search opens the
    // output and still reports failure.
    world.addUnit (unitWithPorts (Wire::modelCadenzor, "Cadenzor Commands", "Keyboard", Wire::versionBlob (2, 7)));
    MIDISysExComm comm (world.midiPorts());

    juce::uint16 version = 0x1234;
    auto model = DeviceID::INVALID;

    // As constructed, then with only the output open.
    for (bool searched : { false, true })
    {
        // The first pass runs before any search, with both ports closed. The second runs after a
        // failed one, when an output is there to send through and sending must be refused all the
        // same.
        SCOPED_TRACE (searched ? "output only" : "closed");

        if (searched)
        {
            ASSERT_FALSE (comm.isDeviceConnected());
        }

        EXPECT_FALSE (comm.getVersionAndDeviceID (version, model));
        // Leaves out F0 and F7, passing 6 of the 8 bytes. If this were sent, the unit would leave
        // its firmware state, which the last check of the loop would show.
        comm.sendSysEx (restartRequestOnWire.data() + 1, (int) restartRequestOnWire.size() - 2);

        EXPECT_EQ (world.midiPorts().getSysExRequestCount(), 0);
        EXPECT_EQ (version, 0x1234);
        EXPECT_EQ (model, DeviceID::INVALID);
        EXPECT_EQ (world.getUnit (0).getState(), QuenrowSim::UnitState::firmware);
    }

    // Confirms that the second pass really had an open output, so its silence was a decision and
    // not a missing port.
    EXPECT_EQ (world.midiPorts().getNumOpenOutputs(), 1);
}

TEST (SysExLinkQuery, SendWithoutWaitingFramesTheBodyAndOpensNoWindow)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
    MIDISysExComm comm (world.midiPorts());
    ASSERT_TRUE (comm.isDeviceConnected());

    comm.sendSysEx (restartRequestOnWire.data() + 1, (int) restartRequestOnWire.size() - 2);

    EXPECT_EQ (world.transcript().getSysExToDevice(), std::vector<Bytes> { restartRequestOnWire });
    EXPECT_EQ (world.midiPorts().getNumStartedInputs(), 0);
    // The simulated unit acts on the message and enters its bootloader, so the body was framed in
    // a way the unit understands.
    EXPECT_TRUE (world.waitForState (0, QuenrowSim::UnitState::bootloader, 1000));
}

//==============================================================================
namespace
{
    /** Passes everything to the simulated host and notes what the communicator still holds when its listener goes. */
    class UnregisterWatchingPorts : public Quenrow::MidiPorts
    {
    public:
        explicit UnregisterWatchingPorts (QuenrowSim::SimMidiHost& h) : host (h) {}

        juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override     { return host.getAvailableInputs(); }
        juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override    { return host.getAvailableOutputs(); }

        std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String& id) override                          { return host.openOutput (id); }
        std::unique_ptr<Quenrow::MidiInputPort> openInput (const juce::String& id, juce::MidiInputCallback* cb) override { return host.openInput (id, cb); }

        // Hands the callback to the host and wraps the host's connection in a new one whose
        // release runs the lambda first. The lambda captures this, so the wrapper has to outlive
        // any communicator built on it.
        Quenrow::MidiDeviceListConnection addDeviceListListener (std::function<void()> callback) override
        {
            auto inner = std::make_shared<Quenrow::MidiDeviceListConnection> (host.addDeviceListListener (std::move (callback)));

            return Quenrow::MidiDeviceListConnection ([this, inner]
            {
                // Counted before the host's registration is released, so it shows the state at the
                // moment the communicator lets go: 0 means that its ports were already closed.
                portsOpenAtUnregister = host.getNumOpenInputs() + host.getNumOpenOutputs();

                // Read while the communicator's destructor runs: a listener that outlived the
                // lists would find them already emptied here.
                if (watched != nullptr)
                    listEntriesAtUnregister = watched->midiInputs.size() + watched->midiOutputs.size();

                // Resets the connection itself, not the shared pointer, and so ends the
                // registration with the host. Without it the callback would stay registered after
                // the communicator is gone.
                inner->reset();
                ++numUnregistered;
            });
        }

        QuenrowSim::SimMidiHost& host;
        // Set by the test once the communicator exists, since that one needs these ports for its
        // construction. Until then the list check is skipped.
        const MIDISysExComm* watched = nullptr;
        // Both counts start at -1, so a release that did not run cannot be mistaken for one that
        // found 0.
        int portsOpenAtUnregister = -1;
        int listEntriesAtUnregister = -1;
        int numUnregistered = 0;
    };
}

TEST (SysExLinkLifecycle, DestructorClosesThePortsThenUnregistersTheDeviceListCallback)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));
    UnregisterWatchingPorts ports (world.midiPorts());

    {
        // The inner block ends the communicator's life while ports and world are still there to be
        // inspected.
        MIDISysExComm comm (ports);
        ports.watched = &comm;
        EXPECT_EQ (world.midiPorts().getNumListeners(), 1);
        ASSERT_TRUE (comm.isDeviceConnected());
    }

    EXPECT_EQ (ports.numUnregistered, 1);
    EXPECT_EQ (ports.portsOpenAtUnregister, 0);
    // One input and one output from the single unit. A total of 0 would mean the lists were
    // destroyed before the listener, so that a late list change could have written to dead
    // objects.
    EXPECT_EQ (ports.listEntriesAtUnregister, 2);
    EXPECT_EQ (world.midiPorts().getNumListeners(), 0);

    // A list change after destruction reaches no one.
    world.addUnit (UnitSetup::cadenzor (Wire::versionBlob (2, 7)));
    world.midiPorts().notifyDeviceListChanged();
    // Runs the message loop briefly, so a notification still queued would be delivered now and not
    // after the test.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (world.midiPorts().getNumListeners(), 0);
}

TEST (SysExLinkLifecycle, StartsClosedWithTheListsRead)
{
    SimWorld world;
    world.addUnit (UnitSetup::cadenzor (Wire::versionBlob (2, 7)));
    MIDISysExComm comm (world.midiPorts());

    EXPECT_FALSE (comm.portsOpen);
    EXPECT_EQ (comm.deviceID, DeviceID::INVALID);
    EXPECT_EQ (comm.firmwareVersionBlob, 0xFFFF);
    // The starting reply is an empty SysEx message, just F0 and F7, and not a message without
    // data.
    EXPECT_EQ (bytesOf (comm.lastReply), (Bytes { 0xF0, 0xF7 }));
    EXPECT_EQ (comm.midiInputs.size(), world.midiPorts().getAvailableInputs().size());
    EXPECT_EQ (comm.midiOutputs.size(), world.midiPorts().getAvailableOutputs().size());
    EXPECT_EQ (world.midiPorts().getNumOpenOutputs() + world.midiPorts().getNumOpenInputs(), 0);
}

//==============================================================================
namespace
{
    // Shared by the backend and the ports it hands out, so that calls on different objects count
    // as meeting. The counters are atomic because the callers being watched may come from two
    // threads at once.
    struct CallWatch
    {
        std::atomic<int> inside { 0 }, calls { 0 }, overlaps { 0 };
    };

    /**
        The simulated host's JUCE-like ports behind the backend interface, entered by one thread
        at a time or else counted: JUCE's ALSA client allows nothing more. Each call lingers a
        moment, so that callers that are not serialised do meet.
    */
    class OneCallerBackend : public Quenrow::MidiBackend
    {
    public:
        OneCallerBackend (QuenrowSim::SimMidiHost& h, CallWatch& w) : host (h), watch (w) {}

        void listDevices (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs) override
        {
            // Declared first and held to the end of the method, so that both list reads fall
            // within one counted call. The other methods follow the same pattern.
            const Call call (watch);
            inputs = host.getAvailableInputs();
            outputs = host.getAvailableOutputs();
        }

        std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String& identifier) override
        {
            const Call call (watch);
            auto output = host.openOutput (identifier);
            // A failed open is passed on as null instead of being wrapped, so the caller can still
            // see it.
            return output != nullptr ? std::make_unique<Output> (std::move (output), watch) : nullptr;
        }

        std::unique_ptr<Quenrow::GatedMidiInput::Source> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override
        {
            const Call call (watch);
            auto input = host.openRawInput (identifier, callback);
            return input != nullptr ? std::make_unique<Input> (std::move (input), watch) : nullptr;
        }

    private:
        // Marks one call for the length of a scope: counted in on construction, out on
        // destruction, on each way out of the method.
        struct Call
        {
            explicit Call (CallWatch& w) : watch (w)
            {
                ++watch.calls;

                // The post-increment returns the number of callers already inside, as one atomic
                // step. A lone caller sees 0; a second one arriving before the first has left sees
                // 1 and adds an overlap.
                if (watch.inside++ != 0)
                    ++watch.overlaps;

                // Sleeps after entering, which keeps the call open long enough for an unserialised
                // caller on the other thread to run into it.
                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }

            ~Call()     { --watch.inside; }

            CallWatch& watch;
        };

        struct Output : public Quenrow::MidiOutputPort
        {
            Output (std::unique_ptr<Quenrow::MidiOutputPort> o, CallWatch& w) : output (std::move (o)), watch (w) {}
            // Closing a port is a platform call too. The port is released by hand while call
            // exists, because the member would otherwise be destroyed after the body, outside the
            // counted scope.
            ~Output() override                                              { const Call call (watch); output = nullptr; }
            void sendMessageNow (const juce::MidiMessage& message) override { const Call call (watch); output->sendMessageNow (message); }

            std::unique_ptr<Quenrow::MidiOutputPort> output;
            CallWatch& watch;
        };

        struct Input : public Quenrow::GatedMidiInput::Source
        {
            Input (std::unique_ptr<Quenrow::GatedMidiInput::Source> i, CallWatch& w) : input (std::move (i)), watch (w) {}
            // Releases the input inside the counted scope, for the same reason as in Output.
            ~Input() override       { const Call call (watch); input = nullptr; }
            void start() override   { const Call call (watch); input->start(); }
            void stop() override    { const Call call (watch); input->stop(); }

            std::unique_ptr<Quenrow::GatedMidiInput::Source> input;
            CallWatch& watch;
        };

        QuenrowSim::SimMidiHost& host;
        CallWatch& watch;
    };
}

TEST (SysExLinkRealSeam, SerialisesEveryPlatformCallWhileAJobRunsBesideTheListPolling)
{
    SimWorld world (false);
    world.addUnit (UnitSetup::oldCadenzor (Wire::versionBlob (1, 9)));
    // Applies to every version query, so each job goes on to the error-data request and opens a
    // second window right behind the first.
    world.faults().addSysExFault (SysExTrigger::always (SysExRequest::versionQuery), SysExFault::garbled ({ 0xF0, 0x7F, 0xF7 }));
    CallWatch watch;
    // The class whose serialising is under test: the communicator calls it from two threads, and
    // OneCallerBackend beneath it records whether two calls ever meet.
    Quenrow::JuceMidiPorts ports (std::make_unique<OneCallerBackend> (world.midiPorts(), watch));
    MIDISysExComm comm (ports);

    // The worker searches, queries (two windows back to back: the old request follows the
    // new one at once) and closes the ports again, while the lists are read on this thread.
    std::atomic<bool> done { false };
    int numAnswered = 0;
    constexpr int numJobs = 15;

    std::thread worker ([&]
    {
        for (int i = 0; i < numJobs; ++i)
        {
            juce::uint16 version = 0;
            auto model = DeviceID::INVALID;

            if (comm.isDeviceConnected() && comm.getVersionAndDeviceID (version, model) && version == Wire::versionBlob (1, 9))
                ++numAnswered;
        }

        done = true;
    });

    // Polls the lists on this thread without a pause while the worker opens, sends, starts, stops
    // and closes, so both threads keep competing for the backend.
    while (! done)
        comm.updateMidiDeviceList();

    worker.join();
    // Serialising must not cost results: each of the 15 jobs has to find the unit and read version
    // 1.9 in spite of the polling.
    EXPECT_EQ (numAnswered, numJobs);
    // Guards against an empty success: without more than 60 calls through the backend, a count of
    // no overlaps would say little.
    EXPECT_GT (watch.calls.load(), 4 * numJobs);
    EXPECT_EQ (watch.overlaps.load(), 0);
}
