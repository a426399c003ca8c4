#pragma once

#include <atomic>

/**
    Ctrl-C while a job runs. Between startCounting() and stopCounting() a press does not end
    the program: it is counted, and the edition decides (the first asks the job to stop at its
    next step boundary, the second quits at once after saying what state the unit is in).
    Outside that window Ctrl-C ends the program as usual: nothing then has the unit half done.
*/
class ConsoleInterrupts
{
public:
    virtual ~ConsoleInterrupts() = default;

    /** Main thread. */
    virtual void startCounting() = 0;

    /** Main thread: Ctrl-C ends the program again. */
    virtual void stopCounting() = 0;

    /** Any thread: presses since startCounting(). */
    virtual int getCount() const = 0;
};
