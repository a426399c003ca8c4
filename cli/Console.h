#pragma once

#include <juce_core/juce_core.h>

/** The process's console, per OS (native/Console_<os>.cpp). */
class Console
{
public:
    /** Before any output: on Windows the console shows UTF-8, as the program writes it. */
    Console();

    /** Gives the console back as it was. */
    ~Console();

    /** For a program that ends without its destructors. */
    void restore();

    /** The program's arguments after its name, as Unicode text whatever the system's code page. */
    static juce::StringArray getArguments (int argc, char* argv[]);

    static bool isStandardInputATerminal();
    static bool isStandardErrorATerminal();

private:
    unsigned int previousOutputCodePage = 0;

    JUCE_DECLARE_NON_COPYABLE (Console)
};
