#include "SimPortNames.h"

namespace QuenrowSim
{

const char* toString (PortNaming naming)
{
    switch (naming)
    {
        case PortNaming::commandPortsOnly:      return "command ports only";
        case PortNaming::alsa:                  return "Linux";
        case PortNaming::windowsClassic:        return "Windows classic";
        case PortNaming::windowsMidiServices:   return "Windows MIDI Services";
        case PortNaming::wine:                  return "Wine";
    }

    return "?";
}

juce::String SimPortNames::nameFor (PortNaming naming, const juce::String& product, int cable,
                                    const juce::String& jackName, bool isInput, int instance)
{
    // Linux 6.1's snd-usb-audio: "<card short name> <jack string>", or "<short name> MIDI <n>" for an unnamed jack.
    const auto alsaName = jackName.isNotEmpty() ? product + " " + jackName : product + " MIDI " + juce::String (cable + 1);

    switch (naming)
    {
        case PortNaming::commandPortsOnly:
            return jackName.isNotEmpty() && ! isInput ? product + " " + jackName : product;

        case PortNaming::alsa:
            return alsaName;

        case PortNaming::windowsClassic:
        {
            // usbaudio: the first port by the device's name, the others "MIDIIN<n>"/"MIDIOUT<n>"
            // around it; a second device of the same name is "2- <name>". Jack names are not used.
            const auto device = instance > 1 ? juce::String (instance) + "- " + product : product;
            const auto name = cable == 0 ? device
                                         : juce::String (isInput ? "MIDIIN" : "MIDIOUT") + juce::String (cable + 1) + " (" + device + ")";
            return name.substring (0, longestWinMMName);
        }

        case PortNaming::windowsMidiServices:
        {
            // The product, " (<n>)" from the second device on, then the jack's name if it has one.
            const auto device = instance > 1 ? product + " (" + juce::String (instance) + ")" : product;
            return (jackName.isNotEmpty() ? device + " " + jackName : device).substring (0, longestWinMMName);
        }

        case PortNaming::wine:
        {
            // winealsa.drv: "<client> - <port>" when it fits szPname, else the port name cut to fit.
            // The kernel names the unit's sequencer client after the card, that is the product.
            const auto& client = product;

            if (client.getNumBytesAsUTF8() + alsaName.getNumBytesAsUTF8() + 3 < (size_t) longestWinMMName + 1)
                return client + " - " + alsaName;

            return alsaName.substring (0, longestWinMMName);
        }
    }

    return {};
}

bool SimPortNames::listsThroughWinMM (PortNaming naming) noexcept
{
    return naming == PortNaming::windowsClassic || naming == PortNaming::windowsMidiServices || naming == PortNaming::wine;
}

void SimPortNames::numberRepeats (juce::StringArray& names)
{
    for (int i = 0; i < names.size() - 1; ++i)
    {
        const auto original = names[i];
        int number = 1;

        for (int later = i + 1; later < names.size(); ++later)
            if (names[later] == original)
                names.set (later, names[later] + "-" + juce::String (++number));
    }
}

} // namespace QuenrowSim
