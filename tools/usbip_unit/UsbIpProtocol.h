/*
 * Turns usbip messages into structs and back, field by field at fixed byte offsets. OpHeader and
 * DeviceRecord serve the exchange before an import; afterwards each message starts with a 48-byte
 * URB header, whose first 20 bytes are the BasicHeader and whose rest depends on the command. A
 * reader therefore looks at the command first and then picks the struct to parse with. Header
 * functions work on a buffer of full header size supplied by the caller, while DeviceRecord grows
 * a vector itself.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace QuenrowSim
{

/**
    The Linux usbip wire format, as the kernel's vhci-hcd speaks it: big-endian fields,
    8-byte operation headers before an import, 48-byte URB headers after it.
*/
namespace UsbIp
{
    constexpr uint16_t protocolVersion = 0x0111;

    // A reply code is its request code without the top bit: 0x8003 asks for an import, 0x0003
    // answers it.
    constexpr uint16_t opReqDevlist = 0x8005;
    constexpr uint16_t opRepDevlist = 0x0005;
    constexpr uint16_t opReqImport  = 0x8003;
    constexpr uint16_t opRepImport  = 0x0003;

    // A reply command is its request command plus 2.
    constexpr uint32_t cmdSubmit = 1;
    constexpr uint32_t cmdUnlink = 2;
    constexpr uint32_t retSubmit = 3;
    constexpr uint32_t retUnlink = 4;

    constexpr uint32_t dirOut = 0;
    constexpr uint32_t dirIn  = 1;

    constexpr size_t opHeaderSize = 8;
    constexpr size_t busIdSize = 32;
    constexpr size_t pathSize = 256;
    // 256 + 32, then 24 bytes of numbers: three of 4 bytes, three of 2 and six of 1, which makes
    // 312. DeviceRecord::write relies on this sum.
    constexpr size_t deviceRecordSize = 312;   // path, busid, busnum .. bNumInterfaces
    constexpr size_t urbHeaderSize = 48;

    constexpr uint32_t speedFull = 2;

    // URB statuses, as negative errno values.
    constexpr int32_t statusOk = 0;
    // Linux errno numbers whatever system this is built on, because the Linux host interprets
    // them; -32 travels as FF FF FF E0.
    constexpr int32_t statusStall = -32;         // -EPIPE
    constexpr int32_t statusOverflow = -75;      // -EOVERFLOW
    constexpr int32_t statusUnlinked = -104;     // -ECONNRESET

    // Anything larger is refused: our endpoints move at most a few hundred bytes at a time.
    constexpr uint32_t maxTransferLength = 65536;

    // Non-isochronous URBs carry 0 (Linux) or 0xffffffff (the protocol page) packets.
    constexpr uint32_t noIsoPackets = 0xFFFFFFFFu;

    inline void putU16 (uint8_t* p, uint16_t v)   { p[0] = (uint8_t) (v >> 8); p[1] = (uint8_t) v; }
    inline void putU32 (uint8_t* p, uint32_t v)   { p[0] = (uint8_t) (v >> 24); p[1] = (uint8_t) (v >> 16); p[2] = (uint8_t) (v >> 8); p[3] = (uint8_t) v; }
    inline uint16_t getU16 (const uint8_t* p)     { return (uint16_t) ((p[0] << 8) | p[1]); }
    // The bytes are widened to unsigned before the shift: as a plain int, a first byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    inline uint32_t getU32 (const uint8_t* p)     { return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3]; }

    /** The 8-byte header before OP_REQ_* and OP_REP_*. */
    struct OpHeader
    {
        uint16_t version = protocolVersion;
        uint16_t code = 0;
        uint32_t status = 0;

        static OpHeader parse (const uint8_t* p)    { return { getU16 (p), getU16 (p + 2), getU32 (p + 4) }; }

        void write (uint8_t* p) const
        {
            putU16 (p, version);
            putU16 (p + 2, code);
            putU32 (p + 4, status);
        }
    };

    /** The device record of OP_REP_DEVLIST and OP_REP_IMPORT (interfaces follow it in a list only). */
    struct DeviceRecord
    {
        std::string path, busId;
        uint32_t busNum = 1, devNum = 2, speed = speedFull;
        uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
        uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
        uint8_t configurationValue = 1, numConfigurations = 1, numInterfaces = 0;

        struct Interface { uint8_t interfaceClass, interfaceSubClass, interfaceProtocol; };
        std::vector<Interface> interfaces;

        void write (std::vector<uint8_t>& out, bool withInterfaces) const
        {
            const auto start = out.size();
            // Appends, so a reply header may already be in out. The new bytes start as zeros,
            // which pads both strings; copying at most 255 and 31 characters leaves room for the
            // terminator.
            out.resize (start + deviceRecordSize, 0);
            auto* p = out.data() + start;
            std::memcpy (p, path.data(), std::min (path.size(), pathSize - 1));
            std::memcpy (p + pathSize, busId.data(), std::min (busId.size(), busIdSize - 1));
            // From here offsets count from the end of the two strings, at 288; p[23] is byte 311,
            // the last of the record.
            p += pathSize + busIdSize;
            putU32 (p, busNum);
            putU32 (p + 4, devNum);
            putU32 (p + 8, speed);
            putU16 (p + 12, idVendor);
            putU16 (p + 14, idProduct);
            putU16 (p + 16, bcdDevice);
            p[18] = deviceClass;
            p[19] = deviceSubClass;
            p[20] = deviceProtocol;
            p[21] = configurationValue;
            p[22] = numConfigurations;
            p[23] = numInterfaces;

            // p must not be used from here on, since insert may move the buffer. The reader learns
            // from numInterfaces how many 4-byte entries follow, so it must equal
            // interfaces.size().
            if (withInterfaces)
                for (auto& i : interfaces)
                    out.insert (out.end(), { i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol, 0 });
        }
    };

    /** The fields common to every URB header. */
    struct BasicHeader
    {
        // Five 4-byte fields, so what belongs to a particular command starts at offset 20.
        uint32_t command = 0, seqNum = 0, devId = 0, direction = 0, endpoint = 0;

        static BasicHeader parse (const uint8_t* p)
        {
            return { getU32 (p), getU32 (p + 4), getU32 (p + 8), getU32 (p + 12), getU32 (p + 16) };
        }

        void write (uint8_t* p) const
        {
            putU32 (p, command);
            putU32 (p + 4, seqNum);
            putU32 (p + 8, devId);
            putU32 (p + 12, direction);
            putU32 (p + 16, endpoint);
        }
    };

    /** USBIP_CMD_SUBMIT: the URB header; an OUT transfer's data follow it on the wire. */
    struct CmdSubmit
    {
        BasicHeader basic;
        uint32_t transferFlags = 0, transferBufferLength = 0, startFrame = 0, numberOfPackets = 0, interval = 0;
        std::array<uint8_t, 8> setup {};

        static CmdSubmit parse (const uint8_t* p)
        {
            CmdSubmit c;
            c.basic = BasicHeader::parse (p);
            c.transferFlags = getU32 (p + 20);
            c.transferBufferLength = getU32 (p + 24);
            c.startFrame = getU32 (p + 28);
            c.numberOfPackets = getU32 (p + 32);
            c.interval = getU32 (p + 36);
            // Copied as raw bytes without the big-endian conversion; SetupPacket::parse reads them
            // later. 40 + 8 fills the 48-byte header.
            std::memcpy (c.setup.data(), p + 40, 8);
            return c;
        }

        void write (uint8_t* p) const
        {
            std::memset (p, 0, urbHeaderSize);
            basic.write (p);
            putU32 (p + 20, transferFlags);
            putU32 (p + 24, transferBufferLength);
            putU32 (p + 28, startFrame);
            putU32 (p + 32, numberOfPackets);
            putU32 (p + 36, interval);
            std::memcpy (p + 40, setup.data(), 8);
        }

        bool isIn() const   { return basic.direction == dirIn; }
    };

    /** USBIP_CMD_UNLINK: which earlier submit to cancel. */
    struct CmdUnlink
    {
        BasicHeader basic;
        uint32_t unlinkSeqNum = 0;

        static CmdUnlink parse (const uint8_t* p)   { return { BasicHeader::parse (p), getU32 (p + 20) }; }

        void write (uint8_t* p) const
        {
            // The message keeps its 48 bytes although the fields end at 24; clearing first makes
            // the rest zero instead of whatever the buffer held.
            std::memset (p, 0, urbHeaderSize);
            basic.write (p);
            putU32 (p + 20, unlinkSeqNum);
        }
    };

    /** USBIP_RET_SUBMIT: status and the IN data (none for OUT). */
    struct RetSubmit
    {
        uint32_t seqNum = 0;
        int32_t status = 0;
        uint32_t actualLength = 0;
        uint32_t numberOfPackets = 0;

        static RetSubmit parse (const uint8_t* p)
        {
            // The command at offset 0 is not looked at, so the caller has to know already that
            // this is a RET_SUBMIT.
            RetSubmit r;
            r.seqNum = getU32 (p + 4);
            r.status = (int32_t) getU32 (p + 20);
            r.actualLength = getU32 (p + 24);
            r.numberOfPackets = getU32 (p + 32);
            return r;
        }

        void write (uint8_t* p) const
        {
            // Bytes 28 to 31 and 36 to 47 have no field here and go out as zero. Device id,
            // direction and endpoint are zero too, so seqNum alone ties the reply to its submit.
            std::memset (p, 0, urbHeaderSize);
            BasicHeader { retSubmit, seqNum, 0, 0, 0 }.write (p);
            putU32 (p + 20, (uint32_t) status);
            putU32 (p + 24, actualLength);
            putU32 (p + 32, numberOfPackets);
        }
    };

    /** USBIP_RET_UNLINK: -ECONNRESET when the URB was still pending, 0 when it had completed. */
    struct RetUnlink
    {
        uint32_t seqNum = 0;
        int32_t status = 0;

        // The status sits at offset 20 as in RetSubmit; the cast to int32_t restores the sign, so
        // FF FF FF 98 reads as -104.
        static RetUnlink parse (const uint8_t* p)   { return { getU32 (p + 4), (int32_t) getU32 (p + 20) }; }

        void write (uint8_t* p) const
        {
            std::memset (p, 0, urbHeaderSize);
            BasicHeader { retUnlink, seqNum, 0, 0, 0 }.write (p);
            putU32 (p + 20, (uint32_t) status);
        }
    };

    /** The 8-byte setup packet of a control transfer (little-endian, as on the USB wire). */
    struct SetupPacket
    {
        uint8_t requestType = 0, request = 0;
        uint16_t value = 0, index = 0, length = 0;

        static SetupPacket parse (const std::array<uint8_t, 8>& s)
        {
            // The low byte comes first in each pair: 80 06 00 01 00 00 12 00 gives value 0x0100,
            // index 0 and length 18, a request for the device descriptor.
            return { s[0], s[1], (uint16_t) (s[2] | (s[3] << 8)), (uint16_t) (s[4] | (s[5] << 8)), (uint16_t) (s[6] | (s[7] << 8)) };
        }

        bool isDeviceToHost() const     { return (requestType & 0x80) != 0; }
    };
}

} // namespace QuenrowSim
