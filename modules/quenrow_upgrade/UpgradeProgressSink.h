#pragma once

#include <juce_core/juce_core.h>

namespace Quenrow
{

/**
    Where a running job shows how far it got: the application's modal progress window, or the
    command-line edition's console. The worker calls it from its own thread; an implementation
    hands the values to the thread that shows them.
*/
class UpgradeProgressSink
{
public:
    virtual ~UpgradeProgressSink() = default;

    /** Worker thread: a fraction from 0 to 1. */
    virtual void setProgress (double newProgress) = 0;

    /** Worker thread: the step's sentence, ending in "...". */
    virtual void setStatusMessage (const juce::String& newStatusMessage) = 0;
};

} // namespace Quenrow
