#include "../SystemInterrupts.h"
#include <windows.h>

namespace
{
    // A console control handler gets no context: it finds the counter here. Set only while counting.
    std::atomic<std::atomic<int>*> activeCounter { nullptr };

    // Called by Windows on a thread it creates for the event.
    BOOL WINAPI countInterrupt (DWORD event)
    {
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
            return FALSE;   // closing the console or logging off: Windows ends the process anyway

        if (auto* counter = activeCounter.load())
            counter->fetch_add (1);

        return TRUE;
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
    SetConsoleCtrlHandler (countInterrupt, TRUE);
    counting = true;
}

void SystemInterrupts::stopCounting()
{
    if (! counting)
        return;

    SetConsoleCtrlHandler (countInterrupt, FALSE);
    activeCounter = nullptr;
    counting = false;
}
