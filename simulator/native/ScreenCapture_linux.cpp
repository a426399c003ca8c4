#include "../ScreenCapture.h"

// On Linux every window this process shows, the native boxes included, is a JUCE component:
// each is drawn from its own snapshot.
juce::Image ScreenCapture::captureWindows()
{
    auto& desktop = juce::Desktop::getInstance();
    juce::Array<juce::Component*> windows;
    juce::Rectangle<int> area;

    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* window = desktop.getComponent (i);

        if (window != nullptr && window->isVisible() && ! window->getBounds().isEmpty())
        {
            windows.add (window);
            area = area.isEmpty() ? window->getScreenBounds() : area.getUnion (window->getScreenBounds());
        }
    }

    if (windows.isEmpty())
        return {};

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

    return picture;
}
