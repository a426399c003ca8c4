/*
 * Puts a queue and one thread between two streams and their real buffers. The constructor swaps in
 * queue buffers, whose writes end in enqueue(); writeAll() takes chunks from the front and writes
 * them to the original buffers. The queue, the byte counts and the flags are shared under one
 * lock, and one condition variable wakes both the writer and whoever waits for it. The destructor
 * drains the queue before it gives the buffers back.
 */
#include "ConsoleWriter.h"
#include <ostream>

ConsoleWriter::QueueBuffer::QueueBuffer (ConsoleWriter& o, Target t)
    : owner (o), target (t)
{
}

// Any thread that writes to the stream. No put area: every byte comes here at once.
ConsoleWriter::QueueBuffer::int_type ConsoleWriter::QueueBuffer::overflow (int_type c)
{
    if (! traits_type::eq_int_type (c, traits_type::eof()))
    {
        const auto character = traits_type::to_char_type (c);
        owner.enqueue (target, &character, 1);
    }

    return traits_type::not_eof (c);
}

std::streamsize ConsoleWriter::QueueBuffer::xsputn (const char* text, std::streamsize count)
{
    if (count > 0)
        owner.enqueue (target, text, (size_t) count);

    // Reports the full count even when enqueue() dropped the text: a short count would set the
    // stream's badbit, and its later output would fail.
    return count;
}

//==============================================================================
ConsoleWriter::ConsoleWriter (std::ostream& out, std::ostream& err)
    : outStream (out), errStream (err),
      outTarget (out.rdbuf (&outQueue)),
      errTarget (err.rdbuf (&errQueue))
{
    writer = std::thread ([this] { writeAll(); });
}

ConsoleWriter::~ConsoleWriter()
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        stopping = true;
    }

    changed.notify_all();
    writer.join();

    outStream.rdbuf (outTarget);
    errStream.rdbuf (errTarget);
}

void ConsoleWriter::enqueue (Target target, const char* text, size_t count)
{
    {
        const std::lock_guard<std::mutex> sl (lock);

        if (target == Target::out ? outGivenUp : errGivenUp)
            return;

        // Text that does not fit is dropped whole: with 1,048,570 bytes waiting, 10 more are
        // refused, while 6 still fit. A chunk being written counts as waiting until its write has
        // ended.
        if (queuedBytes + count > maxQueuedBytes)
        {
            droppedBytes += count;
            return;
        }

        // Consecutive text for the same stream goes out in one write.
        if (! queue.empty() && queue.back().target == target)
            queue.back().text.append (text, count);
        else
            queue.push_back ({ target, std::string (text, count) });

        queuedBytes += count;
    }

    changed.notify_all();
}

// The writer thread: the only one that ever blocks on the console.
void ConsoleWriter::writeAll()
{
    std::unique_lock<std::mutex> sl (lock);

    for (;;)
    {
        changed.wait (sl, [this] { return stopping || ! queue.empty(); });

        // The wait ends with an empty queue only when stopping is set, so text queued before the
        // destructor ran is still handled first.
        if (queue.empty())
            return;

        auto chunk = std::move (queue.front());
        queue.pop_front();
        const bool givenUp = chunk.target == Target::out ? outGivenUp : errGivenUp;
        // Set before the lock is released, because the queue may be empty while this chunk is
        // still on its way; waitUntilWritten() needs both to know that all is done.
        writing = true;
        sl.unlock();

        const bool written = givenUp || writeChunk (*(chunk.target == Target::out ? outTarget : errTarget), chunk.text);

        sl.lock();
        writing = false;
        queuedBytes -= chunk.text.size();

        if (! written)
            (chunk.target == Target::out ? outGivenUp : errGivenUp) = true;

        changed.notify_all();
    }
}

bool ConsoleWriter::writeChunk (std::streambuf& buffer, const std::string& text)
{
    const auto size = (std::streamsize) text.size();
    return buffer.sputn (text.data(), size) == size && buffer.pubsync() == 0;
}

bool ConsoleWriter::waitUntilWritten (const std::function<bool()>& keepWaiting)
{
    std::unique_lock<std::mutex> sl (lock);

    for (;;)
    {
        if (queue.empty() && ! writing)
            return true;

        if (! keepWaiting())
            return false;

        changed.wait_for (sl, std::chrono::milliseconds (50));
    }
}

bool ConsoleWriter::hasGivenUpOut() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return outGivenUp;
}

bool ConsoleWriter::hasGivenUpErr() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return errGivenUp;
}

size_t ConsoleWriter::getDroppedBytes() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return droppedBytes;
}
