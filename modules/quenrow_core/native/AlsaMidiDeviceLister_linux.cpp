#include "AlsaMidiDeviceLister_linux.h"
#include <alsa/asoundlib.h>
#include <sys/stat.h>

namespace Quenrow
{

namespace
{
    constexpr const char* sequencerNode = "/dev/snd/seq";

    // As JUCE names its own client, so other programs see one name for this application.
    juce::String clientName()
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            return app->getApplicationName();

        return "JUCE";
    }
}

AlsaMidiDeviceLister::AlsaMidiDeviceLister() = default;

AlsaMidiDeviceLister::~AlsaMidiDeviceLister()
{
    close();
}

bool AlsaMidiDeviceLister::ensureOpen()
{
    if (sequencer != nullptr)
        return true;

    // Without the device node alsa-lib would only print an error: do not call it.
    struct stat node {};

    if (::stat (sequencerNode, &node) != 0)
        return false;

    const NodeIdentity identity { node.st_dev, node.st_ino, node.st_ctime };

    if (openFailed && identity == failedNode)
        return false;

    snd_seq_t* handle = nullptr;

    if (snd_seq_open (&handle, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0 || handle == nullptr)
    {
        openFailed = true;
        failedNode = identity;
        return false;
    }

    openFailed = false;
    snd_seq_nonblock (handle, 1);
    snd_seq_set_client_name (handle, clientName().toRawUTF8());
    sequencer = handle;
    return true;
}

void AlsaMidiDeviceLister::close()
{
    if (sequencer != nullptr)
        snd_seq_close (std::exchange (sequencer, nullptr));
}

void AlsaMidiDeviceLister::list (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs)
{
    inputs.clearQuick();
    outputs.clearQuick();

    if (! ensureOpen())
        return;

    snd_seq_system_info_t* systemInfo = nullptr;
    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_t* portInfo = nullptr;
    snd_seq_system_info_alloca (&systemInfo);
    snd_seq_client_info_alloca (&clientInfo);
    snd_seq_port_info_alloca (&portInfo);

    if (snd_seq_system_info (sequencer, systemInfo) != 0)
    {
        // The sequencer went wrong under us: start afresh, but only once its node changes.
        struct stat node {};

        if (::stat (sequencerNode, &node) == 0)
        {
            openFailed = true;
            failedNode = { node.st_dev, node.st_ino, node.st_ctime };
        }

        close();
        return;
    }

    // The same walk as JUCE's, so that names, order and identifiers are the ones it opens.
    // Like JUCE's, it starts after client 0 (the zeroed info names it), so the System ports are left out.
    auto numClients = snd_seq_system_info_get_cur_clients (systemInfo);

    while (--numClients >= 0)
    {
        if (snd_seq_query_next_client (sequencer, clientInfo) != 0)
            continue;

        auto numPorts = snd_seq_client_info_get_num_ports (clientInfo);
        const auto client = snd_seq_client_info_get_client (clientInfo);

        snd_seq_port_info_set_client (portInfo, client);
        snd_seq_port_info_set_port (portInfo, -1);

        while (--numPorts >= 0)
        {
            if (snd_seq_query_next_port (sequencer, portInfo) != 0)
                continue;

            const auto capabilities = snd_seq_port_info_get_capability (portInfo);
            const juce::MidiDeviceInfo device (juce::String (snd_seq_port_info_get_name (portInfo)),
                                               juce::String (client) + "-" + juce::String (snd_seq_port_info_get_port (portInfo)));

            if ((capabilities & SND_SEQ_PORT_CAP_SUBS_READ) != 0)
                inputs.add (device);

            if ((capabilities & SND_SEQ_PORT_CAP_SUBS_WRITE) != 0)
                outputs.add (device);
        }
    }
}

int AlsaMidiDeviceLister::cardOfClient (int client)
{
    if (client < 0 || ! ensureOpen())
        return -1;

    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_client_info_alloca (&clientInfo);

    if (snd_seq_get_any_client_info (sequencer, client, clientInfo) != 0)
        return -1;

    // Set by the kernel for the clients a card makes; -1 for programs (they have a pid instead).
    return snd_seq_client_info_get_card (clientInfo);
}

} // namespace Quenrow
