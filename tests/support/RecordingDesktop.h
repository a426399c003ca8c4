#pragma once

#include <quenrow_upgrade/DesktopServices.h>
#include <gtest/gtest.h>
#include <vector>

namespace QuenrowTest
{

/** A desktop that records every message box and web page instead of showing them, and lets
    a test press a box's buttons. */
class RecordingDesktop : public Quenrow::DesktopServices
{
public:
    struct Box
    {
        juce::MessageBoxIconType icon;
        juce::String title;
        juce::String message;
        juce::StringArray buttons;
        std::function<void (int)> handler;
    };

    // Called on the message thread by the code under test.
    void showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> handler) override
    {
        Box box { options.getIconType(), options.getTitle(), options.getMessage(), {}, std::move (handler) };

        for (int i = 0; i < options.getNumButtons(); ++i)
            box.buttons.add (options.getButtonText (i));

        boxes.push_back (std::move (box));
    }

    // Called on the message thread by the code under test.
    bool openWebPage (const juce::URL& url) override
    {
        openedPages.add (url.toString (true));
        return true;
    }

    const Box& lastBox() const
    {
        if (boxes.empty())
            throw std::runtime_error ("no message box was shown");

        return boxes.back();
    }

    /** Presses button N of the last box, as the native box would report it. */
    void press (int buttonIndex)
    {
        const auto& box = lastBox();
        ASSERT_LT (buttonIndex, box.buttons.size());

        if (box.handler != nullptr)
            box.handler (buttonIndex);
    }

    void clear()
    {
        boxes.clear();
        openedPages.clear();
    }

    std::vector<Box> boxes;
    juce::StringArray openedPages;
};

} // namespace QuenrowTest
