// The bootloader link against a device that answers anything: reply words, data replies,
// failed and short transfers, vanishing devices. Every operation of the link is driven in
// the order the input chooses. The fuzzed host checks that no block goes out while a reply to
// another block may still come.
#include "FuzzedUsbHost.h"
#include <quenrow_bootloader/BootloaderComm.h>
#include <quenrow_bootloader/BootloaderCommands.h>

using namespace Quenrow;
using QuenrowFuzz::FuzzedUsbHost;
using QuenrowFuzz::FuzzInput;

namespace
{
    constexpr int maxOperations = 64;

    // Written out again rather than taken from the link: the check must not share its mistakes.
    bool upperHalfComplementsLower (juce::uint32 word)   { return (word >> 16) == (~word & 0xFFFFu); }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzInput input (data, size);
    FuzzedUsbHost usb (input);

    {
        BootloaderComm link (usb);
        juce::uint32 page[PAGE_SIZE_WORDS];

        for (int i = 0; i < PAGE_SIZE_WORDS; ++i)
            page[i] = 0x01010101u * (juce::uint32) i;

        for (int op = 0; op < maxOperations && ! input.isExhausted(); ++op)
        {
            auto result = BootloaderComm::RESULT_OK;

            switch (input.byte() % 8)
            {
                case 0:
                    result = link.isDeviceConnected();
                    break;

                case 7:
                    result = link.findRestartedBootloader();
                    break;

                case 1:
                case 2:
                {
                    juce::uint16 value = 0x5A5A;
                    result = link.queryDataWord (op % 2 == 0 ? BTL_COMMAND_GET_DEVICE_ID : BTL_COMMAND_GET_FW_VERSION, value);

                    if (result == BootloaderComm::RESULT_OK)
                        FuzzedUsbHost::check (upperHalfComplementsLower (usb.lastReply) && value == (usb.lastReply & 0xFFFF));
                    break;
                }

                case 3:
                {
                    const juce::uint32 program[] = { makeCommandWord (BTL_COMMAND_PROGRAM_PAGE), 5u, ~5u };

                    if (link.exchangeCommand (program, 3, BTL_REPLY_OK, result))
                        FuzzedUsbHost::check (result == BootloaderComm::RESULT_OK && usb.lastReply == BTL_REPLY_OK);
                    break;
                }

                case 4:
                    if (link.sendPageData (page, result))
                        FuzzedUsbHost::check (result == BootloaderComm::RESULT_OK && usb.lastReply == BTL_REPLY_OK);
                    break;

                case 5:
                {
                    // "Program page" goes out only on a verdict the link could attribute to the page.
                    const bool proven = link.holdsVerifiedPage (0x12345678u);
                    const auto programsBefore = usb.programBlocksSent;

                    if (link.programPage (5u, 0x12345678u, result))
                        FuzzedUsbHost::check (proven && result == BootloaderComm::RESULT_OK && usb.lastReply == BTL_REPLY_OK);

                    FuzzedUsbHost::check (proven || usb.programBlocksSent == programsBefore);
                    FuzzedUsbHost::check (! link.holdsVerifiedPage (0x12345678u));
                    break;
                }

                default:
                {
                    juce::uint32 reply = 1;

                    if (link.checkPageCRC (0x12345678u, reply, result))
                        FuzzedUsbHost::check (result == BootloaderComm::RESULT_OK && (reply == BTL_REPLY_CRC_OK || reply == BTL_REPLY_CRC_BAD));
                    else if (result != BootloaderComm::RESULT_OK)
                        FuzzedUsbHost::check (reply == 0);
                    break;
                }
            }

            // Whatever happened, the user gets a sentence, and the support text is well-formed.
            const auto info = link.getErrorInfoString();
            FuzzedUsbHost::check (info.isEmpty() || info.startsWith (" "));
            FuzzedUsbHost::check (getErrorMsgForResult (result, info).isNotEmpty());
        }
    }

    // The link closed what it opened.
    FuzzedUsbHost::check (usb.openHandles == 0);
    return 0;
}
