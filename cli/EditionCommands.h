#pragma once

#include "CommandContext.h"

class CommandLine;

/** One command of the edition: the dispatcher lists it in the overview, prints its help and runs it. */
struct EditionCommand
{
    const char* name;
    const char* summary;    // its line in the overview
    const char* help;       // what 'COMMAND --help' prints

    /** Message thread. Takes its options from the command line (the dispatcher has taken the
        global ones), fills the report and returns the exit status. */
    int (*run) (CommandContext&, CommandLine&, CommandReport&);
};

/** The commands, one source each (CheckCommand.cpp, ListCommand.cpp, UpgradeCommand.cpp,
    FetchCommand.cpp); the dispatcher's table (CommandLineEdition.cpp) puts them in order. */
struct EditionCommands
{
    static const EditionCommand check;
    static const EditionCommand list;
    static const EditionCommand upgrade;
    static const EditionCommand fetch;
};
