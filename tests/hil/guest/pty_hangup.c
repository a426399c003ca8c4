/*
    Runs a program on a terminal of its own and closes that terminal under it, as a terminal
    window closed by its owner: the kernel hangs the terminal up (SIGHUP to the program, its
    controlling process; every later write fails with EIO) and a second SIGHUP follows, as the
    shell forwards one to its jobs.

    usage: quenrow-hil-pty --log FILE --hangup-when REGEX [--stdout FILE] [--time-limit S] -- PROGRAM [ARGUMENT...]

    The program gets a new pty as its controlling terminal and as standard input and error (and
    output, unless --stdout names a file for it). Everything it writes to the terminal goes to
    the log as it comes. The terminal is closed the moment a line of it (split at \r and \n, as
    progress rewritten in place is) matches the extended REGEX; the log then gets
    "hangup after S s". At the end the log gets "exit N" or "signal N", and so does this
    program's standard output. Exits 0 when the terminal was hung up and the program ended,
    1 when it ended first, 124 when it outlived the time limit (default 600 s: then it is
    killed), 2 for bad arguments.
*/
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double secondsSince (const struct timespec* start)
{
    struct timespec now;
    clock_gettime (CLOCK_MONOTONIC, &now);
    return (double) (now.tv_sec - start->tv_sec) + (double) (now.tv_nsec - start->tv_nsec) / 1e9;
}

static int usage (void)
{
    fprintf (stderr, "usage: quenrow-hil-pty --log FILE --hangup-when REGEX [--stdout FILE] [--time-limit S] -- PROGRAM [ARGUMENT...]\n");
    return 2;
}

/* True while a SIGHUP waits for the process (the process-wide pending set in /proc): two that
   came before the first was taken would count as one, as standard signals do not queue. */
static int hangupPending (pid_t pid)
{
    char path[64], text[256];
    snprintf (path, sizeof path, "/proc/%d/status", (int) pid);
    FILE* status = fopen (path, "r");
    unsigned long long pending = 0;

    if (status == NULL)
        return 0;

    while (fgets (text, sizeof text, status) != NULL)
        if (sscanf (text, "ShdPnd: %llx", &pending) == 1)
            break;

    fclose (status);
    return (pending & (1ull << (SIGHUP - 1))) != 0;
}

/* Waits until the program has taken its SIGHUP, or it ended, or the time is up. */
static int hasEnded (pid_t pid)
{
    siginfo_t info;
    memset (&info, 0, sizeof info);
    return waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

static void waitForDelivery (pid_t pid, const struct timespec* start, double timeLimit)
{
    while (hangupPending (pid) && ! hasEnded (pid) && secondsSince (start) < timeLimit)
        usleep (1000);
}

/* The line being written: progress rewritten in place starts over at \r. */
static char line[4096];
static size_t lineLength = 0;

static int lineMatches (const regex_t* pattern)
{
    line[lineLength] = 0;
    return lineLength > 0 && regexec (pattern, line, 0, NULL, 0) == 0;
}

int main (int argc, char* argv[])
{
    const char *logPath = NULL, *when = NULL, *stdoutPath = NULL;
    double timeLimit = 600;
    int first = -1;

    for (int i = 1; i < argc; ++i)
    {
        if (strcmp (argv[i], "--") == 0)                            { first = i + 1; break; }
        else if (strcmp (argv[i], "--log") == 0 && i + 1 < argc)         logPath = argv[++i];
        else if (strcmp (argv[i], "--hangup-when") == 0 && i + 1 < argc) when = argv[++i];
        else if (strcmp (argv[i], "--stdout") == 0 && i + 1 < argc)      stdoutPath = argv[++i];
        else if (strcmp (argv[i], "--time-limit") == 0 && i + 1 < argc)  timeLimit = atof (argv[++i]);
        else return usage();
    }

    if (logPath == NULL || when == NULL || first < 0 || first >= argc || timeLimit <= 0)
        return usage();

    regex_t pattern;

    if (regcomp (&pattern, when, REG_EXTENDED | REG_NOSUB) != 0)
    {
        fprintf (stderr, "quenrow-hil-pty: not an extended regular expression: %s\n", when);
        return 2;
    }

    FILE* log = fopen (logPath, "w");
    int output = stdoutPath != NULL ? open (stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;

    if (log == NULL || (stdoutPath != NULL && output < 0))
    {
        perror ("quenrow-hil-pty");
        return 2;
    }

    setvbuf (log, NULL, _IONBF, 0);

    int master = -1, slave = -1;
    struct winsize size = { 24, 100, 0, 0 };

    if (openpty (&master, &slave, NULL, NULL, &size) != 0)
    {
        perror ("quenrow-hil-pty: openpty");
        return 2;
    }

    struct timespec start;
    clock_gettime (CLOCK_MONOTONIC, &start);
    const pid_t child = fork();

    if (child < 0)
    {
        perror ("quenrow-hil-pty: fork");
        return 2;
    }

    if (child == 0)
    {
        /* A session of its own with the pty as its controlling terminal: the program is the
           terminal's controlling process, whom the kernel sends SIGHUP on a hangup. */
        close (master);
        setsid();

        if (ioctl (slave, TIOCSCTTY, 0) != 0)
            _exit (126);

        dup2 (slave, 0);
        dup2 (output >= 0 ? output : slave, 1);
        dup2 (slave, 2);

        if (slave > 2)
            close (slave);

        if (output > 2)
            close (output);

        execv (argv[first], argv + first);
        _exit (127);
    }

    close (slave);

    if (output >= 0)
        close (output);

    int hungUp = 0, status = 0, ended = 0;

    while (! ended)
    {
        if (secondsSince (&start) > timeLimit)
        {
            kill (child, SIGKILL);
            waitpid (child, &status, 0);
            fprintf (log, "\ntime limit of %.0f s passed: killed\n", timeLimit);
            printf ("timeout\n");
            return 124;
        }

        if (! hungUp)
        {
            struct pollfd ready = { master, POLLIN, 0 };

            if (poll (&ready, 1, 100) > 0)
            {
                char bytes[1024];
                const ssize_t count = read (master, bytes, sizeof bytes);

                if (count > 0)
                {
                    fwrite (bytes, 1, (size_t) count, log);

                    for (ssize_t i = 0; i < count && ! hungUp; ++i)
                    {
                        if (bytes[i] == '\r' || bytes[i] == '\n')
                        {
                            lineLength = 0;
                            continue;
                        }

                        if (lineLength < sizeof line - 1)
                            line[lineLength++] = bytes[i];

                        if (lineMatches (&pattern))
                        {
                            /* The window goes: the kernel hangs the terminal up and sends SIGHUP;
                               once the program has taken it, the shell's follows. */
                            const double at = secondsSince (&start);
                            close (master);
                            waitForDelivery (child, &start, timeLimit);
                            kill (child, SIGHUP);
                            waitForDelivery (child, &start, timeLimit);
                            hungUp = 1;
                            fprintf (log, "\nhangup after %.2f s on \"%s\"; both SIGHUPs taken after %.3f s\n",
                                     at, line, secondsSince (&start) - at);
                        }
                    }
                }
            }
        }
        else
        {
            usleep (50 * 1000);
        }

        const pid_t done = waitpid (child, &status, WNOHANG);

        if (done == child)
            ended = 1;
    }

    if (WIFEXITED (status))
    {
        fprintf (log, "exit %d after %.2f s\n", WEXITSTATUS (status), secondsSince (&start));
        printf ("exit %d\n", WEXITSTATUS (status));
    }
    else
    {
        fprintf (log, "signal %d after %.2f s\n", WTERMSIG (status), secondsSince (&start));
        printf ("signal %d\n", WTERMSIG (status));
    }

    return hungUp ? 0 : 1;
}
