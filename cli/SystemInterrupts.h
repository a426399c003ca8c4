#pragma once

#include "ConsoleInterrupts.h"
#include <atomic>

/**
    The real program's ConsoleInterrupts (native/SystemInterrupts_<os>.cpp): POSIX signal
    handlers for SIGINT, SIGTERM and SIGHUP, or a console control handler on Windows. The
    handlers only add to atomic counters; the edition's main loop reads them. One per process.
*/
class SystemInterrupts : public ConsoleInterrupts
{
public:
    SystemInterrupts();
    ~SystemInterrupts() override;

    void startCounting() override;
    void stopCounting() override;
    Requests getRequests() const override;
    void jobEnded() override;

    /** The counters a handler adds to. */
    struct Counters
    {
        std::atomic<int> ctrlC { 0 };
        std::atomic<int> endRequests { 0 };
    };

private:
    Counters counters;
    bool counting = false;
    void* jobEndedEvent = nullptr;   // Windows: what a handler for the console's end waits for

    SystemInterrupts (const SystemInterrupts&) = delete;
    SystemInterrupts& operator= (const SystemInterrupts&) = delete;
};
