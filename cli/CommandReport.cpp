#include "CommandReport.h"
#include "JsonText.h"
#include <ostream>

CommandReport::CommandReport (const juce::String& commandName, std::ostream& outStream, std::ostream& errStream, bool asJson)
    : command (commandName), out (outStream), err (errStream), json (asJson)
{
}

CommandReport::CommandReport (const CommandReport& parent, const juce::String& prefix)
    : linePrefix (prefix), out (parent.out), err (parent.err), json (parent.json)
{
}

void CommandReport::say (const juce::String& text)
{
    auto& stream = json ? err : out;

    if (linePrefix.isEmpty())
    {
        stream << text << std::endl;
    }
    else
    {
        // Every line of a unit's answer says which unit; blank lines stay blank.
        juce::StringArray lines;
        lines.addLines (text);

        for (const auto& line : lines)
            stream << (line.isEmpty() ? line : linePrefix + line) << "\n";

        stream << std::flush;
    }

    answered = true;
}

void CommandReport::complain (const juce::String& text)
{
    err << linePrefix << text << std::endl;
}

void CommandReport::setOutcome (const juce::String& newOutcome, int newExitCode)
{
    outcome = newOutcome;
    exitCode = newExitCode;
}

void CommandReport::set (const juce::Identifier& field, const juce::var& value)
{
    fields.set (field, value);
}

juce::var CommandReport::toObject (const juce::NamedValueSet& leading) const
{
    auto object = std::make_unique<juce::DynamicObject>();

    if (command.isNotEmpty())
        object->setProperty ("command", command);

    for (const auto& field : leading)
        object->setProperty (field.name, field.value);

    object->setProperty ("outcome", outcome);
    object->setProperty ("exit_code", exitCode);

    for (const auto& field : fields)
        object->setProperty (field.name, field.value);

    return juce::var (object.release());
}

int CommandReport::finish()
{
    if (json)
        out << JsonText::write (toObject()) << std::endl;

    out.flush();
    err.flush();
    return exitCode;
}
