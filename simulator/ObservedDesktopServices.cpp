/*
 * Notes each request in its own lists, then forwards it to the wrapped desktop; the walkthrough
 * polls the list of boxes from a timer.
 */
#include "ObservedDesktopServices.h"

ObservedDesktopServices::ObservedDesktopServices (Quenrow::DesktopServices& desktopToUse)
    : desktop (desktopToUse)
{
}

void ObservedDesktopServices::showMessageBox (const juce::MessageBoxOptions& options, std::function<void (int)> handler)
{
    ShownBox box { options.getTitle(), options.getMessage(), {} };

    for (int i = 0; i < options.getNumButtons(); ++i)
        box.buttons.add (options.getButtonText (i));

    // Recorded before forwarding, because a native box may run its own modal loop, and the
    // walkthrough's timer must find the entry meanwhile.
    shownBoxes.add (box);
    desktop.showMessageBox (options, std::move (handler));
}

bool ObservedDesktopServices::openWebPage (const juce::URL& url)
{
    openedPages.add (url.toString (true));
    return opensPages ? desktop.openWebPage (url) : true;
}
