/*
 * Turns the command line into a ServerOptions value, or into nothing and a message at the first
 * bad argument. The loop in parse takes options in any order and passes versions and faults to
 * their own parsers, which share the strict number reader parseCount. Required options are checked
 * only once all arguments have been read. When an option is repeated the last value wins, except
 * for faults, which add up.
 */
#include "ServerOptions.h"

namespace QuenrowSim
{

// This text is separate from the parsers, so a new option, fault kind or command name has to be
// added here as well.
const char* ServerOptions::usage()
{
    return "usage: quenrow-usbip-unit --listen PORT --model tikka2|cadenzor --version TEXT|erased --state-dir DIR\n"
           "         [--old-firmware] [--start firmware|bootloader] [--fault FAULT]... [--replug-after-ms MS]\n"
           "         [--restart-ms MS] [--expect-image FILE.fw]\n"
           "  FAULT is KIND@N (bulk transfer N, counted from 0) or KIND@COMMAND#K (the K-th block with that\n"
           "  command, counted from 1, retries included; unplug and power loss hit the block, the others its reply).\n"
           "  KIND: unplug, powerloss (on a program block: the page is left half written), timeout,\n"
           "        late (the reply goes to the read after the time-out), late:MS (the reply comes MS after it\n"
           "        was asked for; later replies queue behind it).\n"
           "  COMMAND: restart, identify, version, erase, erase-version, write-version, crc, program, iv, or 0xHH.\n";
}

// Packs a version into 16 bits: tag in bits 14 and 15, major in 7 to 13, minor in 0 to 6.
// "4.1-beta" gives (1 << 14) | (4 << 7) | 1 = 0x4201. Without a dash the tag text is empty and the
// tag is 0, a release.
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

    // At most three digits are let through, so the conversion to int cannot overflow. The limit of
    // 127 below is what fits in 7 bits.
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
    // Accepts plain digits only, so signs, spaces and hex are refused. Nine digits fit in an int,
    // so the value is sound before it is compared with the maximum.
    std::optional<int> parseCount (const juce::String& text, int maximum)
    {
        if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789"))
            return std::nullopt;

        const auto value = text.getIntValue();
        return value <= maximum ? std::optional<int> (value) : std::nullopt;
    }
}

// Reads the kind before the "@" and the place after it. "timeout@7" sets transferIndex 7 and
// leaves commandCode at -1; "late:250@crc#2" becomes a delayed fault of 250 ms on the second block
// with code 0x30. Exactly one of the two ways of placing a fault is set in a returned value.
std::optional<BootloaderFault> ServerOptions::parseFault (const juce::String& text, juce::String& error)
{
    BootloaderFault f;
    const auto kind = text.upToFirstOccurrenceOf ("@", false, false);
    const auto where = text.fromFirstOccurrenceOf ("@", false, false);

    if (kind == "unplug")           f.kind = BootloaderFault::Kind::unplug;
    else if (kind == "powerloss")   f.kind = BootloaderFault::Kind::powerLoss;
    else if (kind == "timeout")     f.kind = BootloaderFault::Kind::timeout;
    else if (kind == "late")        f.kind = BootloaderFault::Kind::late;
    else if (kind.startsWith ("late:"))
    {
        // Plain "late" and "late:MS" are different kinds: the first holds the reply for a later
        // read, the second only delays it. A delay of 0 is refused.
        const auto ms = parseCount (kind.fromFirstOccurrenceOf (":", false, false), 600000);
        if (! ms.has_value() || *ms == 0) { error = "bad delay: " + text; return std::nullopt; }
        f.kind = BootloaderFault::Kind::delayed;
        f.delayMs = *ms;
    }
    else { error = "unknown fault: " + text; return std::nullopt; }

    // Without an "@" the whole text was taken as the kind, so a valid kind alone gets this far and
    // needs its own message.
    if (! text.contains ("@")) { error = "fault needs @N or @COMMAND#K: " + text; return std::nullopt; }

    // The "#" decides between the two forms, so a bare command name such as "crc" is reported as a
    // bad transfer index.
    if (! where.contains ("#"))
    {
        const auto index = parseCount (where, 1000000000);
        if (! index.has_value()) { error = "bad transfer index: " + text; return std::nullopt; }
        f.transferIndex = *index;
        return f;
    }

    static const std::pair<const char*, int> commands[] = {
        { "restart", 0x01 }, { "identify", 0x10 }, { "version", 0x11 }, { "erase", 0x20 }, { "erase-version", 0x21 },
        { "write-version", 0x27 }, { "crc", 0x30 }, { "program", 0x37 }, { "iv", 0x38 }
    };

    const auto command = where.upToFirstOccurrenceOf ("#", false, false);
    const auto occurrence = parseCount (where.fromFirstOccurrenceOf ("#", false, false), 1000000);

    for (const auto& [commandName, code] : commands)
        if (command == commandName)
            f.commandCode = code;

    // Raw codes are tried only when no name matched. The form is exactly "0x" and two hex digits,
    // so the code lies between 0 and 255.
    if (f.commandCode < 0 && command.startsWith ("0x") && command.length() == 4
        && command.substring (2).containsOnly ("0123456789abcdefABCDEF"))
        f.commandCode = command.substring (2).getHexValue32();

    // Blocks are counted from 1, so an occurrence of 0 would name none and is refused.
    if (f.commandCode < 0 || ! occurrence.has_value() || *occurrence == 0)
    {
        error = "bad command block: " + text;
        return std::nullopt;
    }

    f.occurrence = *occurrence;
    return f;
}

std::optional<ServerOptions> ServerOptions::parse (const juce::StringArray& args, juce::String& error)
{
    ServerOptions o;
    bool haveListen = false, haveModel = false, haveVersion = false, haveStateDir = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& name = args[i];

        // The one option without a value must be handled before the check for a following
        // argument, or it would fail as the last word and swallow the next option elsewhere.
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

        // The next argument is taken as the value whatever it looks like, even if it starts with
        // "--". The step of i keeps the loop from reading it as an option.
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
            // "erased" stands for 0xFFFF, the value of blank flash. No typed version can produce
            // it, because the highest tag is 2 and the largest result is 0xBFFF.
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
            // parseFault has already filled in the message, so it is passed on unchanged.
            auto fault = parseFault (value, error);
            if (! fault.has_value()) return std::nullopt;
            o.faults.push_back (*fault);
        }
        else if (name == "--replug-after-ms" || name == "--restart-ms")
        {
            // Unlike the port, a time may be 0; the upper limit is ten minutes.
            auto ms = parseCount (value, 600000);
            if (! ms.has_value()) { error = "bad time: " + value; return std::nullopt; }
            (name == "--restart-ms" ? o.restartMs : o.replugAfterMs) = *ms;
        }
        else if (name == "--state-dir")
        {
            // A relative path is taken from the working directory at the time of parsing, and an
            // absolute one is used as it is.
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

    // These four must be given by the caller; the other options keep the defaults of ServerOptions
    // when absent.
    if (! (haveListen && haveModel && haveVersion && haveStateDir))
    {
        error = "--listen, --model, --version and --state-dir are required";
        return std::nullopt;
    }

    return o;
}

} // namespace QuenrowSim
