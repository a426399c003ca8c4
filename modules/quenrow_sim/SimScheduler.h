#pragma once

#include <juce_core/juce_core.h>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace QuenrowSim
{

/**
    A thread of the simulator's own that runs tasks at a given time, in time order (tasks
    due at the same time run in the order they were scheduled). Pending tasks are dropped
    when it is destroyed.
*/
class SimScheduler
{
public:
    explicit SimScheduler (const juce::String& threadName);
    ~SimScheduler();

    /** Runs `task` on this scheduler's thread after `delayMs` (0 = as soon as possible). Any thread. */
    void schedule (double delayMs, std::function<void()> task);

    /** Blocks until nothing is due before now + `horizonMs` and no task runs, or until `timeoutMs`. Not from a task. */
    bool waitUntilIdle (int timeoutMs, double horizonMs = 0);

    /** True when called from this scheduler's thread. */
    bool isSchedulerThread() const;

private:
    void run();

    mutable std::mutex lock;
    std::condition_variable wakeUp, idle;
    std::multimap<std::pair<double, uint64_t>, std::function<void()>> tasks;
    uint64_t nextSequence = 0;
    bool running = false;
    bool stopping = false;
    juce::String name;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (SimScheduler)
};

} // namespace QuenrowSim
