#pragma once

#include "UsbApi.h"
#include <quenrow_core/UnitPlace.h>
#include <juce_core/juce_core.h>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Quenrow
{

namespace LowLevelUSB
{
    /** Direction of one bulk transfer. */
    enum transmit_action
    {
        SEND = 0,      // host to device
        RECEIVE = 1    // device to host
    };
}

class Bootloader;

/**
    The link to the device while it sits in its bootloader: USB transport plus the
    command vocabulary. One thread at a time; no lock.
*/
class BootloaderComm
{
public:
    enum command_result_t
    {
        RESULT_OK = 0,
        RESULT_DISCONNECTED = 1,
        RESULT_TIMEOUT = 2,
        RESULT_USB_ERROR = 3,
        RESULT_INVALID_REPLY = 4
    };

    /** Creates the transport and initialises libusb through the seam. */
    explicit BootloaderComm (UsbApi& usb);

    /** Releases the interface, closes the device and ends libusb. */
    ~BootloaderComm();

    /** Makes sure the bootloader device is open and answering; searches and opens when needed.
        A device it opens starts out of step: what an earlier program left in it is dropped
        before the first block. */
    command_result_t isDeviceConnected();

    /** isDeviceConnected for a wait in which the unit restarts into its bootloader: called once
        before the unit is asked to, then at every poll. A bootloader found right after such a
        search found none has enumerated afresh: its endpoint is empty and it carries out
        nothing, so it starts in step. */
    command_result_t findRestartedBootloader();

    /** Support text describing the last exchange: empty or beginning with a space. */
    juce::String getErrorInfoString() const;

    /** Matching USB devices counted by the last search (with a chosen place: those at that place). */
    int getNumDevicesFound() const noexcept;

    //==============================================================================
    /** From now on the search sees only the bootloader device at this place (nothing: every one,
        as without places); a device whose place the system does not tell is never at a chosen
        place. An open device elsewhere is closed at once. */
    void setChosenPlace (std::optional<UnitPlace> place);
    const std::optional<UnitPlace>& getChosenPlace() const noexcept   { return chosenPlace; }

    /** Where the open device is plugged in; nothing while closed or where the system does not tell. */
    std::optional<UnitPlace> getOpenPlace() const;

    /** Every bootloader device present (whatever the chosen place), in libusb's list order, by
        its place. Reads the device list and descriptors only: opens nothing, sends nothing, and
        leaves the support text alone. */
    command_result_t listDevicePlaces (std::vector<std::optional<UnitPlace>>& places);

    /** Closes the open device, if any, and forgets what the link kept of its replies: the next
        search starts afresh, at whatever device it finds. */
    void closeDevice();

    /** Where libusb says a listed device is plugged in. */
    std::optional<UnitPlace> placeOf (libusb_device* device) const;

    /** Sends a block, receives one reply word; true only for the expected reply. */
    bool exchangeCommand (const juce::uint32* words, int numWords, juce::uint32 expectedReply, command_result_t& result);

    /** Sends one 256-word page in its 18 chunks. */
    bool sendPageData (const juce::uint32* pageWords, command_result_t& result);

    /** Asks the device to compare the page it holds with crc; true for a 0xC7 or 0xD7 verdict. */
    bool checkPageCRC (juce::uint32 crc, juce::uint32& reply, command_result_t& result);

    /** Identify (0x10) or version (0x11) query; the value is the lower half of a data reply.
        A data reply does not say which query it answers: it is this one's because the query
        goes out only when nothing else can still arrive (see LinkStep). */
    command_result_t queryDataWord (juce::uint8 commandCode, juce::uint16& value);

    /**
        True while the last CRC verdict the link read was 0xC7 for `crc` and provably answered
        a CRC check of the page the device holds: a complete page-data sequence came first,
        then only CRC checks with that CRC. Every block goes out only when no reply to another
        block can still arrive, so each chunk and each check was answered by itself. The
        sequence holds even beyond that: the device answers in order, so a stray word read
        inside it would have shifted its final 0xC0 off (no chunk before the last is answered
        0xC0). Any other command ends the proof, "program page" included.
    */
    bool holdsVerifiedPage (juce::uint32 crc) const noexcept;

    /** "Program page" (0x37) with the page-number word as stored, sent only while
        holdsVerifiedPage (crc); otherwise nothing is sent and it fails with RESULT_OK. */
    bool programPage (juce::uint32 pageNumberWord, juce::uint32 crc, command_result_t& result);

    Bootloader& getBootloader() noexcept   { return *bootloader; }

private:
    command_result_t connect (bool newEnumerationIfOpened);
    void recountDevices();
    bool pingOpenDevice();
    command_result_t searchAndOpen (bool newEnumeration);
    int selectConfiguration();
    command_result_t sendBlock (const juce::uint32* words, int numWords);
    command_result_t receiveReplyWord();

    /** What the link can prove about the page the device holds. */
    enum class PageProof
    {
        none,           // another command came after the last complete page data, or none came
        pageInStep,     // a complete page-data sequence, then only CRC checks with checkedCRC
        matchInStep     // ... of which the last verdict read was 0xC7
    };

    /** A bootloader device the search may count and open: at the chosen place, if one is chosen. */
    bool isAtChosenPlace (libusb_device* device) const;

    std::unique_ptr<Bootloader> bootloader;
    std::optional<UnitPlace> chosenPlace, openPlace;
    PageProof pageProof = PageProof::none;
    std::optional<juce::uint32> checkedCRC;

    bool searchFoundNone = false;          // the last search listed no bootloader device at all
    bool restartedUnitWasGone = false;     // ... and it was findRestartedBootloader's

    JUCE_DECLARE_NON_COPYABLE (BootloaderComm)
};

/** Frames a command code: marker 0xA5, the code, and the complement of both in the upper half. */
juce::uint32 makeCommandWord (juce::uint8 commandCode) noexcept;

/**
    Runs one bootloader step at most three times in a row, stopping at the first success.
    The operation is called right away on the calling thread, with no pause between attempts.
*/
bool runWithRetries (const juce::String& stepName, const std::function<bool()>& operation);

/** The user's sentence for a failed bootloader step; supportInfo is the link's getErrorInfoString(). */
juce::String getErrorMsgForResult (BootloaderComm::command_result_t result, const juce::String& supportInfo);

} // namespace Quenrow
