// Serves a scenario's firmware catalogue over HTTPS on 127.0.0.1 for the hardware-in-the-loop
// rig, until SIGTERM or SIGINT. The guest reaches it as https://firmware.quenrow.com/ through
// qemu's forwarding, with the certificate the rig made for that name.

#include <quenrow_sim/server/ContainerBuilder.h>
#include <quenrow_sim/server/FirmwareCatalogue.h>
#include <quenrow_sim/server/FirmwareServer.h>
#include <quenrow_sim/SimWire.h>

#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace
{
    const char* const usage =
        "Usage: quenrow-hil-firmware-server --catalogue upgrade|downgrade|cadenzor|soak\n"
        "                                   --certificate PEM --key PEM\n"
        "                                   --port-file FILE [--image-file FILE]\n"
        "\n"
        "  upgrade    Tikka II: 3.0 and 2.7 (the unit on 2.7 is offered 3.0)\n"
        "  downgrade  Tikka II: 2.5 and 2.0 (a unit on 2.7 is newer than the list)\n"
        "  cadenzor   Cadenzor: 3.0 and 2.7\n"
        "  soak       Tikka II: 3.0 and 2.7; once a firmware file has been fetched, 3.1 is published too\n"
        "  Every release carries code pages 4 to 20; the list names the newest first.\n"
        "\n"
        "  --certificate PEM  the server's certificate chain; --key PEM its private key\n"
        "  --port-file FILE   the port is written here once the server listens\n"
        "  --image-file FILE  the newest release's container is written here (the unit's expected image;\n"
        "                     for soak, 3.1's)\n"
        "\n"
        "Prints every request when it stops.\n";

    // One firmware version for one model. Lists of these are kept newest first, and main() relies
    // on that when it takes front() as the newest.
    struct Release
    {
        int modelCode;
        const char* version;
    };

    // An unknown or absent name gives an empty list, which main() answers with the usage text.
    std::vector<Release> releasesFor (const juce::String& catalogueName)
    {
        using namespace QuenrowSim;
        const int tikka = Wire::modelTikkaII, cadenzor = Wire::modelCadenzor;

        if (catalogueName == "upgrade" || catalogueName == "soak")  return { { tikka, "3.0" }, { tikka, "2.7" } };
        if (catalogueName == "downgrade")  return { { tikka, "2.5" }, { tikka, "2.0" } };
        if (catalogueName == "cadenzor")   return { { cadenzor, "3.0" }, { cadenzor, "2.7" } };
        return {};
    }

    // What the catalogue offers once a firmware file has been fetched (a release made while the
    // application is open), newest first; empty: it never changes.
    std::vector<Release> laterReleasesFor (const juce::String& catalogueName)
    {
        const int tikka = QuenrowSim::Wire::modelTikkaII;

        if (catalogueName == "soak")  return { { tikka, "3.1" }, { tikka, "3.0" }, { tikka, "2.7" } };
        return {};
    }

    // Publishes in the order of the list, giving each release code pages 4 to 20.
    QuenrowSim::FirmwareCatalogue catalogueOf (const std::vector<Release>& releases)
    {
        QuenrowSim::FirmwareCatalogue catalogue;

        for (const auto& release : releases)
            catalogue.publish (QuenrowSim::ContainerBuilder (release.modelCode, juce::String (release.version)).withCodePages (4, 20));

        return catalogue;
    }

    // Targets starting with "/?" are queries and do not count; any other target is taken as a file
    // fetch. So "/?a" alone gives false, and "/a" gives true.
    bool anyFileFetched (const juce::StringArray& requests)
    {
        for (const auto& target : requests)
            if (! target.startsWith ("/?"))
                return true;

        return false;
    }

    // Returns the word after the first occurrence of name, or an empty string when the option is
    // absent or is the last word. main() therefore treats a missing value like a missing option.
    juce::String optionValue (const juce::StringArray& args, const juce::String& name)
    {
        const auto index = args.indexOf (name);
        return index >= 0 && index + 1 < args.size() ? args[index + 1] : juce::String();
    }
}

// Exits with 2 for wrong usage, 1 when the image cannot be written or the server cannot start, and
// 0 after a stop signal. The image is written before the port file, so whoever waits for the port
// file finds the image already there.
int main (int argc, char** argv)
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const auto releases = releasesFor (optionValue (args, "--catalogue"));
    const auto laterReleases = laterReleasesFor (optionValue (args, "--catalogue"));
    const auto portFile = optionValue (args, "--port-file");
    const auto imageFile = optionValue (args, "--image-file");
    const auto certificate = optionValue (args, "--certificate");
    const auto key = optionValue (args, "--key");

    if (releases.empty() || portFile.isEmpty() || certificate.isEmpty() || key.isEmpty())
    {
        std::fputs (usage, stderr);
        return 2;
    }

    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGTERM);
    sigaddset (&stopSignals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    const auto catalogue = catalogueOf (releases);

    if (imageFile.isNotEmpty())
    {
        const auto& last = laterReleases.empty() ? releases : laterReleases;
        // Builds a separate catalogue just to get the container: for upgrade the front entry is
        // 3.0, for soak it is 3.1, although the server does not offer that one yet.
        const auto newest = catalogueOf (last).getRelease (last.front().modelCode, last.front().version);

        if (! newest || ! juce::File (imageFile).replaceWithData (newest->getData(), newest->getSize()))
        {
            std::fprintf (stderr, "cannot write %s\n", imageFile.toRawUTF8());
            return 1;
        }
    }

    QuenrowSim::FirmwareServer server (catalogue);

    if (! server.startHttps (juce::File (certificate), juce::File (key)))
    {
        std::fputs ("cannot serve HTTPS on 127.0.0.1 (port or certificate)\n", stderr);
        return 1;
    }

    // Written last and whole: the runner waits for this file to know the server is up.
    const juce::File port (portFile);
    // The text goes into a neighbouring .tmp file, which is then moved to the real name, so a
    // waiting reader does not see a half-written port number. The server has to be started by now,
    // since getPort() supplies the text.
    port.getSiblingFile (port.getFileName() + ".tmp").replaceWithText (juce::String (server.getPort()) + "\n");
    port.getSiblingFile (port.getFileName() + ".tmp").moveFileTo (port);
    std::printf ("serving %s on %s\n", optionValue (args, "--catalogue").toRawUTF8(), server.getBaseURL().toRawUTF8());
    std::fflush (stdout);

    // Until a stop signal: every 100 ms, see whether the later releases are due.
    bool published = laterReleases.empty();
    const timespec tick { 0, 100 * 1000 * 1000 };

    // sigtimedwait returns the signal's number, which is positive, when a stop signal arrives, and
    // -1 when the 100 ms pass without one. A negative result therefore means another round.
    while (sigtimedwait (&stopSignals, nullptr, &tick) < 0)
    {
        // published starts as true for catalogues without later releases and becomes true after
        // the switch, so the catalogue is replaced at most once.
        if (! published && anyFileFetched (server.getRequests()))
        {
            server.setCatalogue (catalogueOf (laterReleases));
            published = true;
            std::printf ("a firmware file was fetched: now publishing %s first\n", laterReleases.front().version);
            std::fflush (stdout);
        }
    }

    // Stopped before the listing, so that no request comes in while the list is printed.
    server.stop();

    for (const auto& request : server.getRequests())
        std::printf ("request %s\n", request.toRawUTF8());

    return 0;
}
