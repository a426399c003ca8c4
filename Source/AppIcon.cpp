#include "AppIcon.h"

namespace AppIconData
{
    // Generated from the icon's PNG at build time (cmake/EmbedFile.cmake).
    std::pair<const unsigned char*, std::size_t> getBytes();
}

juce::Image loadAppIcon()
{
    const auto [data, size] = AppIconData::getBytes();
    return juce::ImageFileFormat::loadFrom (data, size);
}
