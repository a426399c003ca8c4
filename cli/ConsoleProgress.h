#pragma once

#include <quenrow_upgrade/UpgradeProgressSink.h>
#include <iosfwd>
#include <mutex>
#include <vector>

/**
    A job's progress on the console (standard error). On a terminal: one line, rewritten in
    place, with the percent and the job's own step sentence. Otherwise (a log, a pipe): one line
    per step, so that the output can be read back. The worker only hands the values over; the
    main thread writes them, so that notices and progress never interleave.
*/
class ConsoleProgress : public Quenrow::UpgradeProgressSink
{
public:
    ConsoleProgress (std::ostream& stream, bool isTerminal);

    // Worker thread.
    void setProgress (double newProgress) override;
    void setStatusMessage (const juce::String& newStatusMessage) override;

    /** Main thread: writes what changed since the last call. */
    void show();

    /** Main thread: a line of its own, below the progress line. */
    void notice (const juce::String& line);

    /** Main thread: ends the progress line; later output starts on a line of its own. */
    void finish();

private:
    void endLine();

    std::ostream& out;
    const bool terminal;

    std::mutex lock;
    double progress = 0.0;
    std::vector<juce::String> statuses;   // every step since the last show(), in order
    juce::String status;

    juce::String shownLine;
    bool lineOpen = false;
};
