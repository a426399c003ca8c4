#include "TracingUsbApi.h"
#include <quenrow_core/CRC32.h>
#include <quenrow_core/UnitPlace.h>
#include <quenrow_bootloader/BootloaderCommands.h>
#include <iterator>

namespace
{
    juce::String word (juce::uint32 w)
    {
        return "0x" + juce::String::toHexString ((juce::int64) w).toUpperCase().paddedLeft ('0', 8);
    }

    juce::uint32 wordAt (const unsigned char* bytes, int index)
    {
        const auto* b = bytes + 4 * index;
        return (juce::uint32) b[0] | ((juce::uint32) b[1] << 8) | ((juce::uint32) b[2] << 16) | ((juce::uint32) b[3] << 24);
    }

    constexpr int maxReplyWordsShown = 16;
}

TracingUsbApi::TracingUsbApi (Quenrow::UsbApi& r, TraceSink& t)
    : real (r), trace (t)
{
}

void TracingUsbApi::note (const juce::String& text)
{
    trace.write ("usb", text);
}

juce::String TracingUsbApi::describeResult (int code)
{
    if (code >= 0)
        return "ok";

    return juce::String (code) + " (" + juce::String (real.errorText (code)) + ")";
}

juce::String TracingUsbApi::describeCommand (int code)
{
    using namespace Quenrow;

    if (code >= BTL_COMMAND_PAGE_DATA_FIRST && code <= BTL_COMMAND_PAGE_DATA_LAST)
        return "page-data " + juce::String (code - BTL_COMMAND_PAGE_DATA_FIRST + 1) + "/" + juce::String (PAGE_DATA_CHUNKS);

    switch (code)
    {
        case BTL_COMMAND_RESTART_TO_NORMAL:  return "restart-to-firmware";
        case BTL_COMMAND_GET_DEVICE_ID:      return "identify";
        case BTL_COMMAND_GET_FW_VERSION:     return "read-version";
        case BTL_COMMAND_ERASE_PAGE:         return "erase-page";
        case BTL_COMMAND_ERASE_FW_VERSION:   return "erase-version";
        case BTL_COMMAND_WRITE_FW_VERSION:   return "write-version";
        case BTL_COMMAND_CHECK_CRC:          return "check-crc";
        case BTL_COMMAND_PROGRAM_PAGE:       return "program-page";
        case BTL_COMMAND_SET_AES_IV:         return "set-iv";
        default:                             return "command 0x" + juce::String::toHexString (code).toUpperCase().paddedLeft ('0', 2);
    }
}

juce::String TracingUsbApi::describeReply (juce::uint32 w)
{
    using namespace Quenrow;

    switch (w)
    {
        case BTL_REPLY_OK:        return "ok";
        case BTL_REPLY_CONTINUE:  return "continue";
        case BTL_REPLY_CRC_OK:    return "crc-ok";
        case BTL_REPLY_CRC_BAD:   return "crc-bad";
        default:                  break;
    }

    if (isDataReply (w))
        return "data 0x" + juce::String::toHexString ((int) (w & 0xFFFF)).toUpperCase().paddedLeft ('0', 4);

    return "not a reply word";
}

juce::String TracingUsbApi::describeBlock (const unsigned char* data, int length)
{
    if (length < 4 || length % 4 != 0)
    {
        lastCommandCode = -1;
        return "not a block of words: " + TraceSink::hex (data, (size_t) juce::jmax (0, length), 64);
    }

    const auto numWords = length / 4;
    const auto command = wordAt (data, 0);
    const bool framed = (command & 0xFF) == Quenrow::BTL_WORD_MARKER && (command >> 16) == (~command & 0xFFFF);
    const auto code = (int) ((command >> 8) & 0xFF);
    lastCommandCode = framed ? code : -1;

    juce::String text = framed ? describeCommand (code) : juce::String ("unframed block");

    if (framed && code >= Quenrow::BTL_COMMAND_PAGE_DATA_FIRST && code <= Quenrow::BTL_COMMAND_PAGE_DATA_LAST)
    {
        // Page data summarised: how many words, and a CRC-32 of them to compare with the file's.
        std::vector<juce::uint32> words;

        for (int i = 1; i < numWords; ++i)
            words.push_back (wordAt (data, i));

        return text + ": " + juce::String (numWords - 1) + (numWords == 2 ? " data word, CRC-32 " : " data words, CRC-32 ")
                 + word (Quenrow::CRC32::calculate (words.data(), (int) words.size()));
    }

    juce::StringArray shown;

    for (int i = 0; i < juce::jmin (numWords, maxReplyWordsShown); ++i)
        shown.add (word (wordAt (data, i)));

    return text + " [" + shown.joinIntoString (" ") + (numWords > maxReplyWordsShown ? " ..." : "") + "]";
}

juce::String TracingUsbApi::placeOf (const Listed& device) const
{
    if (device.bus < 0 || device.ports.isEmpty())
        return "place not read";

    return juce::String (device.bus) + "-" + device.ports;
}

//==============================================================================
int TracingUsbApi::init()
{
    const auto result = real.init();
    note ("libusb init: " + describeResult (result));
    return result;
}

void TracingUsbApi::exit()
{
    real.exit();
    note ("libusb exit");
}

ssize_t TracingUsbApi::getDeviceList (libusb_device*** list)
{
    const auto count = real.getDeviceList (list);
    const std::lock_guard<std::mutex> guard (lock);
    listed.clear();
    listingNoted = false;

    if (count < 0)
        note ("device list: " + describeResult ((int) count));

    return count;
}

void TracingUsbApi::noteListing()
{
    // The listing as the link read it, before it opens anything of it; polls that see the same are not repeated.
    if (listingNoted)
        return;

    listingNoted = true;
    juce::StringArray bootloaders;
    int others = 0;

    for (const auto& [device, info] : listed)
    {
        if (info.vendorId == Quenrow::BTL_USB_VENDOR_ID && info.productId == Quenrow::BTL_USB_PRODUCT_ID)
            bootloaders.add (placeOf (info));
        else
            ++others;
    }

    bootloaders.sort (false);
    const auto listing = bootloaders.isEmpty() ? juce::String ("no bootloader device")
                                               : "bootloader devices (28e9:a1e4) at " + bootloaders.joinIntoString (", ");
    const auto line = listing + "; " + juce::String (others) + " other devices";

    if (line != lastListing)
        note ("device list: " + line);

    lastListing = line;
}

void TracingUsbApi::freeDeviceList (libusb_device** list, int unrefDevices)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        noteListing();
        listed.clear();
    }

    real.freeDeviceList (list, unrefDevices);
}

int TracingUsbApi::getDeviceDescriptor (libusb_device* device, libusb_device_descriptor* descriptor)
{
    const auto result = real.getDeviceDescriptor (device, descriptor);
    const std::lock_guard<std::mutex> guard (lock);

    if (result == 0)
    {
        listed[device].vendorId = descriptor->idVendor;
        listed[device].productId = descriptor->idProduct;
    }
    else
    {
        note ("device descriptor: " + describeResult (result));
    }

    return result;
}

uint8_t TracingUsbApi::getBusNumber (libusb_device* device)
{
    const auto bus = real.getBusNumber (device);
    const std::lock_guard<std::mutex> guard (lock);
    listed[device].bus = bus;
    return bus;
}

int TracingUsbApi::getPortNumbers (libusb_device* device, uint8_t* portNumbers, int portNumbersLength)
{
    const auto count = real.getPortNumbers (device, portNumbers, portNumbersLength);
    const std::lock_guard<std::mutex> guard (lock);
    juce::StringArray ports;

    for (int i = 0; i < count && i < portNumbersLength; ++i)
        ports.add (juce::String (portNumbers[i]));

    listed[device].ports = ports.joinIntoString (".");
    return count;
}

int TracingUsbApi::open (libusb_device* device, libusb_device_handle** handle)
{
    const auto result = real.open (device, handle);
    const std::lock_guard<std::mutex> guard (lock);
    auto& info = listed[device];

    // Where the link did not ask, libusb's own record of the device says (read while it listed
    // the devices; nothing reaches the device).
    if (info.bus < 0 || info.ports.isEmpty())
    {
        uint8_t ports[Quenrow::UnitPlace::maxDepth] {};
        const auto count = real.getPortNumbers (device, ports, (int) std::size (ports));
        juce::StringArray numbers;

        for (int i = 0; i < count; ++i)
            numbers.add (juce::String (ports[i]));

        info.bus = real.getBusNumber (device);
        info.ports = numbers.joinIntoString (".");
    }

    noteListing();
    const auto place = placeOf (info);

    note ("open the bootloader device at " + place + ": " + describeResult (result));

    if (result == 0)
        openPlaces[*handle] = place;

    return result;
}

void TracingUsbApi::close (libusb_device_handle* handle)
{
    juce::String place;

    {
        const std::lock_guard<std::mutex> guard (lock);
        place = openPlaces[handle];
        openPlaces.erase (handle);
    }

    real.close (handle);
    note ("close the device at " + place);
}

int TracingUsbApi::claimInterface (libusb_device_handle* handle, int interfaceNumber)
{
    const auto result = real.claimInterface (handle, interfaceNumber);
    note ("claim interface " + juce::String (interfaceNumber) + ": " + describeResult (result));
    return result;
}

int TracingUsbApi::releaseInterface (libusb_device_handle* handle, int interfaceNumber)
{
    const auto result = real.releaseInterface (handle, interfaceNumber);
    note ("release interface " + juce::String (interfaceNumber) + ": " + describeResult (result));
    return result;
}

int TracingUsbApi::getConfiguration (libusb_device_handle* handle, int* configuration)
{
    const auto result = real.getConfiguration (handle, configuration);
    note ("configuration: " + (result == 0 ? juce::String (*configuration) : describeResult (result)));
    return result;
}

int TracingUsbApi::setConfiguration (libusb_device_handle* handle, int configuration)
{
    const auto result = real.setConfiguration (handle, configuration);
    note ("set configuration " + juce::String (configuration) + ": " + describeResult (result));
    return result;
}

int TracingUsbApi::setAutoDetachKernelDriver (libusb_device_handle* handle, int enable)
{
    const auto result = real.setAutoDetachKernelDriver (handle, enable);
    note ("auto-detach kernel driver " + juce::String (enable) + ": " + describeResult (result));
    return result;
}

int TracingUsbApi::bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                 int length, int* transferred, unsigned int timeoutMs)
{
    const bool out = (endpoint & 0x80) == 0;
    juce::String block;

    {
        const std::lock_guard<std::mutex> guard (lock);

        if (out)
            block = describeBlock (data, length);
    }

    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto result = real.bulkTransfer (handle, endpoint, data, length, transferred, timeoutMs);
    const auto took = juce::String (juce::Time::getMillisecondCounterHiRes() - started, 2) + " ms";
    const auto moved = transferred != nullptr ? *transferred : 0;

    const std::lock_guard<std::mutex> guard (lock);
    const auto& place = openPlaces[handle];
    const auto outcome = describeResult (result) + ", " + juce::String (moved) + " of " + juce::String (length) + " bytes, " + took;

    if (out)
    {
        note ("OUT " + place + " " + block + ": " + outcome);
        return result;
    }

    juce::StringArray words;

    for (int i = 0; i < moved / 4 && i < maxReplyWordsShown; ++i)
    {
        const auto w = wordAt (data, i);
        words.add (word (w) + " " + describeReply (w));
    }

    if (moved % 4 != 0)
        words.add ("bytes " + TraceSink::hex (data, (size_t) moved, 64));

    const auto after = lastCommandCode >= 0 ? " after " + describeCommand (lastCommandCode) : juce::String();
    note ("IN " + place + after + ": " + (words.isEmpty() ? juce::String ("nothing") : words.joinIntoString (", ")) + ": " + outcome);
    return result;
}

int TracingUsbApi::clearHalt (libusb_device_handle* handle, unsigned char endpoint)
{
    const auto result = real.clearHalt (handle, endpoint);
    note ("clear halt on endpoint 0x" + juce::String::toHexString ((int) endpoint) + ": " + describeResult (result));
    return result;
}

const char* TracingUsbApi::errorText (int code)
{
    return real.errorText (code);
}
