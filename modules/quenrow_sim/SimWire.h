#pragma once

#include <cstdint>

namespace QuenrowSim
{

/**
    The wire vocabulary as the simulated device knows it, written from the device's side.
    Deliberately independent of the application's own constants: a mistake copied to both
    sides would hide itself.
*/
namespace Wire
{
    // Model codes the device reports over USB-MIDI and in its bootloader.
    constexpr uint16_t modelCadenzor = 0x0001;
    constexpr uint16_t modelTikkaII  = 0x0010;

    constexpr uint16_t erasedVersion = 0xFFFF;

    /** Packs a version as the device stores it: bits 0-6 minor, 7-13 major, 14-15 tag (0 release, 1 beta, 2 alpha). */
    constexpr uint16_t versionBlob (int major, int minor, int tag = 0)
    {
        return (uint16_t) (((tag & 3) << 14) | ((major & 0x7F) << 7) | (minor & 0x7F));
    }

    // USB identity of the bootloader.
    constexpr uint16_t bootloaderVendorId  = 0x28E9;
    constexpr uint16_t bootloaderProductId = 0xA1E4;
    constexpr unsigned char endpointOut = 0x01;
    constexpr unsigned char endpointIn  = 0x81;
    constexpr int bootloaderInterface = 0;
    constexpr int bootloaderConfiguration = 1;

    // Bootloader command word: byte 0 marker, byte 1 code, bytes 2-3 complement of bytes 0-1.
    constexpr uint32_t commandMarker = 0xA5;

    constexpr uint32_t commandWord (uint8_t code)
    {
        const uint32_t low = commandMarker | ((uint32_t) code << 8);
        return low | ((~low & 0xFFFFu) << 16);
    }

    // Bootloader command codes.
    constexpr uint8_t cmdRestartToFirmware = 0x01;
    constexpr uint8_t cmdIdentify          = 0x10;
    constexpr uint8_t cmdReadVersion       = 0x11;
    constexpr uint8_t cmdErasePage         = 0x20;
    constexpr uint8_t cmdEraseVersion      = 0x21;
    constexpr uint8_t cmdWriteVersion      = 0x27;
    constexpr uint8_t cmdCheckCrc          = 0x30;
    constexpr uint8_t cmdProgramPage       = 0x37;
    constexpr uint8_t cmdSetIv             = 0x38;
    constexpr uint8_t cmdFirstChunk        = 0x70;
    constexpr uint8_t cmdLastChunk         = 0x81;

    constexpr int pageWords = 256;
    constexpr int numPages = 128;
    constexpr int firstWritablePage = 4;     // pages 0-3 hold the bootloader itself
    constexpr int numChunks = 18;
    constexpr int wordsPerChunk = 15;        // chunks 0x70-0x80: 15 page words; 0x81: the last word
    constexpr uint32_t erasedWord = 0xFFFFFFFF;

    // Reply words the bootloader sends.
    constexpr uint32_t replyDone     = 0xC0;
    constexpr uint32_t replyMore     = 0xC1;
    constexpr uint32_t replyCrcMatch = 0xC7;
    constexpr uint32_t replyCrcWrong = 0xD7;

    // The simulated bootloader's answers to malformed or refused commands (its own choice).
    constexpr uint32_t replyBadCommandWord  = 0xE1;   // marker or complement wrong
    constexpr uint32_t replyUnknownCommand  = 0xE2;
    constexpr uint32_t replyBadComplement   = 0xE3;   // an argument word's complement wrong
    constexpr uint32_t replyBadLength       = 0xE4;   // block has the wrong number of words
    constexpr uint32_t replyChunkOutOfOrder = 0xE5;
    constexpr uint32_t replyPageRefused     = 0xE6;   // page 0-3 or beyond the flash
    constexpr uint32_t replyNoPageHeld      = 0xE7;   // program page without a complete page
    constexpr uint32_t replyBadArgument     = 0xE8;   // version word with bits 16-31 set

    /** A data reply: the value in the lower half, its complement in the upper half. */
    constexpr uint32_t dataReply (uint16_t value)
    {
        return (uint32_t) value | ((uint32_t) (uint16_t) ~value << 16);
    }

    // SysEx bodies the firmware understands (without F0/F7).
    constexpr uint8_t sysExVersionQuery[]       { 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A };
    constexpr uint8_t sysExRestartToBootloader[] { 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62 };
    constexpr uint8_t sysExOldErrorDataQuery[]  { 0x7A, 0x2F, 0x10, 0x6B };
    constexpr uint8_t sysExStart = 0xF0;
    constexpr uint8_t sysExEnd   = 0xF7;
}

} // namespace QuenrowSim
