#pragma once

#include <quenrow_upgrade/DesktopServices.h>

namespace QuenrowSim
{

/** A desktop for runs without a user: no box is shown and no page opened. The upgrade job
    itself never uses either; only the shell does. */
class SilentDesktop : public Quenrow::DesktopServices
{
public:
    // Called on the message thread; nothing to show in a run without a user.
    void showMessageBox (const juce::MessageBoxOptions&, std::function<void (int)>) override {}

    // Called on the message thread; there is no browser.
    bool openWebPage (const juce::URL&) override   { return false; }
};

} // namespace QuenrowSim
