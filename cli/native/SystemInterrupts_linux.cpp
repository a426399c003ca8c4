#include "../SystemInterrupts.h"
#include <csignal>
#include <iterator>

namespace
{
    // A signal handler gets no argument: it finds the counter here. Set only while counting.
    std::atomic<std::atomic<int>*> activeCounter { nullptr };

    static_assert (std::atomic<int>::is_always_lock_free && std::atomic<std::atomic<int>*>::is_always_lock_free,
                   "a signal handler may only touch lock-free atomics");

    const int countedSignals[] = { SIGINT, SIGTERM, SIGHUP };
    struct sigaction previousActions[3];

    // Called by the kernel on whichever thread it picks: only async-signal-safe work.
    extern "C" void countInterrupt (int)
    {
        if (auto* counter = activeCounter.load())
            counter->fetch_add (1);
    }
}

SystemInterrupts::~SystemInterrupts()
{
    stopCounting();
}

void SystemInterrupts::startCounting()
{
    if (counting)
        return;

    presses = 0;
    activeCounter = &presses;

    struct sigaction action {};
    action.sa_handler = countInterrupt;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;   // blocking calls of the job's threads carry on

    for (size_t i = 0; i < std::size (countedSignals); ++i)
        sigaction (countedSignals[i], &action, &previousActions[i]);

    counting = true;
}

void SystemInterrupts::stopCounting()
{
    if (! counting)
        return;

    for (size_t i = 0; i < std::size (countedSignals); ++i)
        sigaction (countedSignals[i], &previousActions[i], nullptr);

    activeCounter = nullptr;
    counting = false;
}
