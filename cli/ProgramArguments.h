#pragma once

#include <juce_core/juce_core.h>

/** The words after the program's name as the system handed them over, before anything reads
    them: a word that is not valid text on this system is listed apart and never read. */
struct ProgramArguments
{
    juce::StringArray words;        // an unreadable word is empty here
    juce::Array<int> unreadable;    // the positions (from 0) of the words that are not valid text

    /** Words already known to be text (callers in-process). */
    static ProgramArguments of (const juce::StringArray& text)     { return { text, {} }; }
};
