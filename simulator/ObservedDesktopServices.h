#pragma once

#include <quenrow_upgrade/DesktopServices.h>

/**
    The desktop of the simulator edition: every message box and web page goes to the real
    desktop, and each box's title, message and buttons are kept so that a scripted
    walkthrough can report what the user was shown. Message thread only.
*/
class ObservedDesktopServices : public Quenrow::DesktopServices
{
public:
    struct ShownBox
    {
        juce::String title;
        juce::String message;
        juce::StringArray buttons;
    };

    explicit ObservedDesktopServices (Quenrow::DesktopServices& desktopToUse);

    void showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> handler) override;
    bool openWebPage (const juce::URL& url) override;

    const juce::Array<ShownBox>& getShownBoxes() const noexcept    { return shownBoxes; }
    const juce::StringArray& getOpenedPages() const noexcept       { return openedPages; }

    /** When false, pages are only recorded: a walkthrough must not start a browser. */
    void setOpensPages (bool shouldOpen) noexcept                   { opensPages = shouldOpen; }

private:
    Quenrow::DesktopServices& desktop;
    juce::Array<ShownBox> shownBoxes;
    juce::StringArray openedPages;
    bool opensPages = true;

    JUCE_DECLARE_NON_COPYABLE (ObservedDesktopServices)
};
