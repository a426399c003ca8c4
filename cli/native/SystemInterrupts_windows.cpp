#include "../SystemInterrupts.h"
#include <windows.h>

namespace
{
    // A console control handler gets no context: it finds the counters here. Set only while counting.
    std::atomic<SystemInterrupts::Counters*> activeCounters { nullptr };
    std::atomic<HANDLE> activeJobEnded { nullptr };

    // How long Windows lets a handler run before it ends the process anyway: the hung-application
    // time-out for a closed console, the wait-to-kill time-out for logoff and shutdown (5000 ms by
    // default), both read from the system; less a margin, so that the handler returns in time.
    DWORD timeWindowsAllows (DWORD event)
    {
        const UINT parameter = event == CTRL_CLOSE_EVENT ? SPI_GETHUNGAPPTIMEOUT : SPI_GETWAITTOKILLTIMEOUT;
        UINT limitMs = 0;

        if (! SystemParametersInfoW (parameter, 0, &limitMs, 0) || limitMs == 0)
            limitMs = 5000;

        constexpr UINT marginMs = 500;
        return limitMs > marginMs ? limitMs - marginMs : 0;
    }

    // Called by Windows on a thread it creates for the event.
    BOOL WINAPI handleConsoleEvent (DWORD event)
    {
        auto* counters = activeCounters.load();

        if (counters == nullptr)
            return FALSE;

        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        {
            counters->ctrlC.fetch_add (1);
            return TRUE;
        }

        // The console is closing, the user logging off or the system shutting down: Windows ends
        // the process once this returns, or when its time-out passes. The job is asked to stop
        // (the edition's main loop reads the count); this thread holds the end off until the job
        // has ended or the time is nearly up. No handler can hold it off longer.
        counters->endRequests.fetch_add (1);

        if (auto jobEnded = activeJobEnded.load())
            WaitForSingleObject (jobEnded, timeWindowsAllows (event));

        return TRUE;
    }
}

SystemInterrupts::SystemInterrupts()
    : jobEndedEvent (CreateEventW (nullptr, TRUE, FALSE, nullptr))
{
}

SystemInterrupts::~SystemInterrupts()
{
    stopCounting();

    if (jobEndedEvent != nullptr)
        CloseHandle (jobEndedEvent);
}

void SystemInterrupts::startCounting()
{
    if (counting)
        return;

    counters.ctrlC = 0;
    counters.endRequests = 0;

    if (jobEndedEvent != nullptr)
        ResetEvent (jobEndedEvent);

    activeJobEnded = jobEndedEvent;
    activeCounters = &counters;
    SetConsoleCtrlHandler (handleConsoleEvent, TRUE);
    counting = true;
}

void SystemInterrupts::stopCounting()
{
    if (! counting)
        return;

    // A handler still waiting returns now: the program is past its job.
    jobEnded();
    SetConsoleCtrlHandler (handleConsoleEvent, FALSE);
    activeCounters = nullptr;
    counting = false;
}

SystemInterrupts::Requests SystemInterrupts::getRequests() const
{
    return { counters.ctrlC.load(), counters.endRequests.load() };
}

void SystemInterrupts::jobEnded()
{
    if (jobEndedEvent != nullptr)
        SetEvent (jobEndedEvent);
}
