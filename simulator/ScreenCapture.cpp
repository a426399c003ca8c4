#include "ScreenCapture.h"

bool ScreenCapture::saveWindowsAsPNG (const juce::File& file)
{
    const auto picture = captureWindows();

    if (! picture.isValid() || ! file.getParentDirectory().createDirectory())
        return false;

    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (picture, out);
}

juce::AlertWindow* ScreenCapture::findTopAlertWindow()
{
    auto& modals = *juce::ModalComponentManager::getInstance();

    for (int i = 0; i < modals.getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modals.getModalComponent (i)))
            if (alert->isShowing())
                return alert;

    return nullptr;
}
