/*
    Keeps one vhci-hcd port of the guest attached to a USB/IP server, like a cable that is
    plugged back in whenever the device goes away.

    usage: quenrow-hil-attach HOST-IPV4 PORT BUSID [VHCI-PORT]

    Loop: import BUSID (OP_REQ_IMPORT), hand the socket to the kernel through
    /sys/devices/platform/vhci_hcd.0/attach, then watch the port in the status file. When the
    server drops the device (it ends the connection with a malformed header, which makes vhci
    disconnect) the port goes back to "free" and the device is imported again. A refused import
    (the unit is restarting or unplugged) or a failed connection is retried every 100 ms.
    Every event goes to stdout with the time since start, for the guest's log.

    Without VHCI-PORT the device goes to the first free port of its speed's hub at every import.
    With it, always to that port (a cable that stays in its socket): with two units, a unit that
    re-imports while the other's port is free would otherwise come back at the other's place.
    vhci's port n of the high-speed hub is the USB place 1-(n+1) in the guest.
*/
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define VHCI_DIR "/sys/devices/platform/vhci_hcd.0"

enum
{
    usbipVersion = 0x0111,
    opReqImport = 0x8003,
    opRepImport = 0x0003,
    busIdSize = 32,
    exportedDeviceSize = 312,   /* struct usbip_usb_device on the wire */
    vdevStateNull = 4,          /* enum usbip_device_status: port free */
    usbSpeedSuper = 5
};

static volatile sig_atomic_t stopRequested = 0;

static void onSignal (int sig)
{
    (void) sig;
    stopRequested = 1;
}

static double secondsSinceStart (void)
{
    static struct timespec start;
    struct timespec now;

    if (start.tv_sec == 0 && start.tv_nsec == 0)
        clock_gettime (CLOCK_MONOTONIC, &start);

    clock_gettime (CLOCK_MONOTONIC, &now);
    return (double) (now.tv_sec - start.tv_sec) + (double) (now.tv_nsec - start.tv_nsec) / 1e9;
}

static void sleepMs (int ms)
{
    struct timespec t = { ms / 1000, (long) (ms % 1000) * 1000000L };
    nanosleep (&t, NULL);
}

static int readExactly (int fd, void* buffer, size_t size)
{
    size_t done = 0;

    while (done < size)
    {
        ssize_t n = read (fd, (char*) buffer + done, size - done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return -1;

        done += (size_t) n;
    }

    return 0;
}

static uint32_t be32At (const unsigned char* p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

/* Connects with a bounded wait (send and receive time-outs of 2 s cover a stuck relay). */
static int connectTo (const char* host, int port)
{
    struct sockaddr_in address;
    struct timeval timeout = { 2, 0 };
    int one = 1;
    int fd = socket (AF_INET, SOCK_STREAM, 0);

    if (fd < 0)
        return -1;

    memset (&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);

    if (inet_pton (AF_INET, host, &address.sin_addr) != 1)
    {
        close (fd);
        return -1;
    }

    setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    /* As usbip's own tool does: small URBs must not wait for Nagle. */
    setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt (fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

    if (connect (fd, (struct sockaddr*) &address, sizeof address) != 0)
    {
        close (fd);
        return -1;
    }

    return fd;
}

struct ImportedDevice
{
    uint32_t devId;   /* busnum << 16 | devnum */
    uint32_t speed;   /* enum usb_device_speed */
    unsigned vendor, product;
};

/* One OP_REQ_IMPORT exchange. Returns 0 and fills device, 1 when the server refused, -1 on a broken exchange. */
static int importDevice (int fd, const char* busId, struct ImportedDevice* device)
{
    unsigned char request[8 + busIdSize];
    unsigned char reply[8];
    unsigned char exported[exportedDeviceSize];

    memset (request, 0, sizeof request);
    request[0] = usbipVersion >> 8;
    request[1] = usbipVersion & 0xff;
    request[2] = opReqImport >> 8;
    request[3] = opReqImport & 0xff;
    strncpy ((char*) request + 8, busId, busIdSize - 1);

    if (write (fd, request, sizeof request) != (ssize_t) sizeof request)
        return -1;

    if (readExactly (fd, reply, sizeof reply) != 0)
        return -1;

    if (((reply[2] << 8) | reply[3]) != opRepImport)
        return -1;

    if (be32At (reply + 4) != 0)
        return 1;

    if (readExactly (fd, exported, sizeof exported) != 0)
        return -1;

    /* path[256] busid[32] busnum devnum speed idVendor idProduct ... */
    device->devId = (be32At (exported + 288) << 16) | (be32At (exported + 292) & 0xffff);
    device->speed = be32At (exported + 296);
    device->vendor = (unsigned) ((exported[300] << 8) | exported[301]);
    device->product = (unsigned) ((exported[302] << 8) | exported[303]);
    return 0;
}

/*
    Reads vhci's status file: "hub port sta spd dev sockfd local_busid" lines such as
    "hs  0000 004 000 00000000 000000 0-0". Returns the state of wantedPort (-1 when it is not
    listed, -2 when the file cannot be read) and sets freePort to the first free port of a hub
    kind ("hs" for USB 2 speeds, "ss" for SuperSpeed), -1 when there is none.
*/
static int readPortState (int wantedPort, const char* hubKind, int* freePort)
{
    char line[256];
    int state = -1;
    FILE* status = fopen (VHCI_DIR "/status", "r");

    *freePort = -1;

    if (status == NULL)
        return -2;

    while (fgets (line, sizeof line, status) != NULL)
    {
        char hub[8];
        int port, portState;

        if (sscanf (line, "%7s %d %d", hub, &port, &portState) != 3)
            continue;

        if (port == wantedPort)
            state = portState;

        if (*freePort < 0 && portState == vdevStateNull && strcmp (hub, hubKind) == 0)
            *freePort = port;
    }

    fclose (status);
    return state;
}

static int attachToVhci (int port, int sockFd, const struct ImportedDevice* device)
{
    char text[64];
    int length = snprintf (text, sizeof text, "%d %d %u %u", port, sockFd, device->devId, device->speed);
    FILE* attach = fopen (VHCI_DIR "/attach", "w");
    int ok;

    if (attach == NULL)
        return -1;

    ok = fwrite (text, 1, (size_t) length, attach) == (size_t) length;
    ok = (fclose (attach) == 0) && ok;
    return ok ? 0 : -1;
}

int main (int argc, char** argv)
{
    const char* host;
    const char* busId;
    int serverPort;
    int fixedPort = -1;
    int attachedPort = -1;
    int lastProblem = 0;

    if (argc != 4 && argc != 5)
    {
        fprintf (stderr, "usage: %s HOST-IPV4 PORT BUSID [VHCI-PORT]\n", argv[0]);
        return 2;
    }

    host = argv[1];
    serverPort = atoi (argv[2]);
    busId = argv[3];

    if (argc == 5)
    {
        char* end = NULL;
        long port = strtol (argv[4], &end, 10);

        if (end == argv[4] || *end != 0 || port < 0 || port > 255)
        {
            fprintf (stderr, "%s: VHCI-PORT must be a port number of vhci's status file\n", argv[0]);
            return 2;
        }

        fixedPort = (int) port;
    }

    signal (SIGTERM, onSignal);
    signal (SIGINT, onSignal);
    signal (SIGPIPE, SIG_IGN);
    setvbuf (stdout, NULL, _IOLBF, 0);
    secondsSinceStart();

    while (! stopRequested)
    {
        struct ImportedDevice device;
        int freePort, fd, result;
        const char* hubKind;

        if (attachedPort >= 0)
        {
            int state = readPortState (attachedPort, "hs", &freePort);

            if (state != vdevStateNull)
            {
                sleepMs (20);
                continue;
            }

            printf ("[%8.3f] attach: port %d free again (device gone)\n", secondsSinceStart(), attachedPort);
            attachedPort = -1;
        }

        fd = connectTo (host, serverPort);

        if (fd < 0)
        {
            if (lastProblem != 1)
                printf ("[%8.3f] attach: cannot connect to %s:%d (%s), retrying\n", secondsSinceStart(), host, serverPort, strerror (errno));

            lastProblem = 1;
            sleepMs (100);
            continue;
        }

        result = importDevice (fd, busId, &device);

        if (result != 0)
        {
            if (lastProblem != 2 + result)
                printf ("[%8.3f] attach: import of %s %s, retrying\n", secondsSinceStart(), busId,
                        result > 0 ? "refused (nothing exported)" : "broken off");

            lastProblem = 2 + result;
            close (fd);
            sleepMs (100);
            continue;
        }

        hubKind = device.speed >= usbSpeedSuper ? "ss" : "hs";

        /* vhci reads this socket itself: a receive time-out left on it ends in EAGAIN, which vhci
           takes for a dead link ("connection timed out with pending urbs") and unplugs the device. */
        {
            struct timeval none = { 0, 0 };
            setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
            setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        }

        if (fixedPort >= 0)
        {
            /* Its own port only; the port's state says whether it is free (and of which hub it is
               is vhci's business: a port of the wrong speed refuses the attach below). */
            int state = readPortState (fixedPort, hubKind, &freePort);

            if (state != vdevStateNull)
            {
                if (lastProblem != 5)
                    printf ("[%8.3f] attach: port %d is not free (state %d), waiting\n", secondsSinceStart(), fixedPort, state);

                lastProblem = 5;
                close (fd);
                sleepMs (100);
                continue;
            }

            freePort = fixedPort;
        }
        else if (readPortState (-1, hubKind, &freePort) == -2 || freePort < 0)
        {
            printf ("[%8.3f] attach: no free %s port on vhci\n", secondsSinceStart(), hubKind);
            close (fd);
            sleepMs (100);
            continue;
        }

        if (attachToVhci (freePort, fd, &device) != 0)
        {
            printf ("[%8.3f] attach: writing %s/attach failed (%s)\n", secondsSinceStart(), VHCI_DIR, strerror (errno));
            close (fd);
            sleepMs (100);
            continue;
        }

        /* The kernel holds its own reference to the socket now. */
        close (fd);
        attachedPort = freePort;
        lastProblem = 0;
        printf ("[%8.3f] attach: %04x:%04x attached on port %d (devid 0x%08x, speed %u)\n",
                secondsSinceStart(), device.vendor, device.product, freePort, device.devId, device.speed);
    }

    return 0;
}
