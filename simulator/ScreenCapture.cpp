/*
 * Composes one picture out of separate windows in two passes. The first collects the visible
 * windows and native boxes and grows a rectangle that covers them; the second paints each one at
 * its screen position relative to that rectangle's corner. Saving builds on this picture, while
 * the search for an alert window is independent of it.
 */
#include "ScreenCapture.h"

juce::Image ScreenCapture::captureWindows()
{
    auto& desktop = juce::Desktop::getInstance();
    juce::Array<juce::Component*> windows;
    juce::Rectangle<int> area;

    const auto include = [&area] (juce::Rectangle<int> bounds)
    {
        area = area.isEmpty() ? bounds : area.getUnion (bounds);
    };

    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* window = desktop.getComponent (i);

        if (window != nullptr && window->isVisible() && ! window->getBounds().isEmpty())
        {
            windows.add (window);
            include (window->getScreenBounds());
        }
    }

    // Taken before the canvas is sized, since a native box may reach beyond every JUCE window.
    const auto nativeBoxes = captureNativeBoxes();

    for (const auto& box : nativeBoxes)
        include (box.screenBounds);

    if (area.isEmpty())
        return {};

    // Leaves a 16 pixel margin: one 800 x 600 window at (100, 50) gives an 832 x 632 picture from
    // (84, 34), with the window drawn at (16, 16).
    area = area.expanded (16);
    juce::Image picture (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    juce::Graphics g (picture);
    g.fillAll (juce::Colour (0xFF2B2F33));

    // The desktop keeps its windows back to front.
    for (auto* window : windows)
    {
        const auto snapshot = window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f);
        const auto topLeft = window->getScreenPosition() - area.getPosition();
        g.setOpacity (1.0f);   // images are drawn with the current colour's opacity
        g.drawImageAt (snapshot, topLeft.x, topLeft.y);
        g.setColour (juce::Colours::black.withAlpha (0.6f));
        g.drawRect (juce::Rectangle<int> (topLeft.x, topLeft.y, snapshot.getWidth(), snapshot.getHeight()).expanded (1));
    }

    // Native boxes are modal, so they are in front.
    for (const auto& box : nativeBoxes)
    {
        g.setOpacity (1.0f);
        g.drawImageAt (box.picture, box.screenBounds.getX() - area.getX(), box.screenBounds.getY() - area.getY());
    }

    return picture;
}

bool ScreenCapture::saveWindowsAsPNG (const juce::File& file)
{
    const auto picture = captureWindows();

    if (! picture.isValid() || ! file.getParentDirectory().createDirectory())
        return false;

    // A FileOutputStream appends to an existing file, so an old picture has to go first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (picture, out);
}

juce::AlertWindow* ScreenCapture::findTopAlertWindow()
{
    auto& modals = *juce::ModalComponentManager::getInstance();

    // Index 0 is the frontmost modal component, so the first match is the topmost alert.
    for (int i = 0; i < modals.getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modals.getModalComponent (i)))
            if (alert->isShowing())
                return alert;

    return nullptr;
}
