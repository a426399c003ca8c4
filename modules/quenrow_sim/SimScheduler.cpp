/*
 * Runs timed tasks one by one on a single thread. Callers add to a map ordered by due time, then
 * sequence number; run() sleeps until the first entry is due, takes it out and calls it. One mutex
 * guards the map and flags.
 */
#include "SimScheduler.h"

namespace QuenrowSim
{

namespace
{
    double nowMs()  { return juce::Time::getMillisecondCounterHiRes(); }
}

// The thread starts here, so it must stay the last member declared: run() uses all the others at
// once.
SimScheduler::SimScheduler (const juce::String& threadName)
    : name (threadName),
      thread ([this] { run(); })
{
}

SimScheduler::~SimScheduler()
{
    {
        // Set under the lock, so run() can't miss the wake-up between testing the flag and
        // waiting.
        std::lock_guard<std::mutex> l (lock);
        stopping = true;
    }

    wakeUp.notify_all();
    thread.join();
}

void SimScheduler::schedule (double delayMs, std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> l (lock);
        tasks.emplace (std::make_pair (nowMs() + juce::jmax (0.0, delayMs), nextSequence++), std::move (task));
    }

    wakeUp.notify_all();
}

bool SimScheduler::isSchedulerThread() const
{
    return std::this_thread::get_id() == thread.get_id();
}

bool SimScheduler::waitUntilIdle (int timeoutMs, double horizonMs)
{
    jassert (! isSchedulerThread());

    const auto horizon = nowMs() + horizonMs;
    std::unique_lock<std::mutex> l (lock);

    return idle.wait_for (l, std::chrono::milliseconds (timeoutMs), [&]
    {
        return ! running && (tasks.empty() || tasks.begin()->first.first > horizon);
    });
}

void SimScheduler::run()
{
    juce::Thread::setCurrentThreadName (name);
    std::unique_lock<std::mutex> l (lock);

    while (! stopping)
    {
        if (tasks.empty())
        {
            idle.notify_all();
            wakeUp.wait (l);
            continue;
        }

        const auto due = tasks.begin()->first.first;
        const auto now = nowMs();

        if (due > now)
        {
            idle.notify_all();
            // The cast truncates: 0.0004 ms left gives 0 µs, and the added 1 prevents a zero wait.
            wakeUp.wait_for (l, std::chrono::microseconds ((int64_t) ((due - now) * 1000.0) + 1));
            continue;
        }

        auto task = std::move (tasks.begin()->second);
        tasks.erase (tasks.begin());
        running = true;
        // Unlocked so that the task itself can call schedule().
        l.unlock();

        task();

        l.lock();
        running = false;
    }

    tasks.clear();
    idle.notify_all();
}

} // namespace QuenrowSim
