#pragma once

#include <juce_core/juce_core.h>
#include <iosfwd>

/**
    What a command tells its caller. Plain: the answer's lines on standard output as they come,
    complaints (bad arguments) on standard error. With --json: every human line on standard
    error as it comes, and at the end one JSON object on standard output ("command", "outcome",
    "exit_code", then the command's own fields in a fixed order).
*/
class CommandReport
{
public:
    CommandReport (const juce::String& command, std::ostream& out, std::ostream& err, bool json);

    /** A line of the answer. */
    void say (const juce::String& text);

    /** A line that always goes to standard error. */
    void complain (const juce::String& text);

    /** True once the answer has a line. */
    bool hasAnswer() const noexcept         { return answered; }

    void setOutcome (const juce::String& outcome, int exitCode);

    /** A JSON field; its place is where it was first set. */
    void set (const juce::Identifier& field, const juce::var& value);

    int getExitCode() const noexcept        { return exitCode; }

    /** Ends the report (the JSON object, if asked for); returns the exit code. */
    int finish();

private:
    juce::String command, outcome;
    std::ostream& out;
    std::ostream& err;
    const bool json;
    bool answered = false;
    int exitCode = 0;
    juce::NamedValueSet fields;
};
