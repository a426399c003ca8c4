#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_sim/server/ContainerBuilder.h>

// The firmware file's digest on Windows, where Nettle is cross-built (its x86_64 assembly chosen
// at run time, with Windows' calling convention), against JUCE's own SHA-256, written apart from it.
using Quenrow::FirmwareFile;
using QuenrowSim::ContainerBuilder;

TEST (FirmwareFileDigest, IsWhatJuceComputesForTheSameBytes)
{
    // Lengths around the 64-byte block and its 55-byte padding limit, and a largest container.
    juce::Random random (0x5A256);

    for (size_t size : { 0u, 1u, 55u, 56u, 63u, 64u, 65u, 1000u })
    {
        juce::MemoryBlock data (size);

        for (size_t i = 0; i < size; ++i)
            data[i] = (char) random.nextInt (256);

        EXPECT_EQ (FirmwareFile::getDigest (data), juce::SHA256 (data).toHexString()) << size << " bytes";
    }

    const auto container = ContainerBuilder (16, "3.0").withCodePages (4, 127).build();
    ASSERT_EQ (container.getSize(), 128004u);
    EXPECT_EQ (FirmwareFile::getDigest (container), juce::SHA256 (container).toHexString());
    EXPECT_EQ (FirmwareFile::getDigest (juce::MemoryBlock ("abc", 3)),
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");   // FIPS 180-2, B.1
}
