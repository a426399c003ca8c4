#include "CommandLine.h"

CommandLine::CommandLine (const juce::StringArray& arguments)
    : args (arguments)
{
}

bool CommandLine::takeOption (const juce::String& name, juce::String& value)
{
    const auto values = takeRepeatedOption (name);

    if (values.size() > 1 && error.isEmpty())
        error = "--" + name + " is given more than once";

    if (values.isEmpty())
        return false;

    value = values[0];
    return true;
}

juce::StringArray CommandLine::takeRepeatedOption (const juce::String& name)
{
    juce::StringArray values;

    for (int i = 0; i < args.size();)
    {
        if (args[i] != "--" + name)
        {
            ++i;
            continue;
        }

        if (i + 1 >= args.size() || args[i + 1].startsWith ("--"))
        {
            if (error.isEmpty())
                error = "--" + name + " needs a value";

            args.remove (i);
            continue;
        }

        values.add (args[i + 1]);
        args.removeRange (i, 2);
    }

    return values;
}

bool CommandLine::takeFlag (const juce::String& name)
{
    const auto index = args.indexOf ("--" + name);

    if (index < 0)
        return false;

    args.remove (index);
    return true;
}

juce::StringArray CommandLine::takePositional()
{
    juce::StringArray positional;

    for (int i = 0; i < args.size();)
    {
        if (args[i].startsWith ("--"))
        {
            ++i;
            continue;
        }

        positional.add (args[i]);
        args.remove (i);
    }

    return positional;
}

juce::String CommandLine::getError() const
{
    if (error.isNotEmpty())
        return error;

    for (const auto& arg : args)
        if (arg.startsWith ("--"))
            return "unknown option " + arg;

    return {};
}
