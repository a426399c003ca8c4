#include <gtest/gtest.h>
#include <quenrow_core/JuceMidiPorts.h>
#include <quenrow_core/MIDISysExComm.h>
#include <alsa/asoundlib.h>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

// The real MIDI seam on Linux: JUCE's ALSA backend and our own sequencer client.
using Quenrow::MIDISysExComm;

//==============================================================================
namespace
{
    /** Sends everything written to fd 2 (also by C libraries) into a file while it exists. */
    class StderrCapture
    {
    public:
        StderrCapture()
        {
            std::fflush (stderr);
            // A duplicate keeps the original stderr open, because dup2 closes what fd 2 refers to.
            saved = ::dup (2);
            ::dup2 (fileno (file.get()), 2);
        }

        ~StderrCapture()    { restore(); }

        // Ends the capture and returns its text; whatever is written afterwards goes to the
        // original stderr again.
        std::string take()
        {
            restore();
            // Writing through fd 2 moved the shared file offset to the end, so reading has to
            // start over from the beginning.
            std::rewind (file.get());
            std::string text;

            for (int c; (c = std::fgetc (file.get())) != EOF;)
                text += (char) c;

            return text;
        }

    private:
        void restore()
        {
            // A negative value means already restored, so the destructor does nothing after
            // take().
            if (saved < 0)
                return;

            std::fflush (stderr);
            ::dup2 (saved, 2);
            ::close (saved);
            saved = -1;
        }

        std::unique_ptr<FILE, int (*) (FILE*)> file { std::tmpfile(), &std::fclose };
        int saved = -1;
    };
}

TEST (SysExLinkRealSeam, PollsTheDeviceListsWithoutWritingToStderr)
{
    const bool hasSequencer = juce::File ("/dev/snd/seq").exists();
    StderrCapture capture;

    {
        Quenrow::JuceMidiPorts ports;
        MIDISysExComm comm (ports);

        // About three polls of the device lists on the message thread, and a search.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (800);
        comm.isDeviceConnected();
        comm.listUnits();   // reads each unit's place: its client's card, then sysfs
        EXPECT_FALSE (ports.getPlaceOf ("20-0").has_value()) << "no sound card here";

        if (! hasSequencer)
        {
            EXPECT_TRUE (comm.midiInputs.isEmpty());
            EXPECT_TRUE (comm.midiOutputs.isEmpty());
            EXPECT_EQ (ports.openOutput ("14-0"), nullptr);
            EXPECT_EQ (ports.openInput ("14-0", &comm), nullptr);
        }
    }

    EXPECT_EQ (capture.take(), "");
}

namespace
{
    /** Counts the sequencer clients that start while it watches (ALSA's System Announce port). */
    class ClientStartWatch
    {
    public:
        ClientStartWatch()
        {
            // Non-blocking mode lets the loop in takeClientStarts() end once the queue is empty
            // instead of waiting for another event.
            if (snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
            {
                sequencer = nullptr;
                return;
            }

            const int port = snd_seq_create_simple_port (sequencer, "client watch", SND_SEQ_PORT_CAP_WRITE, SND_SEQ_PORT_TYPE_APPLICATION);
            connected = port >= 0 && snd_seq_connect_from (sequencer, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) == 0;
        }

        ~ClientStartWatch()
        {
            if (sequencer != nullptr)
                snd_seq_close (sequencer);
        }

        bool isWatching() const    { return connected; }

        // Drains the queued events, returns the starts counted since the last call and resets the
        // count. Needs an open sequencer, hence the isWatching() check first.
        int takeClientStarts()
        {
            snd_seq_event_t* event = nullptr;

            while (snd_seq_event_input (sequencer, &event) >= 0 && event != nullptr)
                if (event->type == SND_SEQ_EVENT_CLIENT_START)
                    ++starts;

            return std::exchange (starts, 0);
        }

    private:
        snd_seq_t* sequencer = nullptr;
        bool connected = false;
        int starts = 0;
    };

    std::string describe (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        juce::String text;

        for (auto& d : devices)
            text << d.name << " [" << d.identifier << "]; ";

        return text.toStdString();
    }
}

// Shows only where ALSA's sequencer exists (the hardware-in-the-loop rig), not on a machine without /dev/snd.
TEST (SysExLinkRealSeam, OnALSAListsWhatJuceListsAndStartsNoClientPerPoll)
{
    if (! juce::File ("/dev/snd/seq").exists())
        GTEST_SKIP() << "needs ALSA's sequencer";

    // Subscribed before the ports are created, so the listing client's start is seen, while the
    // watcher's own start came before its subscription.
    ClientStartWatch watch;
    ASSERT_TRUE (watch.isWatching());

    {
        Quenrow::JuceMidiPorts ports;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1100);   // four polls
        EXPECT_LE (watch.takeClientStarts(), 1) << "only the listing client, once";

        EXPECT_EQ (describe (ports.getAvailableInputs()), describe (juce::MidiInput::getAvailableDevices()));
        EXPECT_EQ (describe (ports.getAvailableOutputs()), describe (juce::MidiOutput::getAvailableDevices()));
    }
}
