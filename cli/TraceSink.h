#pragma once

#include "TraceFile.h"
#include <mutex>

/**
    The support trace (--trace FILE): one line per event, each with the wall-clock time (UTC), the
    time since the trace began and the thread it came from, then a kind word and the event's text:

        2024-05-02T12:03:07.412Z +1.204 [Firmware update] usb: OUT 1-2 check-crc [0xCF5A30A5 ...]: ok, ...

    Any thread writes (the message thread, the job's, the MIDI input's); lines never interleave.
    Everything written is cleaned first: the user part of any address ("user:password@") is
    replaced by "***" and control characters are escaped, so no proxy password reaches the file
    however it was given, and a device's or a server's text cannot forge a line.

    Bounded: at most maxBytes in all, so that a runaway (a unit that babbles, a retry loop) cannot
    fill a disk. Ordinary lines stop closingReserveBytes short of it, with one line saying so; the
    closing lines (the outcome) still fit after them.
*/
class TraceSink
{
public:
    explicit TraceSink (std::unique_ptr<TraceFile> file);

    /** Any thread. */
    void write (const char* kind, const juce::String& text);

    /** Any thread: a line that still goes in once ordinary lines are left out (the outcome). */
    void writeClosing (const char* kind, const juce::String& text);

    /** Any thread. */
    size_t getBytesWritten() const;

    static constexpr size_t maxBytes = 64 * 1024 * 1024;
    static constexpr size_t closingReserveBytes = 64 * 1024;

    /** Longer event texts are cut here. */
    static constexpr size_t maxLineBytes = 4000;

    /** The user part of every "scheme://user:password@host" address, and of a proxy setting written
        without a scheme ("user:password@host:port"), replaced by "***". */
    static juce::String withoutCredentials (const juce::String& text);

    /** Bytes as "F0 00 3B ... F7", at most maxShown of them, then how many there were. */
    static juce::String hex (const void* data, size_t numBytes, size_t maxShown = 96);

private:
    void append (const char* kind, const juce::String& text, size_t limit);

    mutable std::mutex lock;
    std::unique_ptr<TraceFile> file;
    const double startedMs;
    size_t bytesWritten = 0;
    size_t linesLeftOut = 0;

    JUCE_DECLARE_NON_COPYABLE (TraceSink)
};
