#pragma once

#include "TraceSink.h"
#include "TracingMidiPorts.h"
#include "TracingUsbApi.h"
#include <quenrow_upgrade/HttpClient.h>

class CommandReport;

/**
    What --trace FILE adds to one run of the edition: the sink, the MIDI and USB seams wrapped so
    that everything they carry is traced, the network client's requests, and the edition's own
    lines (the run, its decisions, its outcome). Made by the dispatcher before the command runs;
    the window application never makes one and writes nothing.
*/
class EditionTrace
{
public:
    EditionTrace (std::unique_ptr<TraceFile> file, const juce::File& path, Quenrow::MidiPorts& midiPorts, Quenrow::UsbApi& usb);

    Quenrow::MidiPorts& getMidiPorts() noexcept     { return midiPorts; }
    Quenrow::UsbApi& getUsb() noexcept              { return usb; }
    const juce::File& getPath() const noexcept      { return path; }

    /** Any thread: a line of the edition's own ("decision", "job", ...). */
    void write (const char* kind, const juce::String& text)    { sink.write (kind, text); }

    /** Message thread, before the command: the program, its arguments, the system, the proxy settings. */
    void begin (const juce::StringArray& arguments, const juce::String& firmwareServerURL);

    /** Between requests: every request of this client is traced. */
    void observe (Quenrow::HttpClient& client);

    /** Message thread, after the command: the outcome; the report names the file (and says so
        on standard error when the command failed). */
    void end (CommandReport& report);

private:
    TraceSink sink;
    const juce::File path;
    TracingMidiPorts midiPorts;
    TracingUsbApi usb;

    JUCE_DECLARE_NON_COPYABLE (EditionTrace)
};
