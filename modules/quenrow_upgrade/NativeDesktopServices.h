#pragma once

#include "DesktopServices.h"

namespace Quenrow
{

/** The real desktop: JUCE's native message boxes and the default web browser. */
class NativeDesktopServices : public DesktopServices
{
public:
    void showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> handler) override;
    bool openWebPage (const juce::URL& url) override;

    /** JUCE 7.0.5's alert window answers 1, 0 for two buttons and 1, 2, 0 for three;
        this turns that into the button's position. */
    static int buttonIndexFromResult (int numButtons, int result) noexcept;
};

} // namespace Quenrow
