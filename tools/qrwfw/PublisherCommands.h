#pragma once

#include <quenrow_commandline/CommandLine.h>

/** What the firmware publisher runs: packing containers and writing the list reply.
    Built on the simulated server's own container code, not on the application's. */
class PublisherCommands
{
public:
    /** qrwfw pack: exit status 0 when the container was written. */
    static int pack (CommandLine& commandLine);

    /** qrwfw list: exit status 0 when the list was written. */
    static int list (CommandLine& commandLine);
};
