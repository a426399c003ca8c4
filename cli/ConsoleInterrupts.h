#pragma once

/**
    What a terminal, a script or the system asks of the program while a job runs. Between
    startCounting() and stopCounting() none of these ends the program: each is counted, and the
    edition decides (JobRunner). Outside that window they end the program as usual: nothing then
    has the unit half done.

    Two kinds, kept apart because only one of them may ever leave a unit worse off than a stop:
    - Ctrl-C (and Ctrl-Break on Windows), a person at the keyboard: the first asks the job to stop,
      the second quits at once.
    - An end request (SIGTERM, SIGHUP, any number of them; on Windows the console closed, logoff,
      shutdown): the job is asked to stop, never more.
*/
class ConsoleInterrupts
{
public:
    struct Requests
    {
        int ctrlC = 0;
        int endRequests = 0;

        bool any() const noexcept       { return ctrlC > 0 || endRequests > 0; }
    };

    virtual ~ConsoleInterrupts() = default;

    /** Main thread: counting starts from nothing. */
    virtual void startCounting() = 0;

    /** Main thread: Ctrl-C and the end requests end the program again. */
    virtual void stopCounting() = 0;

    /** Any thread: what came since startCounting(). */
    virtual Requests getRequests() const = 0;

    /** Main thread: the job's thread has ended and the unit is where the report will say. A
        system that gives the program only a moment after an end request (Windows, closing the
        console) may let it end from now on. */
    virtual void jobEnded() = 0;
};
