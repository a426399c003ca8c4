/*
 * Sends a command's lines to the streams as they come but keeps its outcome and fields until
 * finish(), so that with JSON asked for, standard output holds that one object and no other text
 * from here.
 */
#include "CommandReport.h"
#include "JsonText.h"
#include <ostream>

CommandReport::CommandReport (const juce::String& commandName, std::ostream& outStream, std::ostream& errStream, bool asJson)
    : command (commandName), out (outStream), err (errStream), json (asJson)
{
}

void CommandReport::say (const juce::String& text)
{
    (json ? err : out) << text << std::endl;
    answered = true;
}

void CommandReport::complain (const juce::String& text)
{
    err << text << std::endl;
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

int CommandReport::finish()
{
    if (json)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("command", command);
        object->setProperty ("outcome", outcome);
        object->setProperty ("exit_code", exitCode);

        // These names share the object with the three set above: a field called "outcome" would
        // replace the outcome's value there.
        for (const auto& field : fields)
            object->setProperty (field.name, field.value);

        out << JsonText::write (juce::var (object.release())) << std::endl;
    }

    out.flush();
    err.flush();
    return exitCode;
}
