#include "JsonText.h"
#include <nlohmann/json.hpp>

namespace
{
    std::string writeScalar (const nlohmann::json& value)
    {
        return value.dump (-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }

    // The string's own bytes: whatever JUCE holds, valid or not, reaches nlohmann's check.
    std::string writeString (const juce::String& text)
    {
        return writeScalar (text.toStdString());
    }

    void writeValue (const juce::var& value, std::string& out)
    {
        if (value.isString())
        {
            out += writeString (value.toString());
        }
        else if (value.isBool())
        {
            out += static_cast<bool> (value) ? "true" : "false";
        }
        else if (value.isInt() || value.isInt64())
        {
            out += writeScalar (static_cast<juce::int64> (value));
        }
        else if (value.isDouble())
        {
            out += writeScalar (static_cast<double> (value));   // not finite: null
        }
        else if (const auto* array = value.getArray())
        {
            out += '[';

            for (int i = 0; i < array->size(); ++i)
            {
                if (i > 0)
                    out += ", ";

                writeValue (array->getReference (i), out);
            }

            out += ']';
        }
        else if (auto* object = value.getDynamicObject())
        {
            out += '{';
            bool first = true;

            for (const auto& property : object->getProperties())
            {
                if (! first)
                    out += ", ";

                first = false;
                out += writeString (property.name.toString());
                out += ": ";
                writeValue (property.value, out);
            }

            out += '}';
        }
        else
        {
            out += "null";
        }
    }
}

std::string JsonText::write (const juce::var& value)
{
    std::string out;
    writeValue (value, out);
    return out;
}
