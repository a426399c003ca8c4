// The command-line edition's JSON with hostile text: every object must be taken by a strict
// parser (nlohmann/json's) and give back exactly the text that went in, or U+FFFD where the
// text was not UTF-8.
#include "CommandLineDesk.h"
#include <JsonText.h>

using namespace CommandLineDesk;

namespace
{

/** Text from raw bytes, kept as they are (JUCE copies a bounded UTF-8 range byte for byte). */
juce::String rawText (const char* bytes)
{
    return juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + strlen (bytes)));
}

/** Hostile but valid text, such as a folder or an argument may hold. On Windows a file name
    takes no control characters, quotes or backslashes: those go only into arguments there. */
struct Hostile
{
    const char* what;
    juce::String text;
    bool nameable;      // may be a folder's name on this system
};

std::vector<Hostile> hostileTexts()
{
    const bool posixNames = juce::File::getSeparatorChar() == '/';

    return {
        { "BEL", rawText ("bell\a"), posixNames },
        { "every other control character", rawText ("\x01\x02\x08\x09\x0a\x0b\x0c\x0d\x1b[31m\x1f\x7f"), posixNames },
        { "quotes and backslashes", rawText ("say \"x\\\"y\" \\n \\u0000"), posixNames },
        { "line and paragraph separators", rawText ("a\xe2\x80\xa8" "b\xe2\x80\xa9" "c"), true },
        { "beyond the BMP and accents", rawText ("\xf0\x9f\x8e\xb9 T\xc3\xafkka \xe2\x82\xac"), true },
        { "U+FFFD itself", rawText ("\xef\xbf\xbd"), true },
    };
}

std::string utf8 (const juce::String& text)
{
    return text.toStdString();
}

//==============================================================================
TEST (CommandLineJson, AnyTextIsValidJsonAndReadsBackAsWrittenOrWithReplacementCharacters)
{
    struct Case { const char* what; juce::String text; std::string readBack; };

    std::vector<Case> cases;

    for (const auto& hostile : hostileTexts())
        cases.push_back ({ hostile.what, hostile.text, utf8 (hostile.text) });

    // Text that is not UTF-8 (JUCE keeps such bytes when it copies a bounded range): each bad
    // byte becomes U+FFFD and the rest of the string stays.
    const std::string replacement ("\xef\xbf\xbd");
    cases.push_back ({ "a lone continuation byte", rawText ("pkg/x\x80yz"), "pkg/x" + replacement + "yz" });
    cases.push_back ({ "an overlong NUL", rawText ("a\xc0\x80z"), "a" + replacement + replacement + "z" });
    cases.push_back ({ "an encoded surrogate", rawText ("a\xed\xa0\x80z"), "a" + replacement + replacement + replacement + "z" });
    cases.push_back ({ "a sequence cut short at the end", rawText ("cut\xe2\x82"), "cut" + replacement });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("value", c.text);
        object->setProperty (juce::Identifier (c.text.isEmpty() ? juce::String ("-") : c.text), 1);
        object->setProperty ("list", juce::Array<juce::var> { c.text, juce::var(), true, (juce::int64) 1 << 40 });
        const auto written = JsonText::write (juce::var (object.release()));

        // One line of ASCII: nothing a terminal or a line-based reader could take apart.
        for (auto character : written)
            EXPECT_TRUE (character >= 0x20 && character < 0x7f) << written;

        ASSERT_TRUE (nlohmann::json::accept (written)) << written;
        const auto parsed = nlohmann::json::parse (written);
        EXPECT_EQ (parsed["value"].get<std::string>(), c.readBack);
        EXPECT_EQ (parsed["list"][0].get<std::string>(), c.readBack);
        EXPECT_TRUE (parsed["list"][1].is_null());
        EXPECT_EQ (parsed["list"][3].get<juce::int64>(), (juce::int64) 1 << 40);
        EXPECT_EQ (parsed.size(), 3u) << "the name was written as a string of its own";
    }
}

TEST (CommandLineJson, PlainTextKeepsTheLayoutScriptsRead)
{
    auto device = std::make_unique<juce::DynamicObject>();
    device->setProperty ("model", "tikka-ii");
    device->setProperty ("bootloader_mode", false);

    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("command", "check");
    object->setProperty ("exit_code", 4);
    object->setProperty ("device", juce::var (device.release()));
    object->setProperty ("newest", juce::var());
    object->setProperty ("firmware", juce::Array<juce::var> { "3.0", "2.7" });
    object->setProperty ("empty", juce::Array<juce::var>());
    object->setProperty ("message", rawText ("Line one\n\nLine two: \"quoted\" \\ T\xc3\xafkka"));
    const juce::var value (object.release());

    EXPECT_EQ (JsonText::write (value), juce::JSON::toString (value, true).toStdString());
    EXPECT_EQ (JsonText::write (value),
               R"({"command": "check", "exit_code": 4, "device": {"model": "tikka-ii", "bootloader_mode": false}, )"
               R"("newest": null, "firmware": ["3.0", "2.7"], "empty": [], "message": "Line one\n\nLine two: \"quoted\" \\ T\u00efkka"})");
}

//==============================================================================
/** Every way a caller's text reaches a JSON object: a word where none belongs, an option
    nobody knows, a folder that is not there, and the folder a package is written into. */
TEST (CommandLineJson, HostileArgumentsAndFoldersComeBackExactlyThroughEveryCommandsObject)
{
    for (const auto& hostile : hostileTexts())
    {
        SCOPED_TRACE (hostile.what);
        const auto text = utf8 (hostile.text);

        struct Path { juce::StringArray arguments; const char* command; std::string message; };

        const Path paths[] = {
            { { "check", "--json", hostile.text }, "check", "unexpected argument '" + text + "'" },
            { { "list", "--json", "--model", "tikka-ii", "--" + hostile.text }, "list", "unknown option --" + text },
            { { "upgrade", "--json", "--from", hostile.text + "-missing" }, "upgrade", "--from: no folder '" + text + "-missing'" },
        };

        for (const auto& path : paths)
        {
            Desk desk;
            EXPECT_EQ (desk.run (path.arguments), 2);
            ASSERT_TRUE (nlohmann::json::accept (desk.out.str())) << desk.out.str();
            const auto parsed = nlohmann::json::parse (desk.out.str());
            EXPECT_EQ (parsed["command"], path.command);
            EXPECT_EQ (parsed["outcome"], "usage-error");
            EXPECT_EQ (parsed["message"].get<std::string>(), path.message);
        }

        if (! hostile.nameable)
            continue;

        // A package written into a folder of that name: its paths come back whole in the object.
        Desk desk;
        const juce::TemporaryFile scratch;
        ASSERT_TRUE (scratch.getFile().createDirectory());
        const auto folder = scratch.getFile().getChildFile (hostile.text);

        EXPECT_EQ (desk.run ({ "fetch", "--model", "tikka-ii", "--to", folder.getFullPathName(), "--json" }), 0) << desk.err.str();
        ASSERT_TRUE (nlohmann::json::accept (desk.out.str())) << desk.out.str();
        const auto parsed = nlohmann::json::parse (desk.out.str());
        EXPECT_EQ (parsed["outcome"], "fetched");
        EXPECT_EQ (parsed["list_file"].get<std::string>(), utf8 (folder.getChildFile ("list-tikka2.txt").getFullPathName()));
        EXPECT_EQ (parsed["firmware_file"].get<std::string>(), utf8 (folder.getChildFile ("firmware-tikka2-3.0.fw").getFullPathName()));
        EXPECT_TRUE (folder.getChildFile ("firmware-tikka2-3.0.fw").existsAsFile());
        EXPECT_EQ (scratch.getFile().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "nothing beside the folder";
    }
}

} // namespace
