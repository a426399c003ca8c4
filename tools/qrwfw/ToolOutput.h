/*
 * Sends results to stdout and errors to stderr, so a result can be redirected without messages in
 * it. fail() and usage() hand back the matching exit status, which lets a command print and leave
 * in one return statement.
 */
#pragma once

#include <juce_core/juce_core.h>
#include <iostream>

/** Exit statuses and the two output streams of qrwfw. */
struct ToolOutput
{
    static constexpr int success = 0;
    static constexpr int failure = 1;
    static constexpr int usageError = 2;

    static void print (const juce::String& text)      { std::cout << text << std::endl; }

    static int fail (const juce::String& message)
    {
        std::cerr << "qrwfw: " << message << std::endl;
        return failure;
    }

    static int usage (const juce::String& command, const juce::String& message)
    {
        std::cerr << "qrwfw " << command << ": " << message << "\n"
                  << "Try 'qrwfw " << command << " --help'." << std::endl;
        return usageError;
    }
};
