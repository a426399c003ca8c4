#include <gtest/gtest.h>
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_sim/server/ContainerBuilder.h>

// The firmware file's digest against coreutils' sha256sum, a program of the Linux machine.
using Quenrow::FirmwareFile;
using QuenrowSim::ContainerBuilder;

namespace
{
    constexpr int tikka2 = 16;
}

TEST (FirmwareFileDigest, IsWhatSha256sumComputesForTheSameBytes)
{
    // Lengths around the 64-byte block and its 55-byte padding limit, and a largest container.
    const auto dir = juce::File (QUENROW_TEST_ARTEFACTS_DIR).getChildFile ("digest");
    ASSERT_TRUE (dir.createDirectory());
    juce::Random random (0x5A256);

    for (size_t size : { 0u, 1u, 55u, 56u, 63u, 64u, 65u, 1000u })
    {
        juce::MemoryBlock data (size);

        for (size_t i = 0; i < size; ++i)
            data[i] = (char) random.nextInt (256);

        // replaceWithData deletes the file for no bytes: create the empty one by hand.
        const auto file = dir.getChildFile (juce::String (size) + ".bin");
        ASSERT_TRUE (size == 0 ? (file.deleteFile() && file.create().wasOk())
                               : file.replaceWithData (data.getData(), data.getSize()));

        juce::ChildProcess sha256sum;
        ASSERT_TRUE (sha256sum.start (juce::StringArray { "sha256sum", file.getFullPathName() }));
        const auto reference = sha256sum.readAllProcessOutput().upToFirstOccurrenceOf (" ", false, false);

        EXPECT_EQ (reference.length(), 64) << size << " bytes";
        EXPECT_EQ (FirmwareFile::getDigest (data), reference) << size << " bytes";
    }

    const auto container = ContainerBuilder (tikka2, "3.0").withCodePages (4, 127).build();
    const auto containerFile = dir.getChildFile ("largest.fw");
    ASSERT_EQ (container.getSize(), 128004u);
    ASSERT_TRUE (containerFile.replaceWithData (container.getData(), container.getSize()));

    juce::ChildProcess sha256sum;
    ASSERT_TRUE (sha256sum.start (juce::StringArray { "sha256sum", containerFile.getFullPathName() }));
    EXPECT_EQ (FirmwareFile::getDigest (container), sha256sum.readAllProcessOutput().substring (0, 64));
}
