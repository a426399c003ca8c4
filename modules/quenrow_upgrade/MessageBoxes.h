/*
 * Declares builders that return a filled juce::MessageBoxOptions by value, ready for a call such
 * as NativeDesktopServices::showMessageBox, whose handler receives the pressed button's position.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Quenrow
{

// The option builders of later JUCE 7 releases; buttons are numbered 0, 1, 2 in the order given.
juce::MessageBoxOptions makeOptionsOk (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                                       const juce::String& buttonText = {}, juce::Component* associatedComponent = nullptr);

// Captions go by position: passing {} and then "Later" keeps "OK" on the first button and changes
// only the second.
juce::MessageBoxOptions makeOptionsOkCancel (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                                             const juce::String& button1Text = {}, const juce::String& button2Text = {},
                                             juce::Component* associatedComponent = nullptr);

// To give a component but keep the default captions, pass {} for all three texts first.
juce::MessageBoxOptions makeOptionsYesNoCancel (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                                                const juce::String& button1Text = {}, const juce::String& button2Text = {},
                                                const juce::String& button3Text = {}, juce::Component* associatedComponent = nullptr);

} // namespace Quenrow
