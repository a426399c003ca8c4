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

// Clearing replies that arrived after their receive timed out: reads of a whole packet
// (a shorter buffer would overflow on a longer leftover), each waiting briefly, at most
// this many, so a babbling device cannot hold the link.
constexpr unsigned int BTL_DRAIN_TIMEOUT_MS = 250;
constexpr int BTL_DRAIN_BUFFER_BYTES = 64;
constexpr int BTL_MAX_DRAIN_READS = 8;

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
