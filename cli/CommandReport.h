#pragma once

#include <juce_core/juce_core.h>
#include <iosfwd>

/**
    What a command tells its caller. Plain: the answer's lines on standard output as they come,
    complaints (bad arguments) on standard error. With --json: every human line on standard
    error as it comes, and at the end one JSON object on standard output ("command", "outcome",
    "exit_code", then the command's own fields in a fixed order).

    A run over several units (upgrade --all) gives each unit a report of its own, made from the
    command's: its lines go out as they come, after the unit's place, and its outcome and fields
    become one object of the command's "units" array instead of a JSON text of their own.
*/
class CommandReport
{
public:
    CommandReport (const juce::String& command, std::ostream& out, std::ostream& err, bool json);

    /** The report of one unit of the command's run; its lines begin with linePrefix. */
    CommandReport (const CommandReport& command, const juce::String& linePrefix);

    /** A line of the answer. */
    void say (const juce::String& text);

    /** A line that always goes to standard error. */
    void complain (const juce::String& text);

    /** True once the answer has a line. */
    bool hasAnswer() const noexcept         { return answered; }

    void setOutcome (const juce::String& outcome, int exitCode);

    /** A JSON field; its place is where it was first set. */
    void set (const juce::Identifier& field, const juce::var& value);

    /** A field set so far, or void. */
    juce::var get (const juce::Identifier& field) const     { return fields[field]; }

    int getExitCode() const noexcept        { return exitCode; }
    const juce::String& getOutcome() const noexcept     { return outcome; }
    bool isJson() const noexcept            { return json; }

    /** The outcome, the exit code and the fields, in order, after these leading fields. */
    juce::var toObject (const juce::NamedValueSet& leading = {}) const;

    /** Ends the report (the JSON object, if asked for); returns the exit code. Not for a unit's report. */
    int finish();

private:
    juce::String command, outcome, linePrefix;
    std::ostream& out;
    std::ostream& err;
    const bool json;
    bool answered = false;
    int exitCode = 0;
    juce::NamedValueSet fields;
};
