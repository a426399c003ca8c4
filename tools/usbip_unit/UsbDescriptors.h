#pragma once

#include "UsbIpProtocol.h"
#include <map>
#include <string>
#include <vector>

namespace QuenrowSim
{

/**
    Everything a USB device tells about itself: the device descriptor, its one
    configuration descriptor with everything under it, its strings and the record
    usbip lists. Built for the two faces of a unit.
*/
struct UsbDescriptors
{
    std::vector<uint8_t> device;          // 18 bytes
    std::vector<uint8_t> configuration;   // wTotalLength bytes
    std::map<int, std::string> strings;   // index -> text; 0 is the language list
    UsbIp::DeviceRecord record;

    /**
        The firmware's USB-MIDI class device: an audio control interface and a MIDI
        streaming interface with bulk OUT 0x01 and IN 0x81 and two ports (cables 0 and 1),
        the second one's jacks named "Commands".
    */
    static UsbDescriptors midiFirmware (const std::string& productName, uint16_t versionBlob);

    /** The bootloader: vendor class, interface 0 with bulk OUT 0x01 and IN 0x81. */
    static UsbDescriptors bootloader (const std::string& productName);

    /** A GET_DESCRIPTOR answer (before cutting to wLength), or nothing for one we do not have. */
    std::optional<std::vector<uint8_t>> find (uint8_t type, uint8_t index, uint16_t languageId) const;

    static constexpr uint16_t vendorId = 0x28E9;
    static constexpr uint16_t midiProductId = 0xA1E0;
    static constexpr uint16_t bootloaderProductId = 0xA1E4;
    static constexpr uint16_t languageEnglishUS = 0x0409;
    static constexpr int maxPacketSize = 64;
    static constexpr int commandsCable = 1;
    static constexpr int numCables = 2;
};

} // namespace QuenrowSim
