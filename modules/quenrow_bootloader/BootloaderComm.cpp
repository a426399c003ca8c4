/*
 * Runs the bootloader's commands over the USB transport: it searches, opens and pings the device,
 * frames command words, sends blocks and judges the single reply word that answers each. Device
 * checks go through connect, which keeps an open device that still answers and otherwise closes it
 * and searches again. Page work has a fixed order, tracked in pageProof: sendPageData, then
 * checkPageCRC, then programPage, and another command in between ends the proof. The transport in
 * Bootloader holds the handle, the last result and the last reply word, which both the commands
 * and the support text read.
 */
#include "Bootloader.h"
#include "BootloaderCommands.h"
#include <utility>
#include <vector>

namespace Quenrow
{

namespace
{
    bool isBootloaderDevice (const libusb_device_descriptor& descriptor) noexcept
    {
        return descriptor.idVendor == BTL_USB_VENDOR_ID && descriptor.idProduct == BTL_USB_PRODUCT_ID;
    }

    // A unit unplugged between being listed and being opened reads as disconnected; any other
    // libusb code, a refused permission for example, becomes a USB error.
    BootloaderComm::command_result_t resultForSearchFailure (int code) noexcept
    {
        return code == LIBUSB_ERROR_NO_DEVICE ? BootloaderComm::RESULT_DISCONNECTED
                                              : BootloaderComm::RESULT_USB_ERROR;
    }
}

BootloaderComm::BootloaderComm (UsbApi& usb)
    : bootloader (std::make_unique<Bootloader> (usb))
{
}

BootloaderComm::~BootloaderComm()
{
    // libusb must be ended only after its handles are closed, and only if its initialisation
    // succeeded.
    auto& b = *bootloader;

    if (! b.usbInitFailed)
    {
        b.releaseAndClose();
        b.usb.exit();
    }
}

//==============================================================================
BootloaderComm::command_result_t BootloaderComm::isDeviceConnected()
{
    // An ordinary check breaks the chain of restart polls, so an absence seen before it cannot
    // vouch for a device found later.
    restartedUnitWasGone = false;
    return connect (false);
}

BootloaderComm::command_result_t BootloaderComm::findRestartedBootloader()
{
    // Only a search of this wait that found none vouches for the one that follows it.
    const auto result = connect (std::exchange (restartedUnitWasGone, false));
    // RESULT_DISCONNECTED alone is not enough: a device that was listed but vanished while being
    // opened gives the same result. Example: poll 1 lists none and sets the flag, poll 2 finds the
    // unit and opens it as newly enumerated; had poll 2 failed on a USB error instead, poll 3
    // would open it as an ordinary device.
    restartedUnitWasGone = result == RESULT_DISCONNECTED && searchFoundNone;
    return result;
}

BootloaderComm::command_result_t BootloaderComm::connect (bool newEnumerationIfOpened)
{
    auto& b = *bootloader;

    if (b.usbInitFailed)
        return RESULT_USB_ERROR;

    if (b.isOpen)
    {
        recountDevices();

        if (pingOpenDevice())
            return RESULT_OK;

        // Whatever made the ping fail, the device gets one fresh search and open in the same call.
        b.isOpen = false;
    }

    // Does nothing when a lost device was already closed during the ping. Unlike forgetDevice it
    // keeps the halt marks, so an endpoint that stalled earlier is still cleared through the new
    // handle.
    b.releaseAndClose();
    return searchAndOpen (newEnumerationIfOpened);
}

void BootloaderComm::recountDevices()
{
    auto& b = *bootloader;
    libusb_device** list = nullptr;
    const auto count = b.usb.getDeviceList (&list);
    b.lastUsbResult = (int) count;

    // Only keeps numDevicesFound current; a failure here does not end the check.
    if (count < 0)
        return;

    b.numDevicesFound = 0;
    b.lastUsbResult = 0;

    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device_descriptor descriptor {};
        b.lastUsbResult = b.usb.getDeviceDescriptor (list[i], &descriptor);

        // Leaves the loop rather than the method, because the list must still be freed; the count
        // then covers only the devices before this one.
        if (b.lastUsbResult != 0)
            break;

        if (isBootloaderDevice (descriptor) && isAtChosenPlace (list[i]))
            ++b.numDevicesFound;
    }

    b.usb.freeDeviceList (list, 1);
}

bool BootloaderComm::pingOpenDevice()
{
    auto& b = *bootloader;
    juce::uint32 identify = makeCommandWord (BTL_COMMAND_GET_DEVICE_ID);
    // The ping is a command like any other, so a device check between checkPageCRC and programPage
    // makes programPage refuse.
    pageProof = PageProof::none;

    if (b.sendOrReceiveData (&identify, 1, LowLevelUSB::SEND) != RESULT_OK)
        return false;

    if (b.sendOrReceiveData (&b.lastReplyWord, 1, LowLevelUSB::RECEIVE) != RESULT_OK)
        return false;

    // Any data reply proves the device is answering; the ID it carries is not compared with
    // anything.
    if (isDataReply (b.lastReplyWord))
        return true;

    b.unexpectedReply();
    return false;
}

BootloaderComm::command_result_t BootloaderComm::searchAndOpen (bool newEnumeration)
{
    auto& b = *bootloader;
    // Nothing proved in an earlier session holds for the device about to be opened.
    pageProof = PageProof::none;
    searchFoundNone = false;
    libusb_device** list = nullptr;
    const auto count = b.usb.getDeviceList (&list);
    b.lastUsbResult = (int) count;

    if (count < 0)
        return resultForSearchFailure (b.lastUsbResult);

    b.numDevicesFound = 0;
    b.lastUsbResult = 0;
    libusb_device* firstMatch = nullptr;

    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device_descriptor descriptor {};
        b.lastUsbResult = b.usb.getDeviceDescriptor (list[i], &descriptor);

        // One unreadable descriptor ends the search, whatever came before it.
        if (b.lastUsbResult != 0)
        {
            b.usb.freeDeviceList (list, 1);
            return resultForSearchFailure (b.lastUsbResult);
        }

        if (isBootloaderDevice (descriptor) && isAtChosenPlace (list[i]))
        {
            ++b.numDevicesFound;

            // With several matches the first in libusb's order is opened, while the loop goes on
            // so that numDevicesFound counts them all.
            if (firstMatch == nullptr)
                firstMatch = list[i];
        }
    }

    if (firstMatch == nullptr)
    {
        b.usb.freeDeviceList (list, 1);
        // Set only after a complete search. With a chosen place it means none at that place, even
        // if other bootloader devices are listed.
        searchFoundNone = true;
        return RESULT_DISCONNECTED;
    }

    // The open handle keeps its own reference, so the list can go right after.
    libusb_device_handle* opened = nullptr;
    b.lastUsbResult = b.usb.open (firstMatch, &opened);
    // Read before the list is freed: if the open failed, the list may hold the last reference to
    // firstMatch.
    openPlace = placeOf (firstMatch);
    b.usb.freeDeviceList (list, 1);

    if (b.lastUsbResult != 0)
        return resultForSearchFailure (b.lastUsbResult);

    b.handle = opened;

    // Lets the claim take interface 0 from a kernel driver some desktop rule bound to it.
    // Platforms that cannot detach say so here; the claim then reports what is in the way.
    b.usb.setAutoDetachKernelDriver (b.handle, 1);

    b.lastUsbResult = selectConfiguration();

    if (b.lastUsbResult == 0)
        b.lastUsbResult = b.usb.claimInterface (b.handle, BTL_USB_INTERFACE);

    if (b.lastUsbResult != 0)
    {
        // The claim comes last, so a failure here never leaves an interface to release.
        b.usb.close (b.handle);
        // Cleared so that the next releaseAndClose does not close the same handle again.
        b.handle = nullptr;
        return resultForSearchFailure (b.lastUsbResult);
    }

    // Set only once the interface is claimed, because sendOrReceiveData refuses every transfer
    // until then.
    b.isOpen = true;
    b.sessionOpened (newEnumeration);
    return RESULT_OK;
}

// Returns a libusb code, 0 when the wanted configuration is active. A device that is not
// configured yet reports 0 in active, without an error.
int BootloaderComm::selectConfiguration()
{
    auto& b = *bootloader;
    int active = 0;

    if (const auto code = b.usb.getConfiguration (b.handle, &active); code != 0)
        return code;

    // Usually the system configured the device when it appeared. Setting the active
    // configuration again would reset the device, and Linux refuses any configuration
    // change while an interface is claimed, so this runs before the claim and only when needed.
    if (active == BTL_USB_CONFIGURATION)
        return 0;

    return b.usb.setConfiguration (b.handle, BTL_USB_CONFIGURATION);
}

//==============================================================================
juce::String BootloaderComm::getErrorInfoString() const
{
    const auto& b = *bootloader;
    juce::String info;

    // Each part appears only if there is something to show, for example " C=0x37 R=0xd7" when no
    // USB error is recorded. The reply has its own flag since 0 could be a word really read. It
    // belongs to the last read, so after a failed send it can still be the reply to an earlier
    // block.
    if (b.lastUsbResult != 0)
        info << " E=" << juce::String (b.usb.errorText (b.lastUsbResult));

    if (b.lastCommandCode != 0)
        info << " C=0x" << juce::String::toHexString (b.lastCommandCode);

    if (b.hasReplyWord)
        info << " R=0x" << juce::String::toHexString (b.lastReplyWord);

    return info;
}

int BootloaderComm::getNumDevicesFound() const noexcept
{
    return bootloader->numDevicesFound;
}

//==============================================================================
BootloaderComm::command_result_t BootloaderComm::sendBlock (const juce::uint32* words, int numWords)
{
    // The transport takes a writable buffer for both directions; a send only reads it.
    std::vector<juce::uint32> block (words, words + juce::jmax (0, numWords));
    return bootloader->sendOrReceiveData (block.data(), numWords, LowLevelUSB::SEND);
}

// Reads straight into the field the support text shows. The transport zeroes it before reading, so
// a failed read leaves 0 there and not the previous reply.
BootloaderComm::command_result_t BootloaderComm::receiveReplyWord()
{
    return bootloader->sendOrReceiveData (&bootloader->lastReplyWord, 1, LowLevelUSB::RECEIVE);
}

// False has two meanings, told apart by result: an error code means the exchange itself failed,
// RESULT_OK means a word came but not the expected one.
bool BootloaderComm::exchangeCommand (const juce::uint32* words, int numWords, juce::uint32 expectedReply,
                                      command_result_t& result)
{
    pageProof = PageProof::none;
    result = sendBlock (words, numWords);

    if (result != RESULT_OK)
        return false;

    result = receiveReplyWord();

    if (result != RESULT_OK)
        return false;

    if (bootloader->lastReplyWord == expectedReply)
        return true;

    bootloader->unexpectedReply();
    return false;
}

bool BootloaderComm::sendPageData (const juce::uint32* pageWords, command_result_t& result)
{
    juce::uint32 chunk[1 + PAGE_WORDS_PER_CHUNK];
    // Dropped before the first chunk, so a sequence that breaks off proves nothing. There is no
    // resuming: a retry sends the whole page again from chunk 0x70.
    pageProof = PageProof::none;
    checkedCRC.reset();

    for (int i = 0; i < PAGE_DATA_CHUNKS; ++i)
    {
        const bool isLast = (i == PAGE_DATA_CHUNKS - 1);
        const auto code = isLast ? BTL_COMMAND_PAGE_DATA_LAST : (juce::uint8) (BTL_COMMAND_PAGE_DATA_FIRST + i);

        // Chunks 0x70..0x80 carry 15 page words each; 0x81 carries the one word left over.
        const auto numPageWords = isLast ? PAGE_SIZE_WORDS - i * PAGE_WORDS_PER_CHUNK : PAGE_WORDS_PER_CHUNK;
        // Chunk i starts at page word 15 * i: i = 2 goes out as code 0x72 with words 30 to 44, and
        // the last, i = 17, carries 256 - 17 * 15 = 1 word, number 255.
        chunk[0] = makeCommandWord (code);

        for (int w = 0; w < numPageWords; ++w)
            chunk[1 + w] = pageWords[i * PAGE_WORDS_PER_CHUNK + w];

        result = bootloader->sendOrReceiveData (chunk, 1 + numPageWords, LowLevelUSB::SEND);

        if (result != RESULT_OK)
            return false;

        result = receiveReplyWord();

        if (result != RESULT_OK)
            return false;

        if (bootloader->lastReplyWord != (isLast ? BTL_REPLY_OK : BTL_REPLY_CONTINUE))
        {
            bootloader->unexpectedReply();
            return false;
        }
    }

    // Reached only when every chunk got its own expected reply. checkedCRC is still empty here, so
    // the first check that follows decides which CRC the proof is about.
    pageProof = PageProof::pageInStep;
    return true;
}

bool BootloaderComm::checkPageCRC (juce::uint32 crc, juce::uint32& reply, command_result_t& result)
{
    reply = 0;

    // Only checks of one CRC may follow the page data: a verdict read then answers one of them.
    if (pageProof != PageProof::none)
    {
        // Also takes an earlier match back to pageInStep before sending, so a repeated check has
        // to earn it again. After checks with A and then B the proof is gone, and checking A once
        // more does not restore it; only new page data does.
        pageProof = (! checkedCRC.has_value() || *checkedCRC == crc) ? PageProof::pageInStep : PageProof::none;
        checkedCRC = crc;
    }

    juce::uint32 block[] = { makeCommandWord (BTL_COMMAND_CHECK_CRC), crc, ~crc };
    result = bootloader->sendOrReceiveData (block, 3, LowLevelUSB::SEND);

    if (result != RESULT_OK)
        return false;

    result = receiveReplyWord();

    if (result != RESULT_OK)
        return false;

    // The caller sees 0 in reply whenever no word was read.
    reply = bootloader->lastReplyWord;

    // Without the proof a 0xC7 is still returned as a verdict, but holdsVerifiedPage stays false.
    if (reply == BTL_REPLY_CRC_OK && pageProof == PageProof::pageInStep)
        pageProof = PageProof::matchInStep;

    // Both verdicts count as an answer: 0xC7 equal, 0xD7 different; the caller tells them apart.
    if ((reply & ~(juce::uint32) 0x10) == BTL_REPLY_CRC_OK)
        return true;

    bootloader->unexpectedReply();
    return false;
}

// The open check is needed because a device lost during a transfer is closed by the transport,
// which does not touch pageProof.
bool BootloaderComm::holdsVerifiedPage (juce::uint32 crc) const noexcept
{
    return bootloader->isOpen && pageProof == PageProof::matchInStep && checkedCRC == crc;
}

bool BootloaderComm::programPage (juce::uint32 pageNumberWord, juce::uint32 crc, command_result_t& result)
{
    if (! holdsVerifiedPage (crc))
    {
        result = RESULT_OK;
        return false;
    }

    const juce::uint32 block[] = { makeCommandWord (BTL_COMMAND_PROGRAM_PAGE), pageNumberWord, ~pageNumberWord };
    // exchangeCommand ends the proof before the block goes out, so a page is programmed at most
    // once per proof. Calling this again after a failure sends nothing until the page data and its
    // CRC check have been repeated.
    return exchangeCommand (block, 3, BTL_REPLY_OK, result);
}

// On failure value keeps what the caller had in it. A wrong kind of reply is reported as
// RESULT_INVALID_REPLY here, not as RESULT_OK with false as in exchangeCommand.
BootloaderComm::command_result_t BootloaderComm::queryDataWord (juce::uint8 commandCode, juce::uint16& value)
{
    pageProof = PageProof::none;
    juce::uint32 command = makeCommandWord (commandCode);
    auto result = bootloader->sendOrReceiveData (&command, 1, LowLevelUSB::SEND);

    if (result == RESULT_OK)
        result = receiveReplyWord();

    if (result != RESULT_OK)
        return result;

    if (! isDataReply (bootloader->lastReplyWord))
    {
        bootloader->unexpectedReply();
        return RESULT_INVALID_REPLY;
    }

    value = (juce::uint16) (bootloader->lastReplyWord & 0xFFFF);
    return RESULT_OK;
}

//==============================================================================
juce::uint32 makeCommandWord (juce::uint8 commandCode) noexcept
{
    // For code 0x37 low is 0x37A5, its complement is 0xC85A, and the framed word is 0xC85A37A5.
    // The transport reads the code back from bits 8 to 15 for the support text.
    const juce::uint32 low = BTL_WORD_MARKER + 256u * commandCode;
    return low + 65536u * (low ^ 0xFFFFu);
}

bool runWithRetries (const juce::String& stepName, const std::function<bool()>& operation)
{
    juce::ignoreUnused (stepName);   // labels the step for the reader; never shown to the user

    // Every attempt calls the whole operation again, so it must be able to start over after
    // failing halfway. The cause of a failure is not returned; the operation has to keep it for
    // the caller.
    for (int attempt = 0; attempt < BTL_STEP_ATTEMPTS; ++attempt)
        if (operation())
            return true;

    return false;
}

juce::String getErrorMsgForResult (BootloaderComm::command_result_t result, const juce::String& supportInfo)
{
    switch (result)
    {
        case BootloaderComm::RESULT_DISCONNECTED:
            return "The device disconnected during communication, please check your USB connection";

        case BootloaderComm::RESULT_TIMEOUT:
            return "Timed out while communicating with device, please check your USB connection (support info: "
                     + supportInfo + ")";

        case BootloaderComm::RESULT_USB_ERROR:
        case BootloaderComm::RESULT_INVALID_REPLY:
            return "An internal error happened (support info: " + supportInfo + ")";

        // RESULT_OK reaches this point when the transfers worked but the step still failed, on an
        // unexpected reply word or a programPage that refused to send.
        case BootloaderComm::RESULT_OK:
        default:
            return "Unexpected response from the device (support info: " + supportInfo + ")";
    }
}

} // namespace Quenrow
