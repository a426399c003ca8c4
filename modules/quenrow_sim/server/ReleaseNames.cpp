/*
 * Translates between model codes, packed version blobs and the texts the server publishes them
 * under. A blob holds its tag in the top two bits, the major number in the next seven and the
 * minor in the lowest seven. File paths are built from the same formatted text, so a path and its
 * version text agree.
 */
#include "ReleaseNames.h"
#include "../SimWire.h"

namespace QuenrowSim
{

namespace
{
    constexpr int tagBeta = 1;
    constexpr int tagAlpha = 2;

    bool parseNumber (const juce::String& digits, int& value)
    {
        // Three digits at most keep the conversion far from overflow; 128 to 999 pass here and
        // fail the range test below.
        if (digits.isEmpty() || digits.length() > 3 || ! digits.containsOnly ("0123456789"))
            return false;

        if (digits.length() > 1 && digits[0] == '0')
            return false;

        value = digits.getIntValue();
        return value <= 127;
    }
}

juce::String ReleaseNames::modelWord (int modelCode)
{
    if (modelCode == Wire::modelCadenzor)  return "cadenzor";
    if (modelCode == Wire::modelTikkaII)   return "tikka2";
    return "invalid";
}

int ReleaseNames::modelCodeFromWord (const juce::String& word)
{
    if (word == "cadenzor")  return Wire::modelCadenzor;
    if (word == "tikka2")    return Wire::modelTikkaII;
    return 0;
}

juce::String ReleaseNames::versionText (juce::uint16 blob)
{
    const auto tag = blob >> 14;
    juce::String text;
    // A blob of 0x4180 gives tag 1, major 3 and minor 0, hence "3.0-beta".
    text << ((blob >> 7) & 0x7F) << "." << (blob & 0x7F);

    if (tag == tagBeta)   text << "-beta";
    if (tag == tagAlpha)  text << "-alpha";

    return text;
}

bool ReleaseNames::parseVersion (const juce::String& text, juce::uint16& blob)
{
    auto numbers = text;
    int tag = 0;

    if (text.endsWith ("-beta"))
    {
        tag = tagBeta;
        numbers = text.dropLastCharacters (5);
    }
    else if (text.endsWith ("-alpha"))
    {
        tag = tagAlpha;
        numbers = text.dropLastCharacters (6);
    }

    juce::StringArray parts;
    parts.addTokens (numbers, ".", "");
    int major = 0, minor = 0;

    // "1.2.3" splits into three parts and "3." into a number and an empty part; both are refused
    // with blob left untouched.
    if (parts.size() != 2 || ! parseNumber (parts[0], major) || ! parseNumber (parts[1], minor))
        return false;

    blob = Wire::versionBlob (major, minor, tag);
    return true;
}

juce::String ReleaseNames::filePath (int modelCode, juce::uint16 versionBlob)
{
    const auto tag = versionBlob >> 14;
    const juce::String folder = tag == tagBeta ? "beta/" : (tag == tagAlpha ? "alpha/" : "");
    return folder + "firmware-" + modelWord (modelCode) + "-" + versionText (versionBlob) + ".fw";
}

} // namespace QuenrowSim
