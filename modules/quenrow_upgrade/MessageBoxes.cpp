/*
 * Builds the options for message boxes with one, two or three buttons and shows nothing itself.
 * Each public builder starts from the same base of icon, title, message and component, then
 * appends its buttons, replacing an empty caption with an English default.
 */
#include "MessageBoxes.h"

namespace Quenrow
{

namespace
{
    // Adds no button, so each caller must append its own; their number later reaches
    // buttonIndexFromResult through getNumButtons().
    juce::MessageBoxOptions baseOptions (juce::MessageBoxIconType icon, const juce::String& title,
                                         const juce::String& message, juce::Component* associatedComponent)
    {
        return juce::MessageBoxOptions().withIconType (icon)
                                        .withTitle (title)
                                        .withMessage (message)
                                        .withAssociatedComponent (associatedComponent);
    }

    // Only a zero-length text counts as missing: a single space is kept as the caption. The
    // fallback should stay plain ASCII, which juce::String expects of a char pointer.
    juce::String orDefault (const juce::String& text, const char* fallback)
    {
        return text.isEmpty() ? juce::String (fallback) : text;
    }
}

juce::MessageBoxOptions makeOptionsOk (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                                       const juce::String& buttonText, juce::Component* associatedComponent)
{
    return baseOptions (icon, title, message, associatedComponent)
             .withButton (orDefault (buttonText, "OK"));
}

juce::MessageBoxOptions makeOptionsOkCancel (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                                             const juce::String& button1Text, const juce::String& button2Text,
                                             juce::Component* associatedComponent)
{
    // The order of the withButton calls sets the positions, so cancelling is 1 here but 2 in the
    // three-button box.
    return baseOptions (icon, title, message, associatedComponent)
             .withButton (orDefault (button1Text, "OK"))
             .withButton (orDefault (button2Text, "Cancel"));
}

juce::MessageBoxOptions makeOptionsYesNoCancel (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                                                const juce::String& button1Text, const juce::String& button2Text,
                                                const juce::String& button3Text, juce::Component* associatedComponent)
{
    // With only button2Text given as "Skip", the captions become Yes, Skip, Cancel, and Skip is
    // position 1.
    return baseOptions (icon, title, message, associatedComponent)
             .withButton (orDefault (button1Text, "Yes"))
             .withButton (orDefault (button2Text, "No"))
             .withButton (orDefault (button3Text, "Cancel"));
}

} // namespace Quenrow
