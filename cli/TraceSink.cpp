#include "TraceSink.h"
#include <juce_events/juce_events.h>

namespace
{
    // What a user part of an address cannot hold unencoded.
    bool endsWord (juce::juce_wchar c)
    {
        return c == '/' || c == '=' || c == ',' || c == ';' || c == '\'' || c == '"' || c == '<' || c == '(' || c == '['
            || c == '@' || juce::CharacterFunctions::isWhitespace (c);
    }

    // Control characters (and DEL) as \xNN, a backslash doubled: one event is one line.
    juce::String escaped (const juce::String& text)
    {
        juce::String result;
        result.preallocateBytes (text.getNumBytesAsUTF8());

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (c == '\\')
                result << "\\\\";
            else if (c < 0x20 || c == 0x7f)
                result << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
            else
                result << juce::String::charToString (c);
        }

        return result;
    }

    juce::String threadName()
    {
        if (auto* messages = juce::MessageManager::getInstanceWithoutCreating(); messages != nullptr && messages->isThisTheMessageThread())
            return "main";

        if (auto* thread = juce::Thread::getCurrentThread())
            return thread->getThreadName();

        return "other";
    }
}

TraceSink::TraceSink (std::unique_ptr<TraceFile> traceFile)
    : file (std::move (traceFile)), startedMs (juce::Time::getMillisecondCounterHiRes())
{
}

void TraceSink::write (const char* kind, const juce::String& text)
{
    append (kind, text, maxBytes - closingReserveBytes);
}

void TraceSink::writeClosing (const char* kind, const juce::String& text)
{
    append (kind, text, maxBytes);
}

size_t TraceSink::getBytesWritten() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return bytesWritten;
}

void TraceSink::append (const char* kind, const juce::String& text, size_t limit)
{
    const auto elapsed = (juce::Time::getMillisecondCounterHiRes() - startedMs) / 1000.0;
    auto body = escaped (withoutCredentials (text));

    if (body.length() > maxLineCharacters)
        body = body.substring (0, maxLineCharacters) + "... (" + juce::String (body.length()) + " characters)";

    const auto line = juce::Time::getCurrentTime().toISO8601 (true) + " +" + juce::String (elapsed, 3)
                        + " [" + escaped (threadName()) + "] " + kind + ": " + body + "\n";
    const auto bytes = line.toStdString();

    const std::lock_guard<std::mutex> guard (lock);

    if (bytesWritten + bytes.size() > limit)
    {
        // Said once, in the room kept for the closing lines.
        if (linesLeftOut++ == 0 && limit < maxBytes)
        {
            const std::string cut = "trace: the trace reached its bound of " + std::to_string ((maxBytes - closingReserveBytes) >> 20)
                                      + " MiB; events from here on are left out, the outcome is still written\n";
            file->write (cut.data(), cut.size());
            bytesWritten += cut.size();
        }

        return;
    }

    file->write (bytes.data(), bytes.size());
    bytesWritten += bytes.size();
}

juce::String TraceSink::withoutCredentials (const juce::String& text)
{
    // Each '@' ends the user part of an address when the word before it follows "://" (a URL's
    // userinfo, with or without a password) or holds a ':' ("user:password@proxy:3128", as a
    // proxy variable may be written). Other words with an '@' (a mail address) stay.
    juce::String result;
    int copied = 0;

    for (int at = text.indexOfChar ('@'); at >= 0; at = text.indexOfChar (at + 1, '@'))
    {
        auto start = at;

        while (start > copied && ! endsWord (text[start - 1]))
            --start;

        const auto word = text.substring (start, at);
        const bool afterScheme = start >= 3 && text.substring (start - 3, start) == "://";

        if (word.isNotEmpty() && (afterScheme || word.containsChar (':')))
        {
            result << text.substring (copied, start) << "***";
            copied = at;
        }
    }

    return result + text.substring (copied);
}

juce::String TraceSink::hex (const void* data, size_t numBytes, size_t maxShown)
{
    const auto shown = juce::jmin (numBytes, maxShown);
    auto text = juce::String::toHexString (data, (int) shown, 1).toUpperCase();

    if (shown < numBytes)
        text << " ... (" << (juce::int64) numBytes << " bytes)";

    return text;
}
