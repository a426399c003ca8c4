/*
 * Turns a sound card's index into a USB place by resolving the card's device link, then climbing
 * from its target until a directory name reads as a place. That directory's own attributes must
 * confirm the name. An unreadable link, a target outside the root or a mismatch gives an empty
 * result.
 */
#include "UsbSysfs_linux.h"
#include <climits>
#include <cstdlib>
#include <memory>

namespace Quenrow
{

namespace
{
    // The kernel's largest card index is 255 (SNDRV_CARDS is at most 256).
    constexpr int largestCard = 255;

    // From an interface up to its device is one level; hubs sit above it. More never leads to a USB device.
    constexpr int levelsToClimb = 4;

    juce::String resolved (const juce::File& link)
    {
        // With a null buffer, realpath allocates the result with malloc, so it has to go back
        // through free.
        std::unique_ptr<char, decltype (&std::free)> path (::realpath (link.getFullPathName().toRawUTF8(), nullptr), &std::free);
        return path != nullptr ? juce::String::fromUTF8 (path.get()) : juce::String();
    }

    // A sysfs attribute: one short line.
    juce::String attribute (const juce::File& directory, const char* name)
    {
        juce::FileInputStream in (directory.getChildFile (name));

        if (! in.openedOk())
            return {};

        char text[32] = {};
        const auto numRead = in.read (text, (int) sizeof (text) - 1);
        return numRead > 0 ? juce::String::fromUTF8 (text, numRead).trim() : juce::String();
    }

    juce::String devpathOf (const UnitPlace& place)
    {
        return place.toString().fromFirstOccurrenceOf ("-", false, false);
    }
}

UsbSysfs::UsbSysfs (juce::File sysfsRoot)
    : root (std::move (sysfsRoot))
{
}

std::optional<UnitPlace> UsbSysfs::placeOfSoundCard (int card) const
{
    if (card < 0 || card > largestCard)
        return {};

    const auto rootPath = resolved (root);
    const auto target = resolved (root.getChildFile ("class/sound/card" + juce::String (card) + "/device"));

    // The added slash keeps a sibling such as "/sys2" from passing as inside "/sys".
    if (rootPath.isEmpty() || target.isEmpty() || ! target.startsWith (rootPath + "/"))
        return {};

    auto directory = juce::File (target);

    for (int level = 0; level <= levelsToClimb && directory.getFullPathName().length() > rootPath.length(); ++level)
    {
        if (const auto place = UnitPlace::fromString (directory.getFileName()))
        {
            if (attribute (directory, "busnum") == juce::String (place->getBus()) && attribute (directory, "devpath") == devpathOf (*place))
                return place;

            // Climbing on from a mismatch could reach a hub and report the hub's place as the
            // unit's.
            return {};
        }

        directory = directory.getParentDirectory();
    }

    return {};
}

} // namespace Quenrow
