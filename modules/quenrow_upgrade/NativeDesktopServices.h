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

    /** Turns what JUCE 7.0.5's native box reports into the pressed button's position (0, 1, 2).
        The reports differ per OS (native/NativeMessageBoxResult_<os>.cpp). */
    static int buttonIndexFromResult (int numButtons, int result) noexcept;
};

} // namespace Quenrow
