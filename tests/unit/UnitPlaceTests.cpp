// A unit's place: its value and text, what the systems' texts say of it, and both links choosing
// a unit by it on the simulated hosts, every system's port names included.
#include <gtest/gtest.h>
#include <quenrow_core/MIDISysExComm.h>
#include <quenrow_core/WindowsUsbLocation.h>
#include <quenrow_bootloader/BootloaderComm.h>
#include <quenrow_bootloader/BootloaderCommands.h>
#include <quenrow_sim/quenrow_sim.h>
#include <map>
#include <set>

using Quenrow::DeviceID;
using Quenrow::UnitPlace;
using QuenrowSim::PortNaming;
using QuenrowSim::SimPlace;
using QuenrowSim::SimWorld;
using QuenrowSim::TranscriptEntry;
using QuenrowSim::UnitSetup;
using QuenrowSim::UnitState;
namespace Wire = QuenrowSim::Wire;

namespace
{
    // Turns a place into a standard string so that a failed comparison prints readable text. An
    // empty optional becomes "unknown", which lets the tests below compare known and unknown
    // places in the same way.
    std::string text (const std::optional<UnitPlace>& place)   { return Quenrow::describePlace (place).toStdString(); }

    // Takes the setup by value and changes only its own copy, so it can wrap a factory call such
    // as UnitSetup::tikkaII directly inside addUnit.
    UnitSetup inBootloader (UnitSetup setup)
    {
        setup.initialState = UnitState::bootloader;
        return setup;
    }

    // The units that got a SysEx or a bulk block, by index.
    std::set<int> unitsReached (const QuenrowSim::SimTranscript& transcript)
    {
        // A set folds repeated messages to one unit into one entry. Comparing it with a set of one
        // index therefore proves two things at once: the chosen unit was reached and no other unit
        // was.
        std::set<int> reached;

        // Only traffic from the host towards a unit counts, on either link. The check on unitIndex
        // leaves out entries that belong to no unit.
        for (const auto& e : transcript.getEntries())
            if ((e.kind == TranscriptEntry::Kind::sysExToDevice || e.kind == TranscriptEntry::Kind::usbOut) && e.unitIndex >= 0)
                reached.insert (e.unitIndex);

        return reached;
    }
}

//==============================================================================
TEST (UnitPlaceText, ReadsOnlyWhatLinuxAndLibusbWriteAndWritesItBack)
{
    // The defaults let a refused text be written as just the text and false. Its bus and ports are
    // not looked at.
    struct Case { const char* text; bool valid; int bus = 0; std::vector<int> ports {}; };

    // The rows sit on the edges of what is accepted: bus and ports run from 1 to 255, and there
    // are one to seven ports. "1-1.1.1.1.1.1.1.1" looks harmless but has eight ports, so it is
    // refused. Leading zeros, signs, spaces and a trailing line feed are refused too, because
    // toString must give back exactly the text that was read.
    const Case cases[] = {
        { "1-1", true, 1, { 1 } },
        { "3-2.4", true, 3, { 2, 4 } },
        { "255-255.255.255.255.255.255.255", true, 255, { 255, 255, 255, 255, 255, 255, 255 } },
        { "12-7.1", true, 12, { 7, 1 } },
        { "", false }, { "1", false }, { "1-", false }, { "-1", false }, { "0-1", false }, { "1-0", false },
        { "01-1", false }, { "1-01", false }, { "256-1", false }, { "1-256", false }, { "1-2.", false },
        { "1-.2", false }, { "1-2..3", false }, { "1-2-3", false }, { " 1-2", false }, { "1-2 ", false },
        { "+1-2", false }, { "1-2.3.4.5.6.7.8.9", false }, { "usb1", false }, { "1-2:1.0", false },
        { "1-1.1.1.1.1.1.1.1", false }, { "9999999999-1", false }, { "1-2\n", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto place = UnitPlace::fromString (c.text);
        // This has to be an ASSERT: the lines below dereference the optional, so a valid row that
        // failed to parse must end the test here.
        ASSERT_EQ (place.has_value(), c.valid);

        if (! c.valid)
            continue;

        EXPECT_EQ (place->getBus(), c.bus);
        EXPECT_EQ (place->getPorts(), c.ports);
        EXPECT_EQ (place->toString(), juce::String (c.text));
        // The same place built from numbers must equal the one read from text, so either way of
        // making it can be used in comparisons.
        EXPECT_EQ (UnitPlace::fromNumbers (c.bus, c.ports), place);
    }

    // The limits on the number of ports hold for numbers as well as for text: none is too few and
    // eight is too many.
    EXPECT_FALSE (UnitPlace::fromNumbers (1, {}));
    EXPECT_FALSE (UnitPlace::fromNumbers (1, { 1, 2, 3, 4, 5, 6, 7, 8 }));
    EXPECT_EQ (text ({}), "unknown");

    // A listing's order: bus, then each port in turn.
    const auto at = [] (const char* t) { return *UnitPlace::fromString (t); };
    // Ports compare as numbers. Compared as text, "1-10" would come before "1-2".
    EXPECT_LT (at ("1-2"), at ("1-10"));
    // A shorter list of ports comes before a longer one that begins with it, so the port itself is
    // listed before what hangs behind it.
    EXPECT_LT (at ("1-2"), at ("1-2.1"));
    EXPECT_LT (at ("1-10"), at ("2-1"));
    EXPECT_NE (at ("1-2.1"), at ("1-2"));
}

TEST (UnitPlaceText, WindowsLocationTextsGiveThePortsLibusbReads)
{
    using Quenrow::WindowsUsbLocation;
    // An interface path as Windows writes it, with its backslashes escaped for C++. The cases
    // below add a suffix to it and expect the bare path back.
    const juce::String path ("\\\\?\\USB#VID_28E9&PID_0010&MI_01#7&2A1B3C00&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global");

    EXPECT_EQ (WindowsUsbLocation::interfacePathOf (path), path);
    EXPECT_EQ (WindowsUsbLocation::interfacePathOf (path + "-2"), path) << "JUCE's number for a repeated identifier";
    EXPECT_EQ (WindowsUsbLocation::interfacePathOf (path + "-12"), path);
    EXPECT_EQ (WindowsUsbLocation::interfacePathOf (path + "-02"), path + "-02") << "JUCE writes no leading zero";
    EXPECT_EQ (WindowsUsbLocation::interfacePathOf ("\\\\?\\SWD#MMDEVAPI#{0.0.1.00000000}.{a1}#{6994ad04-93ef-11d0-a3cc-00a0c9223196}-3"),
               "\\\\?\\SWD#MMDEVAPI#{0.0.1.00000000}.{a1}#{6994ad04-93ef-11d0-a3cc-00a0c9223196}");
    // A text that does not begin as an interface path gives an empty result, whatever number it
    // ends in. The "-2" of the next case must not make a plain name pass for a path.
    EXPECT_EQ (WindowsUsbLocation::interfacePathOf ("Tikka II - Tikka II Commands"), "") << "Wine: the name stands in";
    EXPECT_EQ (WindowsUsbLocation::interfacePathOf ("Tikka II-2"), "");
    // An overlong text, 604 characters here, is refused as a whole and not cut short.
    EXPECT_EQ (WindowsUsbLocation::interfacePathOf ("\\\\?\\" + juce::String::repeatedString ("x", 600)), "");

    struct PortCase { const char* text; std::optional<int> port; };

    // The digits after "Port_#" are read as a decimal number with leading zeros allowed, so "0014"
    // gives 14; the hub number plays no part. The result must be 1 to 255, which is why 0000 and
    // 0256 give nothing.
    for (const auto& c : { PortCase { "Port_#0002.Hub_#0001", 2 }, PortCase { "Port_#0014.Hub_#0003", 14 },
                           PortCase { "Port_#0000.Hub_#0001", {} }, PortCase { "Port_#0256.Hub_#0001", {} },
                           PortCase { "Port_#.Hub_#0001", {} }, PortCase { "Hub_#0001", {} }, PortCase { "0000.0014.0000.001.000.000.000.000.000", {} },
                           PortCase { "Port_#00x2.Hub_#0001", {} } })
        EXPECT_EQ (WindowsUsbLocation::portFromLocationInformation (c.text), c.port) << c.text;

    // The port is that of the last USB(n) step, so "USB(2)#USB(1)" gives 1. A closing USBMI(1)
    // names an interface of the device and not a port, so it is passed over and the 2 before it
    // counts. USBROOT is no port either, and a step with no number or no closing bracket gives
    // nothing.
    for (const auto& c : { PortCase { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)", 1 },
                           PortCase { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(1)", 2 },
                           PortCase { "PCIROOT(0)#PCI(1400)#USBROOT(0)", {} }, PortCase { "ACPI(_SB_)#ACPI(PCI0)", {} },
                           PortCase { "PCIROOT(0)#USBROOT(0)#USB(x)", {} }, PortCase { "PCIROOT(0)#USBROOT(0)#USB(3", {} } })
        EXPECT_EQ (WindowsUsbLocation::portFromLocationPath (c.text), c.port) << c.text;

    // The three answers are independent: a node can belong to USB without being a device or a root
    // hub.
    struct NodeCase { const char* id; bool device, rootHub, usb; };

    // The row with MI_01 is one interface of a composite device, so it is a USB node but not the
    // device. The second row repeats the first in lower case, since the case of these identifiers
    // must not matter.
    for (const auto& c : { NodeCase { "USB\\VID_28E9&PID_0010\\6&1A2B3C4D&0&2", true, false, true },
                           NodeCase { "usb\\vid_28e9&pid_0010\\6&1a2b3c4d&0&2", true, false, true },
                           NodeCase { "USB\\VID_28E9&PID_0010&MI_01\\7&2A1B3C00&0&0001", false, false, true },
                           NodeCase { "USB\\ROOT_HUB30\\4&2B3C4D5E&0&0", false, true, true },
                           NodeCase { "SWD\\MMDEVAPI\\{0.0.1.00000000}", false, false, false },
                           NodeCase { "PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000\\3&11583659&0&A0", false, false, false } })
    {
        EXPECT_EQ (WindowsUsbLocation::isUsbDevice (c.id), c.device) << c.id;
        EXPECT_EQ (WindowsUsbLocation::isUsbRootHub (c.id), c.rootHub) << c.id;
        EXPECT_EQ (WindowsUsbLocation::isUsbNode (c.id), c.usb) << c.id;
    }
}

TEST (UnitPlaceText, AnAlsaIdentifierNamesItsClient)
{
    using Quenrow::MidiPortNames;
    // The client is optional because 0 is a real client number, as "0-0" shows, and so cannot
    // stand for "none".
    struct Case { const char* identifier; std::optional<int> client; };

    // Both numbers must be there and be in plain decimal form. The port may go up to 255, so
    // "14-255" gives client 14 while "20-256" gives nothing. A Windows path also holds digits and
    // dashes and must not be taken for an ALSA identifier.
    for (const auto& c : { Case { "20-1", 20 }, Case { "0-0", 0 }, Case { "128-0", 128 }, Case { "14-255", 14 },
                           Case { "20", {} }, Case { "20-", {} }, Case { "-1", {} }, Case { "a-1", {} }, Case { "020-1", {} },
                           Case { "20-256", {} }, Case { "20-1-2", {} }, Case { "1234-0", {} }, Case { "id-0", {} },
                           Case { "\\\\?\\USB#VID_28E9&PID_0010&MI_01#7&1&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}", {} } })
        EXPECT_EQ (MidiPortNames::alsaClientOf (c.identifier), c.client) << c.identifier;
}

//==============================================================================
// The simulated hosts show each unit at its place on both links, named as each system names it.
namespace
{
    struct NamingCase
    {
        // Also used as the suffix of the test's name, so it may hold only letters, digits and
        // underscores.
        const char* name;
        PortNaming naming;
        bool placesKnown;   // Wine gives JUCE no interface path
    };

    // GoogleTest finds this function by its argument's type and prints the case's name with it, in
    // place of the raw bytes of the struct.
    void PrintTo (const NamingCase& c, std::ostream* os)   { *os << c.name; }

    class SysExLinkByPlace : public testing::TestWithParam<NamingCase> {};

    // Two Tikka II and a Cadenzor, one of them behind a hub.
    void addThreeUnits (SimWorld& world)
    {
        // The order of these calls sets the unit indices 0, 1 and 2 that the tests expect in the
        // transcript. Each unit has a different version, so a version reply tells which of them
        // answered, even between the two of the same model.
        world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)), SimPlace::at (1, { 1 }));
        world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 5)), SimPlace::at (1, { 4, 2 }));
        world.addUnit (UnitSetup::cadenzor (Wire::versionBlob (3, 0)), SimPlace::at (2, { 3 }));
    }
}

TEST_P (SysExLinkByPlace, ListsEveryUnitAtItsPlaceAndOpensOnlyTheChosenOne)
{
    const auto& c = GetParam();
    SimWorld world (true, c.naming);
    addThreeUnits (world);
    // This output belongs to no unit, so the listing must still hold three entries.
    world.addUnrelatedMidiOutput ("MIDIOUT2 (Digital Piano)");
    Quenrow::MIDISysExComm comm (world.midiPorts());

    // The first model's unit first, then each model's in list order.
    const auto units = comm.listUnits();
    ASSERT_EQ (units.size(), 3u);
    // The Cadenzor was added last and sits on the higher bus, yet comes first: the listing is
    // grouped by model and not sorted by place.
    const std::vector<std::pair<DeviceID, std::string>> expected { { DeviceID::CADENZOR, "2-3" }, { DeviceID::TIKKA_II, "1-1" }, { DeviceID::TIKKA_II, "1-4.2" } };

    for (size_t i = 0; i < units.size(); ++i)
    {
        EXPECT_EQ (units[i].ports.model, expected[i].first);
        // Under Wine the units are still found and told apart by their names; only their places
        // are unknown.
        EXPECT_EQ (text (units[i].place), c.placesKnown ? expected[i].second : "unknown");
    }

    EXPECT_EQ (world.midiPorts().getNumOpenOutputs() + world.midiPorts().getNumOpenInputs(), 0) << "listing opens nothing";
    EXPECT_EQ (world.transcript().countKind (TranscriptEntry::Kind::sysExToDevice), 0) << "and sends nothing";

    struct Choice { const char* place; int unit; juce::uint16 version; };

    // The first choice is unit 1, which is neither the first added nor the first listed. A link
    // that ignored the choice and took the first unit it found would fail at once.
    for (const auto& choice : { Choice { "1-4.2", 1, Wire::versionBlob (2, 5) }, Choice { "2-3", 2, Wire::versionBlob (3, 0) },
                                Choice { "1-1", 0, Wire::versionBlob (2, 7) } })
    {
        SCOPED_TRACE (choice.place);
        // Cleared in each round, so that the check of the units reached sees only the traffic of
        // this choice.
        world.transcript().clear();
        // Setting the place does not report whether a unit is there. The next isDeviceConnected
        // call looks for it and brings numDevicesFound up to date, so the count is read after that
        // call.
        comm.setChosenPlace (UnitPlace::fromString (choice.place));

        if (! c.placesKnown)
        {
            // Nothing is where no place is known: the program then behaves as without places.
            EXPECT_FALSE (comm.isDeviceConnected());
            EXPECT_EQ (comm.numDevicesFound, 0);
            continue;
        }

        ASSERT_TRUE (comm.isDeviceConnected());
        EXPECT_EQ (comm.numDevicesFound, 1) << "the others are not at the chosen place";

        juce::uint16 version = 0;
        auto model = DeviceID::INVALID;
        ASSERT_TRUE (comm.getVersionAndDeviceID (version, model));
        EXPECT_EQ (version, choice.version);
        // For "1-4.2" the set must be exactly { 1 }. A query sent to every unit with a later
        // choice of the right reply would give the right version but fail here.
        EXPECT_EQ (unitsReached (world.transcript()), std::set<int> { choice.unit });
    }

    comm.setChosenPlace (UnitPlace::fromString ("1-2"));
    EXPECT_FALSE (comm.isDeviceConnected()) << "no unit there";

    // An empty place lifts the restriction, so all three units count again. This holds under Wine
    // too, where each chosen place found nothing.
    comm.setChosenPlace ({});
    ASSERT_TRUE (comm.isDeviceConnected());
    EXPECT_EQ (comm.numDevicesFound, 3) << "without a place, as before";
}

// The lambda names each test after its case, which gives a readable name such as "wine" in place
// of an index. The tests made here belong to "Table/SysExLinkByPlace", so the plain TESTs that use
// the same suite name below do not clash with this fixture.
INSTANTIATE_TEST_SUITE_P (Table, SysExLinkByPlace, testing::Values (
    NamingCase { "linux", PortNaming::alsa, true },
    NamingCase { "linuxCommandPortsOnly", PortNaming::commandPortsOnly, true },
    NamingCase { "windowsClassic", PortNaming::windowsClassic, true },
    NamingCase { "windowsMidiServices", PortNaming::windowsMidiServices, true },
    NamingCase { "wine", PortNaming::wine, false }
), [] (const testing::TestParamInfo<NamingCase>& paramInfo) { return std::string (paramInfo.param.name); });

TEST (SysExLinkByPlace, OnLinuxTheReplyInputIsTheCommandOutputsOwnClientsWhateverComesFirst)
{
    // Another device whose ports begin with the model's name, listed before the unit.
    SimWorld world (true, PortNaming::alsa);
    // The foreign name begins with "Tikka II", so a match on the start of the name alone would
    // accept it. It is added in both directions, to tempt the choice of the output as well as that
    // of the input.
    world.addUnrelatedMidiInput ("Tikka IIx Synth MIDI 1");
    world.addUnrelatedMidiOutput ("Tikka IIx Synth MIDI 1");
    world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)));

    Quenrow::MIDISysExComm comm (world.midiPorts());
    // Checks the setup and not the link: the foreign input must really be in the list that the
    // constructor read, or the test would prove nothing.
    ASSERT_EQ (comm.midiInputs[1].name, "Tikka IIx Synth MIDI 1");
    ASSERT_TRUE (comm.isDeviceConnected());
    EXPECT_FALSE (world.midiPorts().getOpenedPortNames().contains ("Tikka IIx Synth MIDI 1")) << "never opened";

    juce::uint16 version = 0;
    auto model = DeviceID::INVALID;
    // Being connected is not enough. If the link listened on the wrong input, the request would go
    // out but its reply would not be heard, and this call would fail.
    ASSERT_TRUE (comm.getVersionAndDeviceID (version, model)) << "the unit's replies are heard";
    EXPECT_EQ (version, Wire::versionBlob (2, 7));
    // The full list of opened ports, in order, so an extra port opened in passing would show up
    // here too.
    EXPECT_EQ (world.midiPorts().getOpenedPortNames(), juce::StringArray ("Tikka II Commands", "Tikka II MIDI 1"));
}

namespace
{
    // Fixed lists and places, as a system whose names pair ports that its devices do not.
    class PlacedPorts : public Quenrow::MidiPorts
    {
    public:
        juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override    { return inputs; }
        juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override   { return outputs; }
        Quenrow::MidiPortNames getPortNames() const override               { return Quenrow::MidiPortNames::ofWinMM(); }
        // Gives back an empty connection and drops the listener, so no change is announced. The
        // test asks for a new listing itself after it alters the places.
        Quenrow::MidiDeviceListConnection addDeviceListListener (std::function<void()>) override { return {}; }
        // Neither open function gives a port, so this class serves for listing and not for a
        // connection.
        std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String&) override { return nullptr; }
        std::unique_ptr<Quenrow::MidiInputPort> openInput (const juce::String&, juce::MidiInputCallback*) override { return nullptr; }

        // There are two ways to have no place: an identifier missing from the map, and one mapped
        // to a text that fromString refuses, such as the empty text.
        std::optional<UnitPlace> getPlaceOf (const juce::String& identifier) override
        {
            const auto found = places.find (identifier);
            return found != places.end() ? UnitPlace::fromString (found->second) : std::nullopt;
        }

        // Public so that a test can change them between two listings while the link keeps using
        // the same object.
        juce::Array<juce::MidiDeviceInfo> inputs, outputs;
        std::map<juce::String, juce::String> places;
    };
}

TEST (SysExLinkByPlace, AnInputTheSystemPlacesOnAnotherDeviceIsDroppedAndOutputsThatDisagreeGiveNoPlace)
{
    PlacedPorts ports;
    using Device = juce::MidiDeviceInfo;
    // Two outputs at 1-1 make up one unit. Of the inputs, "in-own" is at the same place and stays,
    // "in-elsewhere" is at 1-2 and goes, and "in-unknown" is missing from the map and stays, since
    // an unknown place does not contradict the names.
    ports.outputs.addArray ({ Device ("Tikka II Commands", "out-a"), Device ("Tikka II", "out-b") });
    ports.inputs.addArray ({ Device ("Tikka II", "in-elsewhere"), Device ("Tikka II Commands", "in-own"), Device ("Tikka II", "in-unknown") });
    ports.places = { { "out-a", "1-1" }, { "out-b", "1-1" }, { "in-elsewhere", "1-2" }, { "in-own", "1-1" } };

    Quenrow::MIDISysExComm comm (ports);
    auto units = comm.listUnits();
    ASSERT_EQ (units.size(), 1u);
    EXPECT_EQ (text (units[0].place), "1-1");

    juce::StringArray inputs;

    for (const auto& input : units[0].ports.inputs)
        inputs.add (input.identifier);

    EXPECT_EQ (inputs.joinIntoString (","), "in-unknown,in-own") << "the reply jack's first; the one placed elsewhere is gone";

    // A unit whose outputs lead to two places, or whose output has none, has no place.
    for (const auto* secondPlace : { "1-3", "" })
    {
        // "1-3" makes the two outputs disagree and the empty text leaves one without a place. Both
        // cases must give the whole unit no place, even though "out-a" is still at 1-1.
        ports.places["out-b"] = secondPlace;
        units = comm.listUnits();
        ASSERT_EQ (units.size(), 1u);
        EXPECT_EQ (text (units[0].place), "unknown") << secondPlace;
        // "in-elsewhere" is back: with no place for the unit there is nothing to compare its 1-2
        // with.
        EXPECT_EQ (units[0].ports.inputs.size(), 3) << "without a place, the names alone pair them, as before";
    }
}

//==============================================================================
TEST (BootloaderLinkByPlace, ListsEveryBootloaderAtItsPlaceAndTalksOnlyToTheChosenOne)
{
    SimWorld world;
    world.addUnit (inBootloader (UnitSetup::tikkaII (Wire::versionBlob (2, 7))), SimPlace::at (1, { 2 }));
    // This unit runs its firmware, so it takes index 1 in the world but is missing from the USB
    // listing. That is why the second place listed belongs to unit 2.
    world.addUnit (UnitSetup::cadenzor (Wire::versionBlob (2, 7)), SimPlace::at (1, { 3 }));
    world.addUnit (inBootloader (UnitSetup::cadenzor (Wire::versionBlob (2, 6))), SimPlace::at (1, { 4, 1 }));
    // It has the vendor number seen in the Windows texts above but another product number, so the
    // vendor alone must not make it count as a bootloader.
    world.usb().addUnrelatedDevice (0x28E9, 0x0001);

    Quenrow::BootloaderComm link (world.usb());
    std::vector<std::optional<UnitPlace>> places;
    ASSERT_EQ (link.listDevicePlaces (places), Quenrow::BootloaderComm::RESULT_OK);
    ASSERT_EQ (places.size(), 2u);
    EXPECT_EQ (text (places[0]), "1-2");
    EXPECT_EQ (text (places[1]), "1-4.1");
    // Places are read without a handle, so a listing cannot disturb a device or fail because one
    // is in use.
    EXPECT_EQ (world.usb().getCallCount (QuenrowSim::UsbCall::open), 0) << "listing opens nothing";
    EXPECT_EQ (link.getErrorInfoString(), "") << "and leaves the support text alone";

    struct Choice { const char* place; int unit; juce::uint16 model, version; };

    for (const auto& choice : { Choice { "1-4.1", 2, Wire::modelCadenzor, Wire::versionBlob (2, 6) },
                                Choice { "1-2", 0, Wire::modelTikkaII, Wire::versionBlob (2, 7) } })
    {
        SCOPED_TRACE (choice.place);
        world.transcript().clear();
        link.setChosenPlace (UnitPlace::fromString (choice.place));
        // Matters in the second round, where the device at 1-4.1 is still open from the first.
        // Setting another place must close it straight away and not wait for the next connection
        // check.
        EXPECT_EQ (world.usb().getOpenHandleCount(), 0) << "the device open elsewhere is closed at once";

        ASSERT_EQ (link.isDeviceConnected(), Quenrow::BootloaderComm::RESULT_OK);
        EXPECT_EQ (link.getNumDevicesFound(), 1);
        EXPECT_EQ (text (link.getOpenPlace()), choice.place);

        juce::uint16 model = 0, version = 0;
        ASSERT_EQ (link.queryDataWord (Quenrow::BTL_COMMAND_GET_DEVICE_ID, model), Quenrow::BootloaderComm::RESULT_OK);
        ASSERT_EQ (link.queryDataWord (Quenrow::BTL_COMMAND_GET_FW_VERSION, version), Quenrow::BootloaderComm::RESULT_OK);
        EXPECT_EQ (model, choice.model);
        EXPECT_EQ (version, choice.version);
        // The replies above could match by chance if the wrong device had the same data; the
        // transcript shows which unit really got the blocks.
        EXPECT_EQ (unitsReached (world.transcript()), std::set<int> { choice.unit });
    }

    // The unit in its firmware is not on this link, and nothing is where no unit is.
    for (const auto* elsewhere : { "1-3", "1-4" })
    {
        link.setChosenPlace (UnitPlace::fromString (elsewhere));
        EXPECT_EQ (link.isDeviceConnected(), Quenrow::BootloaderComm::RESULT_DISCONNECTED) << elsewhere;
        EXPECT_EQ (link.getNumDevicesFound(), 0);
    }

    link.setChosenPlace ({});
    ASSERT_EQ (link.isDeviceConnected(), Quenrow::BootloaderComm::RESULT_OK);
    EXPECT_EQ (link.getNumDevicesFound(), 2) << "without a place, as before";
    EXPECT_EQ (text (link.getOpenPlace()), "1-2") << "the first in libusb's order";
}

TEST (BootloaderLinkByPlace, ADeviceWhosePlaceTheSystemDoesNotTellIsListedButNeverChosen)
{
    // libusb on Linux without sysfs reports no port numbers: a root hub has none either.
    SimWorld world (false);
    // A place with a bus but no ports cannot become a UnitPlace, as fromNumbers refuses an empty
    // list.
    world.addUnit (inBootloader (UnitSetup::tikkaII (Wire::versionBlob (2, 7))), SimPlace::at (1, {}));
    Quenrow::BootloaderComm link (world.usb());

    std::vector<std::optional<UnitPlace>> places;
    ASSERT_EQ (link.listDevicePlaces (places), Quenrow::BootloaderComm::RESULT_OK);
    // The device keeps its entry in the list, with an empty optional, so the number of entries is
    // still the number of devices.
    ASSERT_EQ (places.size(), 1u);
    EXPECT_FALSE (places[0].has_value());

    // An unknown place equals no chosen one. The only device present is not taken as a fallback,
    // as it might be the wrong unit.
    link.setChosenPlace (UnitPlace::fromString ("1-1"));
    EXPECT_EQ (link.isDeviceConnected(), Quenrow::BootloaderComm::RESULT_DISCONNECTED);

    link.setChosenPlace ({});
    EXPECT_EQ (link.isDeviceConnected(), Quenrow::BootloaderComm::RESULT_OK);
    // The link is open here, so an empty open place does not mean that nothing is connected.
    EXPECT_FALSE (link.getOpenPlace().has_value());
}

//==============================================================================
TEST (SimulatedPlaces, ARestartKeepsTheUnitsPlaceAndAMovedCableChangesIt)
{
    // Both links look at the same world, so one unit can be followed as it leaves one link and
    // appears on the other.
    SimWorld world;
    auto& unit = world.addUnit (UnitSetup::tikkaII (Wire::versionBlob (2, 7)), SimPlace::at (1, { 2 }));
    Quenrow::MIDISysExComm comm (world.midiPorts());
    Quenrow::BootloaderComm link (world.usb());

    auto placeOnMidi = [&]
    {
        // A restarted unit may take simulated time to show its ports again, so this runs the world
        // until one is listed or the limit is reached. The listing is then taken afresh, and no
        // unit or more than one gives "none".
        world.runUntil ([&] { return ! comm.listUnits().empty(); }, 2000);
        const auto units = comm.listUnits();
        return units.size() == 1 ? text (units[0].place) : std::string ("none");
    };

    auto placeOnUsb = [&]
    {
        // A new vector for each call, so that an earlier listing cannot pass for the present one.
        std::vector<std::optional<UnitPlace>> places;
        link.listDevicePlaces (places);
        return places.size() == 1 ? text (places[0]) : std::string ("none");
    };

    EXPECT_EQ (placeOnMidi(), "1-2");

    unit.receiveSysEx ({ Wire::sysExStart, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, Wire::sysExEnd });
    // Which link to ask depends on the state: the USB listing shows only units in their
    // bootloader. An ASSERT makes a failed switch show here and not as a wrong place.
    ASSERT_EQ (unit.getState(), UnitState::bootloader);
    EXPECT_EQ (placeOnUsb(), "1-2") << "the same port in its bootloader";

    // Moved while it restarts: it comes back at the new port.
    world.moveUnitWhenItRestarts (0, SimPlace::at (3, { 1, 1 }));
    // The move above is only noted until this restart, which carries it out. The unit comes back
    // in its firmware, so its new place is looked up over MIDI.
    unit.powerCycle();
    ASSERT_EQ (unit.getState(), UnitState::firmware);
    EXPECT_EQ (placeOnMidi(), "3-1.1");

    // Moved while it runs: it comes back there as after being plugged in.
    unit.setVersionRecord (Wire::erasedVersion);
    // With its version record erased, the unit comes up in its bootloader after the move and not
    // in its firmware. The state checked next therefore also shows that moving a running unit
    // restarts it.
    world.moveUnit (0, SimPlace::at (1, { 7 }));
    ASSERT_EQ (unit.getState(), UnitState::bootloader);
    EXPECT_EQ (placeOnUsb(), "1-7");
    // The world's own record must agree with what the link reports.
    EXPECT_EQ (world.getPlace (0).toString(), "1-7");
}
