#pragma once

#include <juce_core/juce_core.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

/**
    Standard output and standard error written by a thread of their own. While it lives,
    whatever any thread writes to the two streams it was given (std::cout and std::cerr in the
    program) only joins a queue; the writer thread writes it out in the order it came. So a
    reader that does not read (a pipe whose reader sleeps, a terminal held by Ctrl-S) holds up
    nothing but that thread: never the job, never the message thread that watches Ctrl-C.

    A stream whose write fails (its reader went: EPIPE; its terminal closed: EIO) is given up
    and whatever follows for it is dropped; the program carries on. At most maxQueuedBytes wait
    at a time; text beyond that is dropped rather than memory taken.
*/
class ConsoleWriter
{
public:
    /** Takes over the streams: their buffers become the writer thread's targets. */
    ConsoleWriter (std::ostream& out, std::ostream& err);

    /** Waits until everything queued is written or given up, then gives the streams back. */
    ~ConsoleWriter();

    /** Any thread: waits until everything queued so far is written or given up, or until
        keepWaiting (asked every 50 ms, under the writer's lock: it must not write to the
        streams) says no more; true when it was all handled. */
    bool waitUntilWritten (const std::function<bool()>& keepWaiting);

    /** Any thread: a write to that stream failed. */
    bool hasGivenUpOut() const;
    bool hasGivenUpErr() const;

    /** Any thread: bytes dropped because too much was waiting. */
    size_t getDroppedBytes() const;

    static constexpr size_t maxQueuedBytes = 1024 * 1024;

private:
    enum class Target { out, err };

    /** What the program's streams write into: an unbuffered buffer that queues every byte. */
    class QueueBuffer : public std::streambuf
    {
    public:
        QueueBuffer (ConsoleWriter& owner, Target target);

    protected:
        int_type overflow (int_type c) override;
        std::streamsize xsputn (const char* text, std::streamsize count) override;

    private:
        ConsoleWriter& owner;
        const Target target;
    };

    struct Chunk
    {
        Target target;
        std::string text;
    };

    void enqueue (Target target, const char* text, size_t count);
    void writeAll();
    bool writeChunk (std::streambuf& buffer, const std::string& text);

    std::ostream& outStream;
    std::ostream& errStream;
    std::streambuf* const outTarget;
    std::streambuf* const errTarget;
    QueueBuffer outQueue { *this, Target::out };
    QueueBuffer errQueue { *this, Target::err };

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    size_t queuedBytes = 0;
    size_t droppedBytes = 0;
    bool writing = false;         // the writer thread holds a chunk
    bool stopping = false;
    bool outGivenUp = false, errGivenUp = false;
    std::thread writer;

    JUCE_DECLARE_NON_COPYABLE (ConsoleWriter)
};
