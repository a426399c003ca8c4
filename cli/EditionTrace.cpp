/*
 * Writes the edition's own lines of a trace: how the run was started, each request of an observed
 * client, and the outcome. They share one sink with the wrapped MIDI and USB seams, so everything
 * lands in the same file. end() needs the command's final outcome and adds a field to the report,
 * so it belongs after the command but before the report's finish().
 */
#include "EditionTrace.h"
#include "CommandLineEdition.h"
#include "CommandReport.h"
#include "ExitCode.h"

// The sink is declared before the two wrappers and so is already constructed when they receive it.
EditionTrace::EditionTrace (std::unique_ptr<TraceFile> file, const juce::File& tracePath, Quenrow::MidiPorts& realMidi, Quenrow::UsbApi& realUsb)
    : sink (std::move (file)), path (tracePath), midiPorts (realMidi, sink), usb (realUsb, sink)
{
}

void EditionTrace::begin (const juce::StringArray& arguments, const juce::String& firmwareServerURL)
{
    juce::StringArray words;

    // Quotes show where an argument begins and ends: my folder is traced as 'my folder', and an
    // empty argument as '' instead of vanishing between two spaces.
    for (const auto& argument : arguments)
        words.add (argument.containsAnyOf (" \t'\"") || argument.isEmpty() ? argument.quoted ('\'') : argument);

    sink.write ("run", juce::String (CommandLineEdition::programName) + " " + QUENROW_VERSION + " " + words.joinIntoString (" "));
    sink.write ("run", "system: " + juce::SystemStats::getOperatingSystemName() + ", local time " + juce::Time::getCurrentTime().toISO8601 (true)
                         + "; firmware server " + firmwareServerURL);

    // The proxy settings libcurl reads for itself; the sink takes any password out of them.
    juce::StringArray proxies;

    for (auto* name : { "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
    {
        const auto value = juce::SystemStats::getEnvironmentVariable (name, {});

        if (value.isNotEmpty())
            proxies.add (juce::String (name) + "=" + value);
    }

    sink.write ("run", "proxy settings in the environment: " + (proxies.isEmpty() ? juce::String ("none") : proxies.joinIntoString (" ")));
}

// The observer keeps a pointer to this trace, so the trace must outlive the last request the
// client makes with it.
void EditionTrace::observe (Quenrow::HttpClient& client)
{
    // Called on the requesting thread.
    client.setExchangeObserver ([this] (const Quenrow::HttpClient::Exchange& e)
    {
        juce::String text = "GET " + e.address + ": ";

        if (e.failure.isEmpty())
            text << "status " << e.status << ", " << (juce::int64) e.bytes << " bytes";
        else
            text << "failed (" << e.failure << ")" << (e.status != 0 ? ", last status " + juce::String (e.status) : juce::String());

        text << ", " << juce::String (e.milliseconds, 1) << " ms";

        if (e.redirects > 0)
            text << ", " << e.redirects << " redirects";

        if (e.systemProxy.isNotEmpty())
            text << ", through the system's proxy " << e.systemProxy;

        sink.write ("http", text);
    });
}

void EditionTrace::end (CommandReport& report)
{
    const auto status = report.getExitCode();
    // The byte count is read before this line is handed over, so it does not include the closing
    // line itself.
    sink.writeClosing ("outcome", report.getOutcome() + ", exit status " + juce::String (status)
                                    + "; " + juce::String ((juce::int64) sink.getBytesWritten()) + " bytes traced");
    report.set ("trace", path.getFullPathName());

    // Nothing went wrong: success, up to date, or nothing installed by the user's own choice.
    if (status != ExitCode::success && status != ExitCode::upToDate && status != ExitCode::notInstalled)
        report.complain ("The trace of this run is in " + path.getFullPathName() + ": send it to support with your question.");
}
