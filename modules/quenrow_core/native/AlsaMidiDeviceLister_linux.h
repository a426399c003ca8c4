#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <sys/types.h>

struct _snd_seq;

namespace Quenrow
{

/**
    Lists the ALSA sequencer's MIDI ports exactly as JUCE's ALSA backend does (same capability
    filter, same names, identifiers "client-port" that juce::MidiInput/MidiOutput::openDevice
    accept), but through one sequencer client of its own that stays open.

    JUCE's process-wide client lives only as long as its open ports, so listing through JUCE
    while no port is open creates and deletes a sequencer client every time (announced to every
    other MIDI program), and without /dev/snd/seq each attempt prints an ALSA error to stderr.
    Here ALSA is not called at all while /dev/snd/seq is missing, and a failed open is tried
    again only once that device node has changed.

    Not thread-safe: its owner serialises the calls.
*/
class AlsaMidiDeviceLister
{
public:
    AlsaMidiDeviceLister();
    ~AlsaMidiDeviceLister();

    /** Replaces both lists with the ports others can send to us (inputs) and we can send to (outputs), in the system's order. */
    void list (juce::Array<juce::MidiDeviceInfo>& inputs, juce::Array<juce::MidiDeviceInfo>& outputs);

    /** The sound card whose kernel client this sequencer client is (snd_seq_client_info_get_card:
        the card of a card's own MIDI ports, USB-MIDI among them); -1 for a program's client, an
        unknown client, or no sequencer. */
    int cardOfClient (int client);

    /** True once a sequencer client is open, so the ports listed can be opened through JUCE. */
    bool hasSequencer() const noexcept     { return sequencer != nullptr; }

private:
    struct NodeIdentity
    {
        dev_t device = 0;
        ino_t inode = 0;
        time_t changed = 0;
        bool operator== (const NodeIdentity& other) const noexcept
        {
            return device == other.device && inode == other.inode && changed == other.changed;
        }
    };

    bool ensureOpen();
    void close();

    _snd_seq* sequencer = nullptr;
    bool openFailed = false;
    NodeIdentity failedNode;

    JUCE_DECLARE_NON_COPYABLE (AlsaMidiDeviceLister)
};

} // namespace Quenrow
