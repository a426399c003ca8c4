#include "MidiPortNames.h"
#include <algorithm>

namespace Quenrow
{

namespace
{
    using Reading = MidiPortNames::Reading;
    using Role = Reading::Role;

    constexpr DeviceID models[] = { DeviceID::CADENZOR, DeviceID::TIKKA_II };

    juce::uint32 bit (MidiPortNaming naming) noexcept   { return 1u << (int) naming; }

    // A unit, jack or repeat number as the systems write it: decimal, no leading zero.
    std::optional<int> numberIn (const juce::String& text, int smallest)
    {
        if (text.isEmpty() || text.length() > 4 || ! text.containsOnly ("0123456789") || text[0] == '0')
            return {};

        const auto number = text.getIntValue();
        return number >= smallest ? std::optional<int> (number) : std::nullopt;
    }

    juce::String unitKey (DeviceID model, int unit, int repeat)
    {
        return juce::String (getDeviceCode (model)) + "/" + juce::String (unit) + "/" + juce::String (repeat);
    }

    // Linux: only the start matters, so the kernel may add to the names.
    std::optional<Reading> readALSA (const juce::String& name, bool isInput)
    {
        for (auto model : models)
        {
            const auto modelName = getDeviceName (model);

            if (isInput ? name.startsWithIgnoreCase (modelName) : name.startsWithIgnoreCase (modelName + " Commands"))
                return Reading { model, {}, isInput ? 0 : MidiPortNames::commandJack, isInput ? Role::other : Role::commands };
        }

        return {};
    }

    // "Tikka II" and "MIDIOUT2 (Tikka II)"; a second unit "2- Tikka II", "MIDIOUT2 (2- Tikka II)".
    // The jack names are not shown, so the names cannot tell which output carries commands.
    std::optional<Reading> readWindowsClassic (const juce::String& name, bool isInput, int repeat)
    {
        auto product = name;
        int jack = 1;
        const juce::String portWord (isInput ? "MIDIIN" : "MIDIOUT");

        if (name.startsWithIgnoreCase (portWord) && name.endsWithChar (')'))
        {
            const auto rest = name.substring (portWord.length());
            const auto number = numberIn (rest.upToFirstOccurrenceOf (" (", false, false), 2);

            if (! number || ! rest.contains (" ("))
                return {};

            jack = *number;
            product = rest.fromFirstOccurrenceOf (" (", false, false).dropLastCharacters (1);
        }

        int unit = 1;

        if (const auto number = numberIn (product.upToFirstOccurrenceOf ("- ", false, false), 2); number && product.contains ("- "))
        {
            unit = *number;
            product = product.fromFirstOccurrenceOf ("- ", false, false);
        }

        for (auto model : models)
            if (product.equalsIgnoreCase (getDeviceName (model)))
                return Reading { model, unitKey (model, unit, repeat), jack, Role::untold };

        return {};
    }

    // Product name, then " (2)" from the second unit on, then the jack's name if it has one.
    std::optional<Reading> readWindowsMidiServices (const juce::String& name, int repeat)
    {
        for (auto model : models)
        {
            const auto modelName = getDeviceName (model);

            if (! name.startsWithIgnoreCase (modelName))
                continue;

            auto rest = name.substring (modelName.length());
            int unit = 1;

            if (rest.startsWith (" (") && rest.containsChar (')'))
            {
                const auto number = numberIn (rest.substring (2).upToFirstOccurrenceOf (")", false, false), 2);

                if (! number)
                    continue;

                unit = *number;
                rest = rest.fromFirstOccurrenceOf (")", false, false);
            }

            // The unit's only unnamed jack is its first.
            if (rest.isEmpty())
                return Reading { model, unitKey (model, unit, repeat), MidiPortNames::replyJack, Role::other };

            if (rest.equalsIgnoreCase (" Commands"))
                return Reading { model, unitKey (model, unit, repeat), MidiPortNames::commandJack, Role::commands };
        }

        return {};
    }

    // winealsa: "<client> - <port>" when that fits the 31 characters of a WinMM name, else the
    // port name cut to 31. The ALSA client of a USB-MIDI unit is named as its product, and its
    // ports "<product> Commands" and "<product> MIDI <n>". Two units get the same names.
    std::optional<Reading> readWine (const juce::String& name, int repeat)
    {
        constexpr int longestName = 31;

        for (auto model : models)
        {
            const auto client = getDeviceName (model);
            const auto prefix = client + " - ";
            const bool hasClient = name.startsWithIgnoreCase (prefix);
            const auto port = hasClient ? name.substring (prefix.length()) : name;

            if (! port.startsWithIgnoreCase (client + " "))
                continue;

            // The port name alone only where the client's would not have fitted.
            if (hasClient != (client.length() + port.length() + 3 <= longestName))
                continue;

            const auto jackName = port.substring (client.length() + 1);

            if (jackName.equalsIgnoreCase ("Commands"))
                return Reading { model, unitKey (model, 1, repeat), MidiPortNames::commandJack, Role::commands };

            if (jackName.startsWithIgnoreCase ("MIDI "))
                if (const auto jack = numberIn (jackName.substring (5), 1))
                    return Reading { model, unitKey (model, 1, repeat), *jack, Role::other };
        }

        return {};
    }
}

//==============================================================================
MidiPortNames::MidiPortNames (std::initializer_list<MidiPortNaming> namingsToAccept)
{
    for (auto naming : namingsToAccept)
        namings |= bit (naming);
}

MidiPortNames MidiPortNames::ofALSA()    { return { MidiPortNaming::alsa }; }

MidiPortNames MidiPortNames::ofWinMM()
{
    return { MidiPortNaming::windowsClassic, MidiPortNaming::windowsMidiServices, MidiPortNaming::wine };
}

std::optional<int> MidiPortNames::alsaClientOf (const juce::String& identifier)
{
    const auto client = identifier.upToFirstOccurrenceOf ("-", false, false);
    const auto port = identifier.fromFirstOccurrenceOf ("-", false, false);

    // Clients 0..191 and ports 0..255 (the kernel's SNDRV_SEQ_MAX_CLIENTS, port numbers of a byte).
    auto isNumber = [] (const juce::String& text)
    {
        return text.isNotEmpty() && text.length() <= 3 && text.containsOnly ("0123456789") && (text == "0" || text[0] != '0');
    };

    if (! identifier.containsChar ('-') || ! isNumber (client) || ! isNumber (port) || port.getIntValue() > 255)
        return {};

    return client.getIntValue();
}

bool MidiPortNames::accepts (MidiPortNaming naming) const noexcept
{
    return (namings & bit (naming)) != 0;
}

std::optional<Reading> MidiPortNames::read (const juce::String& name, bool isInput) const
{
    if (accepts (MidiPortNaming::alsa))
        if (auto reading = readALSA (name, isInput))
            return reading;

    // JUCE's WinMM listing appends "-2", "-3" to a repeated name: the base name is read first.
    struct Candidate { juce::String name; int repeat; };
    std::vector<Candidate> candidates;

    if (const auto repeat = numberIn (name.fromLastOccurrenceOf ("-", false, false), 2); repeat && name.containsChar ('-'))
        candidates.push_back ({ name.upToLastOccurrenceOf ("-", false, false), *repeat });

    candidates.push_back ({ name, 1 });

    for (const auto& candidate : candidates)
    {
        std::optional<Reading> best;

        // Where two namings read a name, they agree on the unit; the more telling role is kept.
        auto consider = [&best] (std::optional<Reading> reading)
        {
            if (reading && (! best || reading->role > best->role))
                best = std::move (reading);
        };

        if (accepts (MidiPortNaming::wine))                  consider (readWine (candidate.name, candidate.repeat));
        if (accepts (MidiPortNaming::windowsMidiServices))   consider (readWindowsMidiServices (candidate.name, candidate.repeat));
        if (accepts (MidiPortNaming::windowsClassic))        consider (readWindowsClassic (candidate.name, isInput, candidate.repeat));

        if (best)
            return best;
    }

    return {};
}

std::vector<MidiUnitPorts> MidiPortNames::findUnits (const juce::Array<juce::MidiDeviceInfo>& outputs,
                                                     const juce::Array<juce::MidiDeviceInfo>& inputs) const
{
    struct Port
    {
        juce::MidiDeviceInfo device;
        int jack;
    };

    struct Unit
    {
        DeviceID model;
        juce::String key;   // empty: a port whose unit nothing tells, a unit of its own without inputs
        std::vector<Port> commandOutputs, untoldOutputs, inputs;
    };

    std::vector<Unit> units;

    // An ALSA name does not say which unit a port is of; its identifier does (the client).
    auto readPort = [this] (const juce::MidiDeviceInfo& port, bool isInput)
    {
        auto reading = read (port.name, isInput);

        if (reading && reading->unit.isEmpty())
            if (const auto client = alsaClientOf (port.identifier))
                reading->unit = "alsa/" + juce::String (*client);

        return reading;
    };

    for (const auto& output : outputs)
    {
        const auto reading = readPort (output, false);

        if (! reading || reading->role == Reading::Role::other)
            continue;

        auto unit = std::find_if (units.begin(), units.end(), [&] (const Unit& u)
        {
            return u.key.isNotEmpty() && u.key == reading->unit && u.model == reading->model;
        });

        if (reading->unit.isEmpty() || unit == units.end())
            unit = units.insert (units.end(), Unit { reading->model, reading->unit, {}, {}, {} });

        (reading->role == Reading::Role::commands ? unit->commandOutputs : unit->untoldOutputs).push_back ({ output, reading->jack });
    }

    // An input whose unit its name and identifier cannot tell is nobody's.
    for (const auto& input : inputs)
        if (const auto reading = readPort (input, true); reading && reading->unit.isNotEmpty())
            for (auto& unit : units)
                if (unit.model == reading->model && unit.key == reading->unit)
                    unit.inputs.push_back ({ input, reading->jack });

    auto putFirst = [] (std::vector<Port>& ports, int jack)
    {
        std::stable_partition (ports.begin(), ports.end(), [jack] (const Port& p) { return p.jack == jack; });
    };

    // Each model's units keep their list order.
    std::stable_partition (units.begin(), units.end(), [] (const Unit& u) { return u.model == models[0]; });

    std::vector<MidiUnitPorts> result;

    for (auto& unit : units)
    {
        putFirst (unit.untoldOutputs, commandJack);
        putFirst (unit.inputs, replyJack);

        MidiUnitPorts ports;
        ports.model = unit.model;

        for (auto& p : unit.commandOutputs)   ports.commandOutputs.add (p.device);
        for (auto& p : unit.untoldOutputs)    ports.untoldOutputs.add (p.device);
        for (auto& p : unit.inputs)           ports.inputs.add (p.device);

        result.push_back (std::move (ports));
    }

    return result;
}

} // namespace Quenrow
