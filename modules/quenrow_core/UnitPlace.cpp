#include "UnitPlace.h"

namespace Quenrow
{

namespace
{
    // Longest valid text: "255-255.255.255.255.255.255.255".
    constexpr int longestText = 3 + 1 + UnitPlace::maxDepth * 4 - 1;

    std::optional<int> numberIn (const juce::String& text)
    {
        if (text.isEmpty() || text.length() > 3 || ! text.containsOnly ("0123456789") || text[0] == '0')
            return {};

        return text.getIntValue();
    }

    bool inRange (int number) noexcept   { return number >= 1 && number <= 255; }
}

std::optional<UnitPlace> UnitPlace::fromNumbers (int bus, const std::vector<int>& ports)
{
    if (! inRange (bus) || ports.empty() || (int) ports.size() > maxDepth)
        return {};

    for (auto port : ports)
        if (! inRange (port))
            return {};

    return UnitPlace (bus, ports);
}

std::optional<UnitPlace> UnitPlace::fromString (const juce::String& text)
{
    if (text.length() > longestText || ! text.containsChar ('-'))
        return {};

    const auto bus = numberIn (text.upToFirstOccurrenceOf ("-", false, false));

    if (! bus)
        return {};

    std::vector<int> ports;
    auto rest = text.fromFirstOccurrenceOf ("-", false, false);

    // Every piece must be a number: "1-2.", "1-.2" and "1-2-3" are no places.
    for (;;)
    {
        const auto port = numberIn (rest.upToFirstOccurrenceOf (".", false, false));

        if (! port)
            return {};

        ports.push_back (*port);

        if (! rest.containsChar ('.'))
            break;

        rest = rest.fromFirstOccurrenceOf (".", false, false);
    }

    return fromNumbers (*bus, ports);
}

juce::String UnitPlace::toString() const
{
    juce::StringArray numbers;

    for (auto port : ports)
        numbers.add (juce::String (port));

    return juce::String (bus) + "-" + numbers.joinIntoString (".");
}

bool UnitPlace::operator< (const UnitPlace& other) const noexcept
{
    if (bus != other.bus)
        return bus < other.bus;

    return ports < other.ports;
}

juce::String describePlace (const std::optional<UnitPlace>& place)
{
    return place ? place->toString() : juce::String ("unknown");
}

} // namespace Quenrow
