#pragma once

#include "ConsoleInterrupts.h"

/**
    The console's own Ctrl-C (and on Linux SIGTERM and SIGHUP: a terminal closed or a service
    stopped) for the real program: a POSIX signal handler, or a console control handler on
    Windows (native/SystemInterrupts_<os>.cpp). The handler only adds to an atomic counter;
    the edition's main loop reads it. One per process.
*/
class SystemInterrupts : public ConsoleInterrupts
{
public:
    SystemInterrupts() = default;
    ~SystemInterrupts() override;

    void startCounting() override;
    void stopCounting() override;
    int getCount() const override           { return presses.load(); }

private:
    std::atomic<int> presses { 0 };
    bool counting = false;

    SystemInterrupts (const SystemInterrupts&) = delete;
    SystemInterrupts& operator= (const SystemInterrupts&) = delete;
};
