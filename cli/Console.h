#pragma once

#include "ProgramArguments.h"

/** The process's console, per OS (native/Console_<os>.cpp). */
class Console
{
public:
    /** Before any output: on Windows the console shows UTF-8, as the program writes it; on
        Linux SIGPIPE is ignored, so that a closed pipe is a failed write, not the end. */
    Console();

    /** Gives the console back as it was. */
    ~Console();

    /** For a program that ends without its destructors. */
    void restore();

    /** The program's arguments after its name, as Unicode text whatever the system's code
        page. An argument that is not valid text on this system (Linux: not UTF-8; Windows: an
        unpaired surrogate) is not read: it is listed as unreadable. */
    static ProgramArguments getArguments (int argc, char* argv[]);

    /** False when the working folder's own name is not valid text here: a relative path
        cannot be resolved against it then. */
    static bool isWorkingFolderReadable();

    static bool isStandardInputATerminal();
    static bool isStandardErrorATerminal();

private:
    unsigned int previousOutputCodePage = 0;

    JUCE_DECLARE_NON_COPYABLE (Console)
};
