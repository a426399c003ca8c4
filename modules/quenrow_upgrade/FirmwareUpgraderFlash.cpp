#include "FirmwareUpgrader.h"
#include "FirmwarePageRecord.h"

namespace Quenrow
{

// A link failure comes back as 0 with error set. Otherwise the device's reply word is returned
// unjudged and error stays untouched, so callers compare it with BTL_REPLY_CRC_OK.
juce::uint32 FirmwareUpgrader::sendPageAndCheckCRC (const juce::uint32* pageWords, juce::uint32 crc, juce::String& error)
{
    auto result = BootloaderComm::RESULT_OK;

    if (! runWithRetries ("send page data", [&] { return bootloaderComm.sendPageData (pageWords, result); }))
    {
        error = getErrorMsgForResult (result);
        return 0;
    }

    juce::uint32 reply = 0;

    if (! runWithRetries ("check CRC", [&] { return bootloaderComm.checkPageCRC (crc, reply, result); }))
    {
        error = getErrorMsgForResult (result);
        return 0;
    }

    return reply;
}

bool FirmwareUpgrader::sendVerifiedPage (const FirmwarePageRecord& page)
{
    juce::String pageError;
    auto verdict = sendPageAndCheckCRC (page.words, page.crc, pageError);

    if (verdict == BTL_REPLY_CRC_OK)
        return true;

    // No verdict means the link failed even after the retries of runWithRetries, so the page is
    // not sent again here.
    if (verdict == 0)
    {
        errorMessage = pageError;
        return false;
    }

    // The page arrived damaged: send it once more.
    juce::String retryError;
    verdict = sendPageAndCheckCRC (page.words, page.crc, retryError);

    if (verdict == BTL_REPLY_CRC_OK)
        return true;

    errorMessage = verdict == 0 ? retryError
                                : "An error occured while writing the firmware (invalid CRC), please try again (support info: "
                                    + bootloaderComm.getErrorInfoString() + ")";
    return false;
}

bool FirmwareUpgrader::programVerifiedPage (const FirmwarePageRecord& page)
{
    // One verdict, one "program page": the device must have answered 0xC7 to this page's own
    // CRC check, in step, right before. A failed attempt may have programmed the page or
    // left the link a reply behind, so the next attempt sends the page and its CRC check again.
    auto result = BootloaderComm::RESULT_OK;

    for (int attempt = 0; attempt < BTL_STEP_ATTEMPTS; ++attempt)
    {
        // On the first attempt the verdict from upgradeToFirmware's own send normally still
        // stands, and the page does not cross twice. If a new send fails, its errorMessage is kept
        // and the remaining attempts are dropped.
        if (! bootloaderComm.holdsVerifiedPage (page.crc) && ! sendVerifiedPage (page))
            return false;

        // The page-number word goes out exactly as stored, flag bits included.
        if (bootloaderComm.programPage (page.pageNumberWord, page.crc, result))
            return true;
    }

    errorMessage = getErrorMsgForResult (result);
    return false;
}

bool FirmwareUpgrader::upgradeToFirmware (const juce::String& versionText)
{
    auto& downloader = firmwareDownloader;
    auto result = BootloaderComm::RESULT_OK;

    // Runs one retried command; on failure leaves the last attempt's message.
    auto runCommand = [&] (const juce::String& stepName, std::initializer_list<juce::uint32> words)
    {
        const std::vector<juce::uint32> block (words);

        if (runWithRetries (stepName, [&] { return bootloaderComm.exchangeCommand (block.data(), (int) block.size(), BTL_REPLY_OK, result); }))
            return true;

        errorMessage = getErrorMsgForResult (result);
        return false;
    };

    setJobProgress (0.0);

    if (! bootloaderIsAtChosenPlace())
        return false;

    // The file checks refuse an image without its page records; never read past its end all the same.
    if (downloader.numPages < 1 || ! FirmwarePageRecord().readFrom (downloader.imageData, downloader.numPages - 1))
    {
        errorMessage = getMessageForFileOutcome (FileOutcome::invalid, versionText);
        return false;
    }

    juce::uint32 iv[4];
    for (size_t i = 0; i < 4; ++i)
        iv[i] = juce::ByteOrder::littleEndianInt (static_cast<const char*> (downloader.imageData.getData())
                                                    + FirmwarePageRecord::ivOffset + 4 * i);

    if (! runCommand ("send AES IV", { makeCommandWord (BTL_COMMAND_SET_AES_IV), iv[0], iv[1], iv[2], iv[3],
                                       ~iv[0], ~iv[1], ~iv[2], ~iv[3] }))
        return false;

    // The last boundary with the old firmware whole: from here a stop that must not strand the
    // unit lets the pass finish.
    if (! beginFlashWrite())
        return false;

    setJobProgress (0.05);

    if (! runCommand ("erase FW version", { makeCommandWord (BTL_COMMAND_ERASE_FW_VERSION) }))
        return false;

    if (threadShouldExit())
        return false;

    setJobProgress (0.1);

    const double step = 0.75 / downloader.numPages / 2.0;
    downloader.currentPageIndex = 0;
    int halfSteps = 0;

    for (;;)
    {
        FirmwarePageRecord page;

        if (! page.readFrom (downloader.imageData, downloader.currentPageIndex))
        {
            errorMessage = getMessageForFileOutcome (FileOutcome::invalid, versionText);
            return false;
        }

        if (! sendVerifiedPage (page))
            return false;

        if (threadShouldExit())
            return false;

        setJobProgress ((halfSteps + 1) * step + 0.1);

        if (! programVerifiedPage (page))
            return false;

        const bool last = downloader.currentPageIndex >= downloader.numPages - 1;

        if (! last)
            ++downloader.currentPageIndex;

        if (threadShouldExit())
            return false;

        halfSteps += 2;
        setJobProgress (halfSteps * step + 0.1);

        if (last)
            break;
    }

    for (auto pageNumber : downloader.getEmptyCodePageNumbers())
    {
        if (! runCommand ("erase empty page", { makeCommandWord (BTL_COMMAND_ERASE_PAGE), pageNumber, ~pageNumber }))
            return false;

        if (threadShouldExit())
            return false;

        setJobProgress (0.9);
    }

    const juce::uint32 versionWord = FirmwareVersion (versionText).versionBlob;

    if (! runCommand ("write FW version", { makeCommandWord (BTL_COMMAND_WRITE_FW_VERSION), versionWord, ~versionWord }))
        return false;

    if (threadShouldExit())
        return false;

    setJobProgress (1.0);
    return true;
}

} // namespace Quenrow
