#include "ServerOptions.h"

namespace QuenrowSim
{

const char* ServerOptions::usage()
{
    return "usage: quenrow-usbip-unit --listen PORT --model tikka2|cadenzor --version TEXT|erased --state-dir DIR\n"
           "         [--old-firmware] [--start firmware|bootloader] [--fault unplug|powerloss|timeout|late@N]\n"
           "         [--replug-after-ms MS] [--restart-ms MS] [--expect-image FILE.fw]\n";
}

std::optional<uint16_t> ServerOptions::parseVersion (const juce::String& text)
{
    auto numbers = text.upToFirstOccurrenceOf ("-", false, false);
    auto tagText = text.fromFirstOccurrenceOf ("-", false, false);

    int tag = 0;

    if (tagText == "beta")          tag = 1;
    else if (tagText == "alpha")    tag = 2;
    else if (tagText.isNotEmpty())  return std::nullopt;

    auto major = numbers.upToFirstOccurrenceOf (".", false, false);
    auto minor = numbers.fromFirstOccurrenceOf (".", false, false);

    if (! numbers.contains (".") || ! major.containsOnly ("0123456789") || ! minor.containsOnly ("0123456789")
        || major.isEmpty() || minor.isEmpty() || major.length() > 3 || minor.length() > 3)
        return std::nullopt;

    const auto ma = major.getIntValue(), mi = minor.getIntValue();

    if (ma > 127 || mi > 127)
        return std::nullopt;

    return (uint16_t) ((tag << 14) | (ma << 7) | mi);
}

namespace
{
    std::optional<int> parseCount (const juce::String& text, int maximum)
    {
        if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789"))
            return std::nullopt;

        const auto value = text.getIntValue();
        return value <= maximum ? std::optional<int> (value) : std::nullopt;
    }
}

std::optional<ServerOptions> ServerOptions::parse (const juce::StringArray& args, juce::String& error)
{
    ServerOptions o;
    bool haveListen = false, haveModel = false, haveVersion = false, haveStateDir = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& name = args[i];

        if (name == "--old-firmware")
        {
            o.oldFirmware = true;
            continue;
        }

        if (i + 1 >= args.size())
        {
            error = "missing value after " + name;
            return std::nullopt;
        }

        const auto value = args[++i];

        if (name == "--listen")
        {
            auto port = parseCount (value, 65535);
            if (! port.has_value() || *port == 0) { error = "bad port: " + value; return std::nullopt; }
            o.port = *port;
            haveListen = true;
        }
        else if (name == "--model")
        {
            if (value == "tikka2")          o.modelCode = 0x0010;
            else if (value == "cadenzor")   o.modelCode = 0x0001;
            else { error = "unknown model: " + value; return std::nullopt; }
            haveModel = true;
        }
        else if (name == "--version")
        {
            auto blob = value == "erased" ? std::optional<uint16_t> (0xFFFF) : parseVersion (value);
            if (! blob.has_value()) { error = "bad version: " + value; return std::nullopt; }
            o.versionRecord = *blob;
            haveVersion = true;
        }
        else if (name == "--start")
        {
            if (value == "firmware")            o.startInBootloader = false;
            else if (value == "bootloader")     o.startInBootloader = true;
            else { error = "bad start state: " + value; return std::nullopt; }
        }
        else if (name == "--fault")
        {
            const auto kind = value.upToFirstOccurrenceOf ("@", false, false);
            const auto index = parseCount (value.fromFirstOccurrenceOf ("@", false, false), 1000000000);

            if (kind == "unplug")           o.fault.kind = BootloaderFault::Kind::unplug;
            else if (kind == "powerloss")   o.fault.kind = BootloaderFault::Kind::powerLoss;
            else if (kind == "timeout")     o.fault.kind = BootloaderFault::Kind::timeout;
            else if (kind == "late")        o.fault.kind = BootloaderFault::Kind::late;
            else { error = "unknown fault: " + value; return std::nullopt; }

            if (! value.contains ("@") || ! index.has_value()) { error = "fault needs @N: " + value; return std::nullopt; }
            o.fault.transferIndex = *index;
        }
        else if (name == "--replug-after-ms" || name == "--restart-ms")
        {
            auto ms = parseCount (value, 600000);
            if (! ms.has_value()) { error = "bad time: " + value; return std::nullopt; }
            (name == "--restart-ms" ? o.restartMs : o.replugAfterMs) = *ms;
        }
        else if (name == "--state-dir")
        {
            o.stateDir = juce::File::getCurrentWorkingDirectory().getChildFile (value);
            haveStateDir = true;
        }
        else if (name == "--expect-image")
        {
            o.expectedImage = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        }
        else
        {
            error = "unknown option: " + name;
            return std::nullopt;
        }
    }

    if (! (haveListen && haveModel && haveVersion && haveStateDir))
    {
        error = "--listen, --model, --version and --state-dir are required";
        return std::nullopt;
    }

    return o;
}

} // namespace QuenrowSim
