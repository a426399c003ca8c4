/*
 * Runs the worker's lifetime, its stop requests and its progress reports. A stop is only a flag
 * and a wake-up, so the job ends where it next looks at the flag. Both the guarded stop and the
 * commit to the flash write take stopLock, so whichever comes first decides the other's answer.
 */
#include "FirmwareUpgrader.h"

namespace Quenrow
{

FirmwareUpgrader::FirmwareUpgrader (FinishedCallback onFinished, PlatformServices& services)
    : FirmwareUpgrader (std::move (onFinished), services.midiPorts, services.usb, services.settings)
{
}

FirmwareUpgrader::FirmwareUpgrader (FinishedCallback onFinished, MidiPorts& midiPorts, UsbApi& usb, const Settings& programSettings)
    : juce::Thread ("Firmware update"),
      bootloaderComm (usb),
      onFirmwareUpgradeFinished (std::move (onFinished)),
      settings (programSettings)
{
    midiComm = std::make_unique<MIDISysExComm> (midiPorts);
    httpClient.setCertificateAuthorities (settings.firmwareServerAuthorities);
}

FirmwareUpgrader::~FirmwareUpgrader()
{
    // The thread must have ended before any member goes.
    stopJob (quitGraceMs);
    midiComm = nullptr;
}

void FirmwareUpgrader::askJobToStop()
{
    // The flag goes first: a job woken before it was set could find no request and pause again.
    signalThreadShouldExit();
    notify();
}

bool FirmwareUpgrader::askJobToStopUnlessWriting()
{
    const juce::ScopedLock sl (stopLock);

    if (flashWriteBegun || ! isThreadRunning())
        return false;

    askJobToStop();
    return true;
}

bool FirmwareUpgrader::hasFlashWriteBegun() const
{
    const juce::ScopedLock sl (stopLock);
    return flashWriteBegun;
}

bool FirmwareUpgrader::beginFlashWrite()
{
    const juce::ScopedLock sl (stopLock);

    // A guarded stop that returned true has already set this flag, so the commit is refused; plain
    // askJobToStop takes no lock and can still arrive after it.
    if (threadShouldExit())
        return false;

    flashWriteBegun = true;
    return true;
}

void FirmwareUpgrader::stopJob (int graceMs)
{
    // A wake-up left for a thread that has already ended would cut the next job's first pause short.
    if (! isThreadRunning())
        return;

    askJobToStop();

    if (! waitForThreadToExit (graceMs))
    {
        httpClient.cancel();
        // -1 waits without limit, as the members must outlive the thread.
        waitForThreadToExit (-1);
    }
}

void FirmwareUpgrader::setJobProgress (double newProgress)
{
    jobProgress.store (newProgress);

    if (progressSink != nullptr)
        progressSink->setProgress (newProgress);

    if (progressObserver != nullptr)
        progressObserver (newProgress);
}

void FirmwareUpgrader::setJobStatus (const juce::String& text)
{
    {
        // The lock ends before the sink is called, so a slow sink does not hold up getJobStatus.
        const juce::ScopedLock sl (statusLock);
        statusText = text;
    }

    if (progressSink != nullptr)
        progressSink->setStatusMessage (text);
}

juce::String FirmwareUpgrader::getJobStatus() const
{
    const juce::ScopedLock sl (statusLock);
    return statusText;
}

// Restores the fields' initial values; errorMessage is kept.
void FirmwareUpgrader::resetDeviceFields()
{
    deviceID = DeviceID::INVALID;
    firmwareVersionBlob = 0xFFFF;
    inBootloaderMode = false;
    deviceConnected = false;
}

} // namespace Quenrow
