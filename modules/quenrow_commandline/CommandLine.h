#pragma once

#include <juce_core/juce_core.h>

/** The arguments after the command word: "--name value" options, flags and positional words.
    Each take... call removes what it used, so leftovers can be reported as unknown.

    Not juce::ArgumentList: that one trims and unquotes every argument and drops empty ones (a
    folder named " pkg" or "'pkg'" would become another), reads long options' values only as
    "--name=value", and reports through juce::ConsoleApplication's exceptions and std::cout
    rather than to the caller. */
class CommandLine
{
public:
    explicit CommandLine (const juce::StringArray& arguments);

    /** True and value set when "--name value" is present; false when absent.
        A missing value or a repeated option is recorded as an error. */
    bool takeOption (const juce::String& name, juce::String& value);

    /** Every value of a repeatable option, in order. */
    juce::StringArray takeRepeatedOption (const juce::String& name);

    bool takeFlag (const juce::String& name);

    /** The words that are not options; call after taking every option. */
    juce::StringArray takePositional();

    /** The first problem found so far, or the first unknown option left; empty when all is well. */
    juce::String getError() const;

private:
    juce::StringArray args;
    juce::String error;
};
