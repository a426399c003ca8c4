#include "WindowsUsbLocation.h"

namespace Quenrow
{

namespace
{
    // A port number as Windows writes it: decimal, leading zeros allowed ("0002"), 1..255.
    std::optional<int> portNumberIn (const juce::String& digits)
    {
        if (digits.isEmpty() || digits.length() > 8 || ! digits.containsOnly ("0123456789"))
            return {};

        const auto number = digits.getIntValue();
        return number >= 1 && number <= 255 ? std::optional<int> (number) : std::nullopt;
    }

    // The longest device-interface path WinMM hands JUCE is 512 wide characters.
    constexpr int longestInterfacePath = 512;
}

juce::String WindowsUsbLocation::interfacePathOf (const juce::String& juceIdentifier)
{
    if (! juceIdentifier.startsWith ("\\\\?\\") || juceIdentifier.length() > longestInterfacePath + 8)
        return {};

    // JUCE numbers a repeated identifier after the path's last brace ("}\global-2"); the
    // interface class GUID between the braces has dashes of its own.
    const auto lastBrace = juceIdentifier.lastIndexOfChar ('}');
    const auto lastDash = juceIdentifier.lastIndexOfChar ('-');

    if (lastBrace >= 0 && lastDash > lastBrace)
    {
        const auto number = juceIdentifier.substring (lastDash + 1);

        if (number.isNotEmpty() && number.length() <= 4 && number.containsOnly ("0123456789") && number[0] != '0')
            return juceIdentifier.substring (0, lastDash);
    }

    return juceIdentifier;
}

std::optional<int> WindowsUsbLocation::portFromLocationInformation (const juce::String& text)
{
    if (! text.startsWith ("Port_#"))
        return {};

    return portNumberIn (text.substring (6).upToFirstOccurrenceOf (".", false, false));
}

std::optional<int> WindowsUsbLocation::portFromLocationPath (const juce::String& text)
{
    const auto start = text.lastIndexOf ("#USB(");

    if (start < 0)
        return {};

    const auto rest = text.substring (start + 5);

    if (! rest.containsChar (')'))
        return {};

    return portNumberIn (rest.upToFirstOccurrenceOf (")", false, false));
}

bool WindowsUsbLocation::isUsbNode (const juce::String& instanceId)
{
    return instanceId.startsWithIgnoreCase ("USB\\");
}

bool WindowsUsbLocation::isUsbRootHub (const juce::String& instanceId)
{
    return instanceId.startsWithIgnoreCase ("USB\\ROOT_HUB");
}

bool WindowsUsbLocation::isUsbDevice (const juce::String& instanceId)
{
    // The hardware part of the ID, up to the instance part: "VID_28E9&PID_0010" or "VID_28E9&PID_0010&MI_01".
    const auto hardware = instanceId.fromFirstOccurrenceOf ("\\", false, false).upToFirstOccurrenceOf ("\\", false, false);
    return isUsbNode (instanceId) && ! isUsbRootHub (instanceId) && ! hardware.containsIgnoreCase ("&MI_");
}

} // namespace Quenrow
