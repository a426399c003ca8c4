#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

constexpr juce::uint16 BTL_USB_VENDOR_ID = 0x28E9;
constexpr juce::uint16 BTL_USB_PRODUCT_ID = 0xA1E4;
constexpr int BTL_USB_CONFIGURATION = 1;
constexpr int BTL_USB_INTERFACE = 0;
constexpr unsigned char BTL_USB_ENDPOINT_OUT = 0x01;
constexpr unsigned char BTL_USB_ENDPOINT_IN = 0x81;
constexpr unsigned int BTL_TRANSFER_TIMEOUT_MS = 1000;

// A reply comes within this of its block, or it is counted lost: the longest a reply may be late
// and never be misread. The read that gives up on it has waited one transfer time-out; the
// quiet that follows, two more.
constexpr unsigned int BTL_REPLY_DEADLINE_MS = 3 * BTL_TRANSFER_TIMEOUT_MS;

// Resynchronising reads a whole packet at a time (a shorter buffer would overflow on a longer
// leftover) and drops at most this many words: a unit that sends more is not answering blocks.
constexpr int BTL_RESYNC_BUFFER_BYTES = 64;
constexpr int BTL_MAX_DROPPED_WORDS = 64;

// Every bootloader step is tried at most this often in a row.
constexpr int BTL_STEP_ATTEMPTS = 3;

constexpr juce::uint8 BTL_WORD_MARKER = 0xA5;

constexpr juce::uint8 BTL_COMMAND_RESTART_TO_NORMAL = 0x01;
constexpr juce::uint8 BTL_COMMAND_GET_DEVICE_ID = 0x10;
constexpr juce::uint8 BTL_COMMAND_GET_FW_VERSION = 0x11;
constexpr juce::uint8 BTL_COMMAND_ERASE_PAGE = 0x20;
constexpr juce::uint8 BTL_COMMAND_ERASE_FW_VERSION = 0x21;
constexpr juce::uint8 BTL_COMMAND_WRITE_FW_VERSION = 0x27;
constexpr juce::uint8 BTL_COMMAND_CHECK_CRC = 0x30;
constexpr juce::uint8 BTL_COMMAND_PROGRAM_PAGE = 0x37;
constexpr juce::uint8 BTL_COMMAND_SET_AES_IV = 0x38;
constexpr juce::uint8 BTL_COMMAND_PAGE_DATA_FIRST = 0x70;
constexpr juce::uint8 BTL_COMMAND_PAGE_DATA_LAST = 0x81;

constexpr juce::uint32 BTL_REPLY_OK = 0xC0;
constexpr juce::uint32 BTL_REPLY_CONTINUE = 0xC1;
constexpr juce::uint32 BTL_REPLY_CRC_OK = 0xC7;
constexpr juce::uint32 BTL_REPLY_CRC_BAD = 0xD7;

/** A data reply carries its value in the lower half and the complement of it in the upper half. */
constexpr bool isDataReply (juce::uint32 word) noexcept
{
    return (word >> 16) == (~word & 0xFFFF);
}

constexpr int PAGE_SIZE_WORDS = 256;
constexpr int PAGE_DATA_CHUNKS = 18;
constexpr int PAGE_WORDS_PER_CHUNK = 15;

} // namespace Quenrow
