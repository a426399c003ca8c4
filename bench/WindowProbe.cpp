/*
 * Times how long a program takes to put its window on the X display, then samples its memory and
 * ends it. The constructor opens one X connection and subscribes to the root window's events, and
 * launch() works on that connection: it empties the queue, forks, waits for a map event with the
 * wanted title, idles, reads the kernel's memory sums and reaps the child. Emptying before the
 * fork matters, since an older map event with the same title would otherwise end the wait at once.
 */
#include "WindowProbe.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace QuenrowBench
{

namespace
{
    // A steady clock, so that a change of the system time during a launch cannot distort the
    // measured start.
    double secondsNow()
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    Display* asDisplay (void* d)    { return static_cast<Display*> (d); }

    // A window may be gone by the time its name is asked for: that is no reason to stop.
    int ignoreXError (Display*, XErrorEvent*)   { return 0; }

    /** Installs the tolerant handler for its lifetime and puts the previous one back. */
    struct TolerantXErrors
    {
        TolerantXErrors() : previous (XSetErrorHandler (ignoreXError)) {}
        ~TolerantXErrors()   { XSetErrorHandler (previous); }
        int (*previous) (Display*, XErrorEvent*);
    };

    // Empty when the window has no name or has already gone. The text is copied into the string
    // before the property's memory goes back to Xlib.
    juce::String windowName (Display* d, Window w)
    {
        XTextProperty property {};

        if (XGetWMName (d, w, &property) == 0 || property.value == nullptr)
            return {};

        juce::String name (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (property.value)),
                           (size_t) property.nitems);
        XFree (property.value);
        return name;
    }

    /** A field of a live process's /proc/PID/smaps_rollup (the kernel's sums over all its mappings), in MiB. */
    double rollupMiB (pid_t pid, const std::string& field)
    {
        std::ifstream rollup ("/proc/" + std::to_string (pid) + "/smaps_rollup");

        // The colon is part of the match, so "Pss" does not pick up a line such as "Pss_Anon:".
        // The kernel gives kB: 51200 becomes 50 MiB. An unreadable file yields 0.
        for (std::string line; std::getline (rollup, line);)
            if (line.rfind (field + ":", 0) == 0)
                return std::stod (line.substr (field.size() + 1)) / 1024.0;

        return 0;
    }

    // Asks politely first: 200 polls of 10 ms give the child about 2 s to exit before SIGKILL.
    // Both paths wait for the pid, so no zombie is left.
    void endChild (pid_t pid)
    {
        kill (pid, SIGTERM);

        for (int i = 0; i < 200; ++i)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
                return;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }
}

WindowProbe::WindowProbe()
{
    auto* d = XOpenDisplay (nullptr);

    if (d != nullptr)
    {
        XSelectInput (d, DefaultRootWindow (d), SubstructureNotifyMask);
        XSync (d, False);
    }

    display = d;
}

WindowProbe::~WindowProbe()
{
    if (display != nullptr)
        XCloseDisplay (asDisplay (display));
}

WindowProbe::Launch WindowProbe::launch (const juce::String& executable, const juce::String& windowTitle, double idleSeconds)
{
    Launch result;
    auto* d = asDisplay (display);
    const TolerantXErrors tolerant;

    if (d == nullptr)
    {
        result.problem = "no X display";
        return result;
    }

    // Whatever was mapped before this launch is not its window.
    XSync (d, False);

    while (XPending (d) > 0)
    {
        XEvent discarded;
        XNextEvent (d, &discarded);
    }

    const auto start = secondsNow();
    const auto pid = fork();

    if (pid == 0)
    {
        const auto quiet = open ("/dev/null", O_WRONLY);
        dup2 (quiet, STDOUT_FILENO);
        dup2 (quiet, STDERR_FILENO);

        execl (executable.toRawUTF8(), executable.toRawUTF8(), static_cast<char*> (nullptr));
        // _exit rather than exit: the child must not run the parent's exit handlers or flush
        // stream buffers duplicated by the fork.
        _exit (127);
    }

    if (pid < 0)
    {
        result.problem = "fork failed";
        return result;
    }

    const auto giveUp = start + 20.0;
    const auto connection = ConnectionNumber (d);

    while (! result.shown && secondsNow() < giveUp)
    {
        // The child's exit is looked for only once the queue is empty, so events already received
        // are handled first.
        if (XPending (d) == 0)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
            {
                result.problem = "exited before showing its window";
                return result;
            }

            fd_set readable;
            FD_ZERO (&readable);
            FD_SET (connection, &readable);
            // Set up afresh on each pass because Linux select() changes it. The 20 ms bound how
            // late an early exit or the deadline is noticed.
            timeval tick { 0, 20000 };
            select (connection + 1, &readable, nullptr, nullptr, &tick);
            continue;
        }

        XEvent event;
        XNextEvent (d, &event);

        if (event.type == MapNotify && windowName (d, event.xmap.window) == windowTitle)
        {
            result.startSeconds = secondsNow() - start;
            result.shown = true;
        }
    }

    if (! result.shown)
    {
        result.problem = "no window titled \"" + windowTitle + "\" within 20 s";
        endChild (pid);
        return result;
    }

    std::this_thread::sleep_for (std::chrono::duration<double> (idleSeconds));
    result.pssMiB = rollupMiB (pid, "Pss");
    result.residentMiB = rollupMiB (pid, "Rss");
    endChild (pid);
    return result;
}

} // namespace QuenrowBench
