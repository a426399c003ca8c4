#include "UsbIpUnitServer.h"
#include <csignal>
#include <iostream>

// quenrow-usbip-unit: one simulated Quenrow unit on 127.0.0.1 for a kernel's usbip client.
// Runs until SIGTERM or SIGINT, then writes the transcript and the flash into the state folder.
int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    juce::String error;
    const auto options = QuenrowSim::ServerOptions::parse (args, error);

    if (! options.has_value())
    {
        std::cerr << "quenrow-usbip-unit: " << error << "\n" << QuenrowSim::ServerOptions::usage();
        return 2;
    }

    // Every thread started from here on inherits the blocked signals; only sigwait below sees them.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGPIPE, SIG_IGN);

    QuenrowSim::UsbIpUnitServer server (*options);

    if (! server.start (error))
    {
        std::cerr << "quenrow-usbip-unit: " << error << "\n";
        return 1;
    }

    std::cout << "quenrow-usbip-unit: serving on 127.0.0.1:" << server.getPort() << std::endl;

    int received = 0;
    sigwait (&signals, &received);

    server.stop();
    return 0;
}
