#include "../SystemInterrupts.h"
#include <csignal>
#include <iterator>

namespace
{
    // A signal handler gets no argument: it finds the counters here. Set only while counting.
    std::atomic<SystemInterrupts::Counters*> activeCounters { nullptr };

    static_assert (std::atomic<int>::is_always_lock_free && std::atomic<SystemInterrupts::Counters*>::is_always_lock_free,
                   "a signal handler may only touch lock-free atomics");

    // SIGINT is Ctrl-C. SIGTERM is a service manager's or a script's stop; SIGHUP a closed
    // terminal, which sends it twice (the shell forwards one, the kernel sends one): end requests.
    const int countedSignals[] = { SIGINT, SIGTERM, SIGHUP };
    struct sigaction previousActions[std::size (countedSignals)];

    // Called by the kernel on whichever thread it picks: only async-signal-safe work.
    extern "C" void countInterrupt (int signalNumber)
    {
        if (auto* counters = activeCounters.load())
            (signalNumber == SIGINT ? counters->ctrlC : counters->endRequests).fetch_add (1);
    }
}

SystemInterrupts::SystemInterrupts() = default;

SystemInterrupts::~SystemInterrupts()
{
    stopCounting();
}

void SystemInterrupts::startCounting()
{
    if (counting)
        return;

    counters.ctrlC = 0;
    counters.endRequests = 0;
    activeCounters = &counters;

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

    activeCounters = nullptr;
    counting = false;
}

SystemInterrupts::Requests SystemInterrupts::getRequests() const
{
    return { counters.ctrlC.load(), counters.endRequests.load() };
}

// A signal makes nobody wait: the program carries on until it is done.
void SystemInterrupts::jobEnded() {}
