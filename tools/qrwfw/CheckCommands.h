#pragma once

#include <quenrow_commandline/CommandLine.h>

/** Checks that run the application's own verification and list parsing. */
class CheckCommands
{
public:
    /** qrwfw verify: exit status 0 only when the file is valid. */
    static int verify (CommandLine& commandLine);

    /** qrwfw check-list: exit status 0 only when the list is valid. */
    static int checkList (CommandLine& commandLine);
};
