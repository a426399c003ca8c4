#include "FirmwareUpgrader.h"

namespace Quenrow
{

FirmwareUpgrader::FirmwareUpgrader (FinishedCallback onFinished, PlatformServices& services)
    : juce::ThreadWithProgressWindow ("Firmware update in progress", true, false, 10000, {}, nullptr),
      bootloaderComm (services.usb),
      onFirmwareUpgradeFinished (std::move (onFinished)),
      settings (services.settings)
{
    if (auto* window = getAlertWindow())
    {
        window->setColour (juce::AlertWindow::backgroundColourId, juce::Colours::darkgrey);
        window->setColour (juce::AlertWindow::textColourId, juce::Colours::white);

        // A bar looks its colours up on itself, not on its window.
        for (auto* child : window->getChildren())
        {
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
            {
                bar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xFF90A0B0));
                bar->setColour (juce::ProgressBar::foregroundColourId, juce::Colours::white);
            }
        }
    }

    midiComm = std::make_unique<MIDISysExComm> (services.midiPorts);
    httpClient.setCertificateAuthorities (settings.firmwareServerAuthorities);
}

FirmwareUpgrader::~FirmwareUpgrader()
{
    // The thread must have ended before any member goes. Ask it to exit, give it the
    // usual second, and never let it be killed: cancel a network read and keep waiting.
    signalThreadShouldExit();
    notify();

    if (! waitForThreadToExit (1000))
    {
        httpClient.cancel();
        waitForThreadToExit (-1);
    }

    midiComm = nullptr;
}

void FirmwareUpgrader::threadComplete (bool)
{
    const auto outcomeMessage = jobSucceeded ? juce::String() : errorMessage;

    if (onFirmwareUpgradeFinished != nullptr)
        onFirmwareUpgradeFinished (jobSucceeded, outcomeMessage);

    if (auto* window = getAlertWindow())
        window->setName ("Firmware update in progress");
}

void FirmwareUpgrader::setJobProgress (double newProgress)
{
    jobProgress.store (newProgress);
    setProgress (newProgress);

    if (progressObserver != nullptr)
        progressObserver (newProgress);
}

void FirmwareUpgrader::setJobStatus (const juce::String& text)
{
    {
        const juce::ScopedLock sl (statusLock);
        statusText = text;
    }

    setStatusMessage (text);
}

juce::String FirmwareUpgrader::getJobStatus() const
{
    const juce::ScopedLock sl (statusLock);
    return statusText;
}

void FirmwareUpgrader::resetDeviceFields()
{
    deviceID = DeviceID::INVALID;
    firmwareVersionBlob = 0xFFFF;
    inBootloaderMode = false;
    deviceConnected = false;
}

} // namespace Quenrow
