#include "AppIcon.h"

namespace AppIconData
{
    extern const unsigned char data[];
    extern const std::size_t size;
}

juce::Image loadAppIcon()
{
    return juce::ImageFileFormat::loadFrom (AppIconData::data, AppIconData::size);
}
