/*
 * Pins the value types that name a firmware version and a device model. A version is a 16-bit blob
 * kept in step with its canonical text and two pre-release flags, and the tests enter through
 * text, blob and comparison. The minor number fills bits 0 to 6, the major number bits 7 to 13 and
 * a tag the top two, so 1.2-beta is 1 * 128 + 2 + 0x4000 = 0x4082. The strict initialisers keep
 * the old value when they refuse input, while the static text conversion is lenient. The model
 * tests check how codes, names and server words map.
 */
#include <gtest/gtest.h>
#include <quenrow_core/quenrow_core.h>

using Quenrow::DeviceID;
using Quenrow::FirmwareVersion;

namespace
{
    FirmwareVersion versionFromBlob (juce::uint16 blob)
    {
        FirmwareVersion v;
        v.initFromBlob (blob);
        return v;
    }

    // Both flags must be false here although 0xFFFF has both tag bits set, so the flags cannot
    // simply be read off bits 14 and 15.
    void expectInvalid (const FirmwareVersion& v)
    {
        EXPECT_EQ (v.versionBlob, 0xFFFF);
        EXPECT_EQ (v.versionString, "Invalid firmware");
        EXPECT_FALSE (v.isBeta);
        EXPECT_FALSE (v.isAlpha);
    }
}

TEST (FirmwareVersion, DefaultAndEmptyTextAreTheInvalidVersion)
{
    expectInvalid (FirmwareVersion());
    expectInvalid (FirmwareVersion (juce::String()));
    // A number after the tag is not canonical, so the constructor ends with the same value as the
    // default one.
    expectInvalid (FirmwareVersion ("1.2-beta3"));
}

TEST (FirmwareVersion, InitFromStrAcceptsOnlyCanonicalTexts)
{
    struct Case { const char* text; juce::uint16 blob; const char* stored; bool beta; bool alpha; };
    // The stored text is trimmed and lower-cased, not the input as given. Each number has seven
    // bits, so the largest release is 127 * 128 + 127 = 0x3FFF, and alpha adds 0x8000 to give
    // 0xBFFF.
    const Case accepted[] = {
        { "0.0",            0x0000, "0.0",        false, false },
        { "127.127",        0x3FFF, "127.127",    false, false },
        { "1.2",            0x0082, "1.2",        false, false },
        { "3.1",            0x0181, "3.1",        false, false },
        { "4.0",            0x0200, "4.0",        false, false },
        { "1.2-beta",       0x4082, "1.2-beta",   true,  false },
        { "1.2-alpha",      0x8082, "1.2-alpha",  false, true  },
        { "  1.2-BETA \t",  0x4082, "1.2-beta",   true,  false },
        { "127.127-alpha",  0xBFFF, "127.127-alpha", false, true },
    };

    for (const auto& c : accepted)
    {
        SCOPED_TRACE (c.text);
        FirmwareVersion v;
        EXPECT_TRUE (v.initFromStr (c.text));
        EXPECT_EQ (v.versionBlob, c.blob);
        EXPECT_EQ (v.versionString, c.stored);
        EXPECT_EQ (v.isBeta, c.beta);
        EXPECT_EQ (v.isAlpha, c.alpha);
    }
}

TEST (FirmwareVersion, RejectedTextLeavesTheValueUnchanged)
{
    // 128 would need an eighth bit. 4294967297 is 2^32 + 1 and would pass as 1 if it were cut to
    // 32 bits, in either position.
    const char* rejected[] = { "1", "1.02", "01.2", "+1.2", "1.2.3", "1.2-rc1", "1.2-beta1", "1.2beta",
                               "128.0", "1.128", "V1.2", "Invalid firmware", "", "-1.2", " . ",
                               "4294967297.1", "99999999999999999999.1", "1.4294967297" };

    for (auto* text : rejected)
    {
        SCOPED_TRACE (text);
        FirmwareVersion v;
        // Starting from a beta makes a cleared flag show as well as a changed number: 2 * 128 + 5
        // + 0x4000 = 0x4105.
        ASSERT_TRUE (v.initFromStr ("2.5-beta"));
        EXPECT_FALSE (v.initFromStr (text));
        EXPECT_EQ (v.versionBlob, 0x4105);
        EXPECT_EQ (v.versionString, "2.5-beta");
        EXPECT_TRUE (v.isBeta);
        EXPECT_FALSE (v.isAlpha);
    }
}

TEST (FirmwareVersion, LenientConversionOfTextToBlob)
{
    struct Case { const char* text; juce::uint16 blob; };
    // "V1.2" has no leading digits in its major part, which counts as 0 and leaves only the minor
    // 2. Text after the minor number is ignored unless it is a known tag, and beta wins when both
    // tags appear. A missing dot or a number outside 0 to 127 gives 0xFFFF.
    const Case cases[] = {
        { "V1.2",             0x0002 },
        { "1.2beta",          0x0082 },
        { "1.2.3",            0x0082 },
        { "1.2-beta-alpha",   0x4082 },
        { "1.2-alpha",        0x8082 },
        { "1.2-rc",           0x0082 },
        { "-1.2",             0xFFFF },
        { "12",               0xFFFF },
        { " +3.4",            0x0184 },
        { "128.0",            0xFFFF },
        // A huge leading number must not wrap around into range.
        { "4294967297.1",     0xFFFF },
        { "99999999999999999999.1", 0xFFFF },
        { "1.18446744073709551617", 0xFFFF },
        { "-4294967295.1",    0xFFFF },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (FirmwareVersion::versionStringToBlob (c.text), c.blob);
    }
}

TEST (FirmwareVersion, BlobToCanonicalText)
{
    struct Case { juce::uint16 blob; const char* text; };
    // Tag 3 has no suffix, so 0xC082 reads like 0x0082. 0xFFFF has to be recognised before its
    // fields are split, or it would read as 127.127.
    const Case cases[] = {
        { 0x0000, "0.0" }, { 0x3FFF, "127.127" }, { 0x0082, "1.2" }, { 0x4082, "1.2-beta" },
        { 0x8082, "1.2-alpha" }, { 0xC082, "1.2" }, { 0xFFFF, "Invalid firmware" }, { 0x0107, "2.7" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FirmwareVersion::versionBlobToString (c.blob), c.text) << std::hex << c.blob;
}

TEST (FirmwareVersion, InitFromBlobAcceptsTagsZeroToTwoAndTheInvalidBlob)
{
    auto v = versionFromBlob (0x4185);
    EXPECT_EQ (v.versionString, "3.5-beta");
    EXPECT_TRUE (v.isBeta);

    // 0xC082 becomes "1.2", which converts back to 0x0082, so the blob is refused and 3.5-beta
    // stays.
    v.initFromBlob (0xC082);   // tag 3 does not survive the round trip
    EXPECT_EQ (v.versionBlob, 0x4185);
    EXPECT_EQ (v.versionString, "3.5-beta");

    v.initFromBlob (0xFFFF);
    expectInvalid (v);
}

TEST (FirmwareVersion, OrderingIsMajorThenMinorThenReleaseBetaAlpha)
{
    struct Case { const char* newer; const char* older; };
    // Comparing raw blobs would fail here: 1.2-alpha is 0x8082 and 1.3-alpha 0x8083, both above
    // the 0x0180 of 3.0. The numbers must be compared first, and then a smaller tag counts as
    // newer.
    const Case cases[] = {
        { "1.10", "1.9" }, { "2.0", "1.127" }, { "1.3-alpha", "1.2" }, { "1.2", "1.2-beta" },
        { "1.2-beta", "1.2-alpha" }, { "1.2", "1.2-alpha" }, { "3.0", "3.0-beta" }, { "3.0-beta", "2.7" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.newer) + " > " + c.older);
        const FirmwareVersion newer (c.newer), older (c.older);
        EXPECT_TRUE (newer > older);
        EXPECT_FALSE (older > newer);
        EXPECT_FALSE (newer > newer);
    }
}

TEST (FirmwareVersion, InvalidBlobOrdersAsItsBitFields)
{
    // 0xFFFF reads as 127.127 with tag 3: above every lower major, below the 127.127 release.
    const FirmwareVersion invalid;
    EXPECT_TRUE (invalid > FirmwareVersion ("4.0"));
    EXPECT_TRUE (FirmwareVersion ("127.127") > invalid);
    EXPECT_FALSE (invalid > invalid);
}

TEST (DeviceID, OnlyExactCodesNameTheModels)
{
    EXPECT_EQ (Quenrow::deviceIDFromCode (1), DeviceID::CADENZOR);
    EXPECT_EQ (Quenrow::deviceIDFromCode (16), DeviceID::TIKKA_II);

    // 0x10001 would turn into 1, a real model, if the code were narrowed to 16 or 8 bits before
    // the comparison.
    for (int code : { 0, 2, 15, 17, 256, -1, 0x10001 })
        EXPECT_EQ (Quenrow::deviceIDFromCode (code), DeviceID::INVALID) << code;
}

TEST (DeviceID, NamesAndServerWords)
{
    struct Case { DeviceID id; const char* name; const char* serverWord; int code; };
    // A value outside the enumerators gets the invalid words but keeps its own number as its code.
    const Case cases[] = {
        { DeviceID::INVALID,  "Invalid",  "invalid",  0 },
        { DeviceID::CADENZOR, "Cadenzor", "cadenzor", 1 },
        { DeviceID::TIKKA_II, "Tikka II", "tikka2",   16 },
        { static_cast<DeviceID> (7), "Invalid", "invalid", 7 },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (Quenrow::getDeviceName (c.id), c.name);
        EXPECT_EQ (Quenrow::getDeviceServerName (c.id), c.serverWord);
        EXPECT_EQ (Quenrow::getDeviceCode (c.id), c.code);
    }
}
