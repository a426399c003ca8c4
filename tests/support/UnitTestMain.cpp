#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The message manager exists for the whole run, so code that posts to the message thread works;
// tests on this thread pump it with runDispatchLoopUntil.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
