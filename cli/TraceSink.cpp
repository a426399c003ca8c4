#include "TraceSink.h"
#include <juce_events/juce_events.h>
#include <cstdio>

namespace
{
    // What a user part of an address cannot hold unencoded.
    bool endsWord (juce::juce_wchar c)
    {
        return c == '/' || c == '=' || c == ',' || c == ';' || c == '\'' || c == '"' || c == '<' || c == '(' || c == '['
            || c == '@' || juce::CharacterFunctions::isWhitespace (c);
    }

    // Control characters (and DEL) as \xNN, a backslash doubled: one event is one line. On the
    // UTF-8 bytes: every byte of a multi-byte character is 0x80 or above and passes unchanged.
    std::string escaped (const juce::String& text, size_t maxBytes)
    {
        const auto* bytes = text.toRawUTF8();
        const auto length = text.getNumBytesAsUTF8();
        std::string result;
        result.reserve (juce::jmin (length, maxBytes) + 16);
        size_t i = 0;

        for (; i < length && result.size() < maxBytes; ++i)
        {
            const auto c = (unsigned char) bytes[i];

            if (c == '\\')
            {
                result += "\\\\";
            }
            else if (c < 0x20 || c == 0x7f)
            {
                const char digits[] = "0123456789abcdef";
                result += "\\x";
                result += digits[c >> 4];
                result += digits[c & 15];
            }
            else
            {
                result += (char) c;
            }
        }

        // Cut on a character's first byte, never inside one.
        while (i < length && ((unsigned char) bytes[i] & 0xC0) == 0x80)
            result += bytes[i++];

        if (i < length)
            result += "... (" + std::to_string (length) + " bytes)";

        return result;
    }

    // The wall-clock time in UTC, written by hand: JUCE's local time reads the system's time zone
    // file again for every call (mktime), far too slow for a line per USB transfer.
    std::string utcText (juce::int64 millis)
    {
        const auto days = (millis >= 0 ? millis : millis - 86399999) / 86400000;
        const auto msOfDay = millis - days * 86400000;

        // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
        const auto z = days + 719468;
        const auto era = (z >= 0 ? z : z - 146096) / 146097;
        const auto doe = z - era * 146097;
        const auto yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const auto doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const auto mp = (5 * doy + 2) / 153;
        const auto day = doy - (153 * mp + 2) / 5 + 1;
        const auto month = mp < 10 ? mp + 3 : mp - 9;
        const auto year = yoe + era * 400 + (month <= 2 ? 1 : 0);

        char text[40];
        std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", (int) year, (int) month, (int) day,
                       (int) (msOfDay / 3600000), (int) (msOfDay / 60000 % 60), (int) (msOfDay / 1000 % 60), (int) (msOfDay % 1000));
        return text;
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
    const auto bytes = utcText (juce::Time::currentTimeMillis()) + " +" + juce::String (elapsed, 3).toStdString()
                         + " [" + escaped (threadName(), 64) + "] " + kind + ": "
                         + escaped (withoutCredentials (text), maxLineBytes) + "\n";

    const std::lock_guard<std::mutex> guard (lock);

    if (bytesWritten + bytes.size() > limit)
    {
        // Said once, in the room kept for the closing lines.
        if (linesLeftOut++ == 0 && limit < maxBytes)
        {
            const std::string cut = "trace: the trace is at its bound of " + std::to_string (maxBytes >> 20)
                                      + " MiB: later events are left out, the outcome is still written\n";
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
