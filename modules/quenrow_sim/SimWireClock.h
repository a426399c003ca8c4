#pragma once

#include <functional>
#include <mutex>

namespace QuenrowSim
{

/**
    The modelled time of one simulated link. Every wait ends at an absolute deadline on a
    monotonic clock: the time asked for, counted from the call, less what the previous wait
    overslept. The operating system wakes a sleeper late (a 1 ms sleep takes 1.1 to 1.4 ms
    on a loaded machine); carrying that lateness into the next deadline makes a run of waits
    last what the model says in total, so a benchmark measures the product, not the sleeps.
    The time the caller spends between waits is its own and is never taken off.

    Thread-safe; meant for one caller at a time, as a link is used.
*/
class SimWireClock
{
public:
    /** Milliseconds on a monotonic clock. */
    using Now = std::function<double()>;
    /** Sleeps about that many milliseconds (possibly longer). */
    using Sleep = std::function<void (double)>;

    /** Runs on juce::Time::getMillisecondCounterHiRes() and the thread's own sleep unless told otherwise. */
    explicit SimWireClock (Now now = {}, Sleep sleep = {});

    /** Blocks the calling thread until `ms` of modelled time have passed. Any thread. */
    void wait (double ms);

    /** Blocks until a deadline from deadlineAfter, then carries its lateness on. Any thread. */
    void waitUntil (double deadline);

    /** Starts a wait that ends elsewhere (or after work done meanwhile): its deadline on this clock, possibly already past
        when earlier waits overslept by more than `ms`. Any thread. */
    double deadlineAfter (double ms);

    /** Ends a wait started with deadlineAfter; its lateness carries into the next deadline. Any thread. */
    void reached (double deadline);

    /** Lateness carried into the next deadline, in ms. */
    double getCarriedMs() const;

    /** The clock's current time in ms. */
    double now() const      { return clock(); }

private:
    Now clock;
    Sleep sleep;
    mutable std::mutex lock;
    double carriedMs = 0;
};

} // namespace QuenrowSim
