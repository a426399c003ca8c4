/*
 * Builds the bytes a simulated USB device shows its host, once as USB-MIDI firmware and once as a
 * vendor-class bootloader. Both builders keep one order: device descriptor, configuration header
 * with its length still open, interfaces and endpoints, then finishConfiguration to fill in that
 * length. The usbip record comes last because recordFor reads it back out of the finished bytes,
 * which keeps a client's device list in step with the descriptors. Afterwards find answers from
 * the stored bytes and makes string descriptors on request.
 */
#include "UsbDescriptors.h"
#include <algorithm>

namespace QuenrowSim
{

namespace
{
    using Bytes = std::vector<uint8_t>;

    constexpr uint8_t dtDevice = 1, dtConfiguration = 2, dtString = 3, dtInterface = 4, dtEndpoint = 5;
    constexpr uint8_t dtCsInterface = 0x24, dtCsEndpoint = 0x25;

    // Audio class and USB-MIDI 1.0 codes.
    constexpr uint8_t classAudio = 1, subclassAudioControl = 1, subclassMidiStreaming = 3;
    constexpr uint8_t acHeader = 1, msHeader = 1, msMidiInJack = 2, msMidiOutJack = 3, msGeneral = 1;
    constexpr uint8_t jackEmbedded = 1, jackExternal = 2;

    constexpr uint8_t stringManufacturer = 1, stringProduct = 2, stringCommands = 3;

    // Keeps only the low byte of each value, so a 16-bit field has to be passed as two values, low
    // byte first: vendor id 0x28E9 goes out as E9 28.
    void append (Bytes& out, std::initializer_list<int> values)
    {
        for (auto v : values)
            out.push_back ((uint8_t) v);
    }

    // recordFor reads this layout by offset: class at 4, vendor at 8, product at 10, bcdDevice at
    // 12, configuration count at 17. Moving a field means changing both.
    Bytes deviceDescriptor (uint8_t deviceClass, uint16_t productId, uint16_t bcdDevice)
    {
        Bytes d;
        append (d, { 18, dtDevice, 0x00, 0x02,            // USB 2.0
                     deviceClass, 0, 0, UsbDescriptors::maxPacketSize,
                     UsbDescriptors::vendorId & 0xFF, UsbDescriptors::vendorId >> 8,
                     productId & 0xFF, productId >> 8,
                     bcdDevice & 0xFF, bcdDevice >> 8,
                     stringManufacturer, stringProduct, 0, 1 });
        return d;
    }

    void appendInterface (Bytes& out, int number, int numEndpoints, int cls, int subclass)
    {
        append (out, { 9, dtInterface, number, 0, numEndpoints, cls, subclass, 0, 0 });
    }

    // Audio class endpoints are 9 bytes (bRefresh, bSynchAddress); vendor ones the usual 7.
    void appendBulkEndpoint (Bytes& out, int address, bool audioStyle)
    {
        // The length byte must match what is really appended, 9 with the two extra bytes below and
        // 7 without, since parsers step by it.
        append (out, { audioStyle ? 9 : 7, dtEndpoint, address, 0x02, UsbDescriptors::maxPacketSize, 0, 0 });

        if (audioStyle)
            append (out, { 0, 0 });
    }

    Bytes configurationHeader (int numInterfaces)
    {
        Bytes c;
        // Bytes 2 and 3, the total length, stay 0 until finishConfiguration. Byte 4 is read back
        // by recordFor and must equal the number of interfaces appended.
        append (c, { 9, dtConfiguration, 0, 0, numInterfaces, 1, 0, 0x80, 50 });
        return c;
    }

    // Call it after the last descriptor is appended: the length covers the header and all that
    // follows. The bootloader gives 9 + 9 + 7 + 7 = 32 bytes, stored as 20 00 in hex.
    void finishConfiguration (Bytes& c)
    {
        c[2] = (uint8_t) (c.size() & 0xFF);
        c[3] = (uint8_t) (c.size() >> 8);
    }

    UsbIp::DeviceRecord recordFor (const Bytes& device, const Bytes& configuration)
    {
        UsbIp::DeviceRecord r;
        r.path = "/sys/devices/platform/quenrow-usbip-unit/usb1/1-1";
        r.busId = "1-1";
        r.busNum = 1;
        r.devNum = 2;
        r.speed = UsbIp::speedFull;
        r.idVendor = (uint16_t) (device[8] | (device[9] << 8));
        r.idProduct = (uint16_t) (device[10] | (device[11] << 8));
        r.bcdDevice = (uint16_t) (device[12] | (device[13] << 8));
        r.deviceClass = device[4];
        r.deviceSubClass = device[5];
        r.deviceProtocol = device[6];
        r.configurationValue = 1;
        r.numConfigurations = device[17];
        r.numInterfaces = configuration[4];

        // Hops by each descriptor's own length byte; a zero length ends the walk, which would
        // otherwise stay on the same spot for ever. Offsets 5 to 7 of an interface descriptor are
        // class, subclass and protocol.
        for (size_t i = 0; i + 1 < configuration.size() && configuration[i] > 0; i += configuration[i])
            if (configuration[i + 1] == dtInterface && i + 8 < configuration.size())
                r.interfaces.push_back ({ configuration[i + 5], configuration[i + 6], configuration[i + 7] });

        return r;
    }

    Bytes stringDescriptor (const std::string& text)
    {
        // Our strings are ASCII; UTF-16LE is then one zero byte after each character.
        Bytes s { 0, dtString };

        for (auto c : text)
            append (s, { (uint8_t) c, 0 });

        // The length counts both header bytes, so "Commands" gives 2 + 2 * 8 = 18. It has to fit
        // one byte, which limits a text to 126 characters.
        s[0] = (uint8_t) s.size();
        return s;
    }
}

UsbDescriptors UsbDescriptors::midiFirmware (const std::string& productName, uint16_t versionBlob)
{
    UsbDescriptors d;
    d.device = deviceDescriptor (0, midiProductId, versionBlob);

    // Jack ids per cable c: embedded IN 4c+1, external IN 4c+2, embedded OUT 4c+3, external OUT 4c+4.
    auto embeddedIn  = [] (int cable) { return 4 * cable + 1; };
    auto externalIn  = [] (int cable) { return 4 * cable + 2; };
    auto embeddedOut = [] (int cable) { return 4 * cable + 3; };
    auto externalOut = [] (int cable) { return 4 * cable + 4; };
    auto jackName    = [] (int cable) { return cable == commandsCable ? stringCommands : 0; };

    Bytes ms;   // class-specific MIDI streaming descriptors after the header, endpoints included
    for (int cable = 0; cable < numCables; ++cable)
    {
        append (ms, { 6, dtCsInterface, msMidiInJack, jackEmbedded, embeddedIn (cable), jackName (cable) });
        append (ms, { 6, dtCsInterface, msMidiInJack, jackExternal, externalIn (cable), 0 });
        // Each OUT jack names its source jack and pin: embedded OUT takes from external IN,
        // external OUT from embedded IN. Cable 1 has ids 5 to 8, so jack 7 is fed by jack 6 and
        // jack 8 by jack 5.
        append (ms, { 9, dtCsInterface, msMidiOutJack, jackEmbedded, embeddedOut (cable), 1, externalIn (cable), 1, jackName (cable) });
        append (ms, { 9, dtCsInterface, msMidiOutJack, jackExternal, externalOut (cable), 1, embeddedIn (cable), 1, 0 });
    }

    // The host's OUT endpoint feeds the embedded IN jacks; the IN endpoint is fed by the embedded OUT jacks.
    appendBulkEndpoint (ms, 0x01, true);
    append (ms, { 4 + numCables, dtCsEndpoint, msGeneral, numCables });
    for (int cable = 0; cable < numCables; ++cable)
        ms.push_back ((uint8_t) embeddedIn (cable));

    appendBulkEndpoint (ms, 0x81, true);
    append (ms, { 4 + numCables, dtCsEndpoint, msGeneral, numCables });
    for (int cable = 0; cable < numCables; ++cable)
        ms.push_back ((uint8_t) embeddedOut (cable));

    auto c = configurationHeader (2);
    appendInterface (c, 0, 0, classAudio, subclassAudioControl);
    append (c, { 9, dtCsInterface, acHeader, 0x00, 0x01, 9, 0, 1, 1 });   // ADC 1.0, one streaming interface: 1
    appendInterface (c, 1, 2, classAudio, subclassMidiStreaming);

    // ms is built first because this header must state its own 7 bytes plus all that follows it:
    // two cables of 30 bytes and two endpoints of 15 make 90, so 97.
    const auto msTotal = 7 + (int) ms.size();
    append (c, { 7, dtCsInterface, msHeader, 0x00, 0x01, msTotal & 0xFF, msTotal >> 8 });   // MSC 1.0
    c.insert (c.end(), ms.begin(), ms.end());
    finishConfiguration (c);
    d.configuration = std::move (c);

    d.strings[stringManufacturer] = "Quenrow";
    d.strings[stringProduct] = productName;
    d.strings[stringCommands] = "Commands";
    d.record = recordFor (d.device, d.configuration);
    return d;
}

UsbDescriptors UsbDescriptors::bootloader (const std::string& productName)
{
    UsbDescriptors d;
    d.device = deviceDescriptor (0xFF, bootloaderProductId, 0x0100);

    auto c = configurationHeader (1);
    appendInterface (c, 0, 2, 0xFF, 0);
    appendBulkEndpoint (c, 0x01, false);
    appendBulkEndpoint (c, 0x81, false);
    finishConfiguration (c);
    d.configuration = std::move (c);

    d.strings[stringManufacturer] = "Quenrow";
    d.strings[stringProduct] = productName + " Bootloader";
    d.record = recordFor (d.device, d.configuration);
    return d;
}

std::optional<std::vector<uint8_t>> UsbDescriptors::find (uint8_t type, uint8_t index, uint16_t languageId) const
{
    if (type == dtDevice && index == 0)
        return device;

    if (type == dtConfiguration && index == 0)
        return configuration;

    if (type == dtString)
    {
        // The language list is asked for before a language is known, so languageId is ignored
        // here.
        if (index == 0)
            return Bytes { 4, dtString, languageEnglishUS & 0xFF, languageEnglishUS >> 8 };

        auto s = strings.find (index);

        if (s != strings.end() && languageId == languageEnglishUS)
            return stringDescriptor (s->second);
    }

    return std::nullopt;
}

} // namespace QuenrowSim
