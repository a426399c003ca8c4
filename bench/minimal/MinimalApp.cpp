// The yardstick for start time and idle memory: a JUCE window with two buttons and nothing
// else, built with JUCE's own defaults (no curl, no web browser).

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{

class TwoButtons : public juce::Component
{
public:
    TwoButtons()
    {
        addAndMakeVisible (first);
        addAndMakeVisible (second);
        setSize (330, 170);
    }

    void resized() override
    {
        first.setBounds (75, 35, 180, 40);
        second.setBounds (75, 95, 180, 40);
    }

private:
    juce::TextButton first { "First" };
    juce::TextButton second { "Second" };
};

class MinimalWindow : public juce::DocumentWindow
{
public:
    MinimalWindow()
        : DocumentWindow ("Minimal JUCE App", juce::Colours::darkgrey, DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (std::make_unique<TwoButtons>().release(), true);
        centreWithSize (getWidth(), getHeight());
        setVisible (true);
    }

    // Message thread: the title bar's close button.
    void closeButtonPressed() override
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }
};

class MinimalApp : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override       { return "Minimal JUCE App"; }
    const juce::String getApplicationVersion() override    { return "1.0.0"; }

    // Message thread.
    void initialise (const juce::String&) override  { window = std::make_unique<MinimalWindow>(); }
    void shutdown() override                        { window = nullptr; }

private:
    std::unique_ptr<MinimalWindow> window;
};

} // namespace

START_JUCE_APPLICATION (MinimalApp)
