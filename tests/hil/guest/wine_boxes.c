/*
    Runs under Wine beside the Windows edition in the rig's guest and reads its native boxes
    through Win32, as Windows itself holds them: the title of every visible dialog window
    (class "#32770", which task dialogs and message boxes both use) and the texts of its child
    windows (the message's static text, the buttons). X shows only a window's title; the
    message is drawn by Wine into the window's pixels.

    usage: quenrow-hil-boxes.exe watch
             Until killed: "watching" once Wine's desktop is ready for windows, then one line per
             box that appears, changes or goes, on stdout (UTF-8):
               box 0xHWND "TITLE" | Static: "text" | Button: "text" @ X,Y ...
             where X,Y is a button's centre in screen coordinates (Wine's screen is the X
             screen when it runs without a virtual desktop), for a click through X.
               gone 0xHWND "TITLE"
             Newlines in a text are written as \n, a backslash as \\.
*/
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#define MAX_BOXES 32
#define MAX_LINE 8192

typedef struct
{
    HWND window;
    char line[MAX_LINE];
} Box;

typedef struct
{
    Box boxes[MAX_BOXES];
    int count;
} BoxList;

/* Appends a UTF-16 text as escaped UTF-8; stops quietly at the end of the buffer. */
static void appendText (char* out, size_t size, const wchar_t* text)
{
    char utf8[4096];
    size_t used = strlen (out);
    int n = WideCharToMultiByte (CP_UTF8, 0, text, -1, utf8, (int) sizeof (utf8), NULL, NULL);

    if (n <= 0)
        utf8[0] = 0;

    for (const char* c = utf8; *c != 0 && used + 3 < size; ++c)
    {
        if (*c == '\r')
            continue;

        if (*c == '\n' || *c == '\\')
        {
            out[used++] = '\\';
            out[used++] = *c == '\n' ? 'n' : '\\';
        }
        else
        {
            out[used++] = *c;
        }
    }

    out[used] = 0;
}

static void appendAscii (char* out, size_t size, const char* text)
{
    size_t used = strlen (out);
    snprintf (out + used, size - used, "%s", text);
}

/* Called by EnumChildWindows on this thread for each child of a box. */
static BOOL CALLBACK addChildText (HWND child, LPARAM data)
{
    char* line = (char*) data;
    wchar_t className[64] = { 0 }, text[2048] = { 0 };

    if (! IsWindowVisible (child) || GetWindowTextW (child, text, 2048) <= 0)
        return TRUE;

    GetClassNameW (child, className, 64);
    appendAscii (line, MAX_LINE, " | ");
    appendText (line, MAX_LINE, className);
    appendAscii (line, MAX_LINE, ": \"");
    appendText (line, MAX_LINE, text);
    appendAscii (line, MAX_LINE, "\"");

    RECT r;

    if (wcscmp (className, L"Button") == 0 && GetWindowRect (child, &r))
    {
        char centre[48];
        snprintf (centre, sizeof (centre), " @ %ld,%ld", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        appendAscii (line, MAX_LINE, centre);
    }

    return TRUE;
}

static void describe (HWND window, char* line)
{
    wchar_t title[512] = { 0 };
    GetWindowTextW (window, title, 512);
    snprintf (line, MAX_LINE, "box 0x%llx \"", (unsigned long long) (ULONG_PTR) window);
    appendText (line, MAX_LINE, title);
    appendAscii (line, MAX_LINE, "\"");
    EnumChildWindows (window, addChildText, (LPARAM) line);
}

static BOOL isVisibleDialog (HWND window)
{
    wchar_t className[16] = { 0 };
    GetClassNameW (window, className, 16);
    return IsWindowVisible (window) && wcscmp (className, L"#32770") == 0;
}

/* Called by EnumWindows on this thread for each top-level window. */
static BOOL CALLBACK collectBox (HWND window, LPARAM data)
{
    BoxList* list = (BoxList*) data;

    if (list->count < MAX_BOXES && isVisibleDialog (window))
    {
        list->boxes[list->count].window = window;
        describe (window, list->boxes[list->count].line);
        list->count++;
    }

    return TRUE;
}

static const Box* findBox (const BoxList* list, HWND window)
{
    for (int i = 0; i < list->count; ++i)
        if (list->boxes[i].window == window)
            return &list->boxes[i];

    return NULL;
}

/* Wine's desktop: explorer gives it the display driver, and a program whose first window comes
   before that gets none ("The explorer process failed to start"). Whoever first asks for the
   desktop window starts explorer but waits only 10 s for it, then makes a desktop window that
   no explorer ever takes over; under emulation explorer takes longer. So explorer is started here,
   before anything asks, and waited for as long as it takes. */
static void startDesktop (void)
{
    STARTUPINFOW startup = { .cb = sizeof (startup) };
    PROCESS_INFORMATION process;
    wchar_t commandLine[] = L"explorer.exe /desktop";

    if (! CreateProcessW (L"C:\\windows\\system32\\explorer.exe", commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
    {
        fprintf (stderr, "explorer did not start (error %lu)\n", GetLastError());
        return;
    }

    WaitForInputIdle (process.hProcess, INFINITE);
    CloseHandle (process.hThread);
    CloseHandle (process.hProcess);

    while (GetPropW (GetDesktopWindow(), L"__wine_display_device_guid") == NULL)
        Sleep (100);
}

static void watch (void)
{
    static BoxList previous, current;

    startDesktop();
    printf ("watching\n");
    fflush (stdout);

    for (;;)
    {
        current.count = 0;
        EnumWindows (collectBox, (LPARAM) &current);

        for (int i = 0; i < current.count; ++i)
        {
            const Box* before = findBox (&previous, current.boxes[i].window);

            if (before == NULL || strcmp (before->line, current.boxes[i].line) != 0)
                printf ("%s\n", current.boxes[i].line);
        }

        for (int i = 0; i < previous.count; ++i)
        {
            if (findBox (&current, previous.boxes[i].window) == NULL)
            {
                /* "box 0x.. "TITLE" | ..." -> "gone 0x.. "TITLE"" */
                char gone[MAX_LINE];
                const char* rest = previous.boxes[i].line + 4;
                const char* bar = strstr (rest, " | ");
                snprintf (gone, sizeof (gone), "gone %.*s", bar != NULL ? (int) (bar - rest) : (int) strlen (rest), rest);
                printf ("%s\n", gone);
            }
        }

        fflush (stdout);
        previous = current;
        Sleep (100);
    }
}

int wmain (int argc, wchar_t** argv)
{
    if (argc == 2 && wcscmp (argv[1], L"watch") == 0)
        watch();

    fprintf (stderr, "usage: quenrow-hil-boxes.exe watch\n");
    return 2;
}
