/*
 * Carries a job's progress across threads: the setters store values under the lock, and show()
 * takes them out and writes them. What is on screen is tracked by the writing side alone, without
 * the lock.
 */
#include "ConsoleProgress.h"
#include <ostream>

ConsoleProgress::ConsoleProgress (std::ostream& stream, bool isTerminal)
    : out (stream), terminal (isTerminal)
{
}

void ConsoleProgress::setProgress (double newProgress)
{
    const std::lock_guard<std::mutex> sl (lock);
    progress = newProgress;
}

void ConsoleProgress::setStatusMessage (const juce::String& newStatusMessage)
{
    const std::lock_guard<std::mutex> sl (lock);
    status = newStatusMessage;
    statuses.push_back (newStatusMessage);
}

void ConsoleProgress::show()
{
    std::vector<juce::String> steps;
    juce::String latest;
    double fraction = 0;

    {
        // Held only for the copy, so slow output does not block the setters; the swap empties
        // statuses, so no step prints twice.
        const std::lock_guard<std::mutex> sl (lock);
        steps.swap (statuses);
        latest = status;
        fraction = progress;
    }

    if (! terminal)
    {
        for (const auto& step : steps)
            out << step << std::endl;

        return;
    }

    if (latest.isEmpty())
        return;

    // A fraction of 0.426 gives " 43% "; the padding keeps the sentence in one column.
    const auto percent = juce::jlimit (0, 100, juce::roundToInt (fraction * 100.0));
    const auto line = juce::String (percent).paddedLeft (' ', 3) + "% " + latest;

    if (line == shownLine && lineOpen)
        return;

    // Back to the start of the line; spaces wipe what a longer line left.
    const auto wipe = juce::jmax (0, shownLine.length() - line.length());
    out << '\r' << line << juce::String::repeatedString (" ", wipe) << std::flush;
    shownLine = line;
    lineOpen = true;
}

void ConsoleProgress::notice (const juce::String& line)
{
    // Also clears shownLine, so the next show() redraws the progress below the notice.
    endLine();
    out << line << std::endl;
}

void ConsoleProgress::finish()
{
    // Picks up steps stored since the last show().
    show();
    endLine();
}

void ConsoleProgress::endLine()
{
    if (lineOpen)
        out << std::endl;

    lineOpen = false;
    shownLine = {};
}
