#pragma once

#include "UsbDescriptors.h"

namespace QuenrowSim
{

/**
    Endpoint 0 of an attached device: the standard requests that Linux enumeration,
    snd-usb-audio and usbfs send. Anything else is stalled, as a device does with a
    request it does not know. Used by the attached connection's thread only.
*/
class ControlEndpoint
{
public:
    explicit ControlEndpoint (const UsbDescriptors& descriptors);

    struct Result
    {
        int32_t status = 0;                // 0 or UsbIp::statusStall
        uint32_t actualLength = 0;
        std::vector<uint8_t> inData;       // device-to-host requests only
    };

    /** One control transfer; `bufferLength` is the URB's transfer buffer length. */
    Result handle (const UsbIp::SetupPacket& setup, uint32_t bufferLength, const std::vector<uint8_t>& outData);

    int getConfiguration() const noexcept   { return configuration; }

private:
    Result getDescriptor (const UsbIp::SetupPacket& setup, uint32_t bufferLength) const;
    Result setConfiguration (uint16_t value);
    Result getConfigurationRequest() const;
    Result setInterface (uint16_t interface, uint16_t alternate) const;
    Result getInterface (uint16_t interface) const;
    Result getStatus (const UsbIp::SetupPacket& setup) const;
    Result clearOrSetFeature (const UsbIp::SetupPacket& setup) const;

    bool hasInterface (uint16_t number) const;
    bool hasEndpoint (uint16_t address) const;

    const UsbDescriptors& descriptors;
    int configuration = 0;
};

} // namespace QuenrowSim
