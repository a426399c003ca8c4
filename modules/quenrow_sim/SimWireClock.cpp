#include "SimWireClock.h"
#include <juce_core/juce_core.h>
#include <chrono>
#include <thread>

namespace QuenrowSim
{

SimWireClock::SimWireClock (Now nowFunction, Sleep sleepFunction)
    : clock (nowFunction ? std::move (nowFunction) : Now ([] { return juce::Time::getMillisecondCounterHiRes(); })),
      sleep (sleepFunction ? std::move (sleepFunction)
                           : Sleep ([] (double ms) { std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (ms)); }))
{
}

void SimWireClock::wait (double ms)
{
    waitUntil (deadlineAfter (ms));
}

void SimWireClock::waitUntil (double deadline)
{
    // A sleep may end early (a signal) or late (the scheduler): only the deadline counts.
    for (auto remaining = deadline - clock(); remaining > 0; remaining = deadline - clock())
        sleep (remaining);

    reached (deadline);
}

double SimWireClock::deadlineAfter (double ms)
{
    const auto start = clock();
    std::lock_guard<std::mutex> l (lock);
    const auto deadline = start + juce::jmax (0.0, ms) - carriedMs;
    carriedMs = 0;

    // May lie in the past: the wait then ends at once and reached() carries the rest on.
    return deadline;
}

void SimWireClock::reached (double deadline)
{
    const auto lateness = clock() - deadline;
    std::lock_guard<std::mutex> l (lock);
    carriedMs = juce::jmax (0.0, lateness);
}

double SimWireClock::getCarriedMs() const
{
    std::lock_guard<std::mutex> l (lock);
    return carriedMs;
}

} // namespace QuenrowSim
