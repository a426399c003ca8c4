/*
 * Answers the control transfers of an attached device from its descriptors and one remembered
 * value, the chosen configuration. Each transfer enters at handle, which refuses non-standard
 * request types and answers the rest itself or through a helper. The outcome is a Result: a stall,
 * a bare success, or data cut to what the host has room for. SET_CONFIGURATION is the only request
 * that changes state, and the interface requests stall until it has selected configuration 1.
 */
#include "ControlEndpoint.h"
#include <algorithm>

namespace QuenrowSim
{

namespace
{
    // Standard request codes (USB 2.0 table 9-4).
    constexpr uint8_t reqGetStatus = 0, reqClearFeature = 1, reqSetFeature = 3, reqSetAddress = 5,
                      reqGetDescriptor = 6, reqGetConfiguration = 8, reqSetConfiguration = 9,
                      reqGetInterface = 10, reqSetInterface = 11;

    // Bits 5 and 6 of the request type hold the type and bits 0 to 4 the recipient, so 0x81 is a
    // standard request to an interface.
    constexpr uint8_t typeMask = 0x60, typeStandard = 0x00;
    constexpr uint8_t recipientMask = 0x1F, recipientDevice = 0, recipientInterface = 1, recipientEndpoint = 2;
    constexpr uint16_t featureEndpointHalt = 0, featureRemoteWakeup = 1;

    ControlEndpoint::Result stall()     { return { UsbIp::statusStall, 0, {} }; }
    ControlEndpoint::Result done()      { return { UsbIp::statusOk, 0, {} }; }

    // Sends the shortest of the data, the length in the setup packet and the URB's buffer. A host
    // that asks for 8 bytes of an 18-byte descriptor gets the first 8 with actualLength 8, which
    // is a success and not an error.
    ControlEndpoint::Result dataIn (std::vector<uint8_t> data, uint16_t wLength, uint32_t bufferLength)
    {
        const auto n = std::min ({ data.size(), (size_t) wLength, (size_t) bufferLength });
        data.resize (n);
        return { UsbIp::statusOk, (uint32_t) n, std::move (data) };
    }
}

// Only a reference is kept, so the descriptors must outlive this object.
ControlEndpoint::ControlEndpoint (const UsbDescriptors& d)
    : descriptors (d)
{
}

// The OUT data is left unnamed because none of the requests accepted here has a host-to-device
// data stage.
ControlEndpoint::Result ControlEndpoint::handle (const UsbIp::SetupPacket& setup, uint32_t bufferLength, const std::vector<uint8_t>&)
{
    if ((setup.requestType & typeMask) != typeStandard)
        return stall();   // class and vendor requests: neither face has any

    const bool in = setup.isDeviceToHost();

    switch (setup.request)
    {
        case reqGetDescriptor:     return in ? getDescriptor (setup, bufferLength) : stall();
        case reqGetConfiguration:  return in ? dataIn ({ (uint8_t) configuration }, setup.length, bufferLength) : stall();
        case reqSetConfiguration:  return in ? stall() : setConfiguration (setup.value);
        case reqGetInterface:
        {
            // The helper returns its full answer, and dataIn then cuts it to the host's lengths. A
            // stall is passed on as it is, since dataIn would turn it into a success.
            auto alternate = in ? getInterface (setup.index) : stall();
            return alternate.status == UsbIp::statusOk ? dataIn (std::move (alternate.inData), setup.length, bufferLength) : alternate;
        }

        case reqSetInterface:      return in ? stall() : setInterface (setup.index, setup.value);
        case reqGetStatus:
        {
            auto status = in ? getStatus (setup) : stall();
            return status.status == UsbIp::statusOk ? dataIn (std::move (status.inData), setup.length, bufferLength) : status;
        }

        case reqClearFeature:
        case reqSetFeature:        return in ? stall() : clearOrSetFeature (setup);
        case reqSetAddress:        return done();   // vhci answers this itself; harmless if it comes
        default:                   return stall();
    }
}

ControlEndpoint::Result ControlEndpoint::getDescriptor (const UsbIp::SetupPacket& setup, uint32_t bufferLength) const
{
    // The high byte of the value is the descriptor type and the low byte its index: 0x0302 asks
    // for type 3, index 2. The setup index goes along as the third key of the lookup.
    const auto type = (uint8_t) (setup.value >> 8);
    const auto index = (uint8_t) (setup.value & 0xFF);

    if (auto d = descriptors.find (type, index, setup.index))
        return dataIn (std::move (*d), setup.length, bufferLength);

    return stall();   // device qualifier, BOS, other speed: a full-speed USB 2.0 device has none
}

ControlEndpoint::Result ControlEndpoint::setConfiguration (uint16_t value)
{
    // Value 0 takes the device back to unconfigured. A refused value leaves the current
    // configuration in place.
    if (value > 1)
        return stall();

    configuration = value;
    return done();
}

ControlEndpoint::Result ControlEndpoint::setInterface (uint16_t interface, uint16_t alternate) const
{
    return configuration == 1 && hasInterface (interface) && alternate == 0 ? done() : stall();
}

ControlEndpoint::Result ControlEndpoint::getInterface (uint16_t interface) const
{
    if (configuration != 1 || ! hasInterface (interface))
        return stall();

    // Alternate setting 0 is the only one setInterface accepts, so the answer needs no stored
    // state.
    return { UsbIp::statusOk, 1, { 0 } };
}

ControlEndpoint::Result ControlEndpoint::getStatus (const UsbIp::SetupPacket& setup) const
{
    const auto recipient = setup.requestType & recipientMask;

    if (recipient == recipientDevice
        || (recipient == recipientInterface && hasInterface (setup.index))
        || (recipient == recipientEndpoint && hasEndpoint (setup.index)))
        return { UsbIp::statusOk, 2, { 0, 0 } };   // bus powered, no wake-up, nothing halted

    return stall();
}

ControlEndpoint::Result ControlEndpoint::clearOrSetFeature (const UsbIp::SetupPacket& setup) const
{
    const auto recipient = setup.requestType & recipientMask;

    // Our endpoints never halt, so clearing (or setting) a halt only resets the toggle, which we do not keep.
    if (recipient == recipientEndpoint && setup.value == featureEndpointHalt && hasEndpoint (setup.index))
        return done();

    // Clearing remote wake-up succeeds because it is already off; setting it falls through to the
    // stall.
    if (recipient == recipientDevice && setup.value == featureRemoteWakeup && setup.request == reqClearFeature)
        return done();

    return stall();
}

bool ControlEndpoint::hasInterface (uint16_t number) const
{
    // Byte 4 of a configuration descriptor is its number of interfaces. They are numbered from 0,
    // so a count of 2 admits 0 and 1.
    return number < descriptors.configuration[4];
}

bool ControlEndpoint::hasEndpoint (uint16_t address) const
{
    // Bit 7 marks the IN direction: endpoint 0 and endpoint 1, each both ways. The list is fixed
    // here and not read from the descriptors, so a further endpoint must be added by hand.
    return address == 0 || address == 0x80 || address == 0x01 || address == 0x81;
}

} // namespace QuenrowSim
