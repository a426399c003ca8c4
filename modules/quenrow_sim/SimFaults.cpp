/*
 * Keeps a simulation's planned faults in four lists of rules behind one mutex. The adding
 * functions append to a list; the take functions walk it in that order, spend one firing of a
 * matching rule and return a copy of what it holds. A spent rule stays in its list with a count of
 * 0 and is passed over until clear() empties the lists.
 */
#include "SimFaults.h"

namespace QuenrowSim
{

void SimFaults::addUsbFault (UsbTrigger trigger, UsbFault fault)
{
    std::lock_guard<std::mutex> l (lock);
    usbRules.push_back ({ trigger, fault });
}

void SimFaults::failUsbCall (UsbCall call, int libusbErrorCode, int times)
{
    std::lock_guard<std::mutex> l (lock);
    callRules.push_back ({ call, libusbErrorCode, times });
}

void SimFaults::addSysExFault (SysExTrigger trigger, SysExFault fault)
{
    std::lock_guard<std::mutex> l (lock);
    sysExRules.push_back ({ trigger, std::move (fault) });
}

void SimFaults::failMidiOpen (const juce::String& portName, int times)
{
    std::lock_guard<std::mutex> l (lock);
    midiOpenRules.push_back ({ portName, times });
}

void SimFaults::clear()
{
    std::lock_guard<std::mutex> l (lock);
    usbRules.clear();
    callRules.clear();
    sysExRules.clear();
    midiOpenRules.clear();
}

int SimFaults::getNumPendingRules() const
{
    std::lock_guard<std::mutex> l (lock);
    int n = 0;

    // A rule with firings left counts as one however many they are: times = 3, fired once, still
    // adds 1.
    for (auto& r : usbRules)        n += r.trigger.times > 0 ? 1 : 0;
    for (auto& r : callRules)       n += r.times > 0 ? 1 : 0;
    for (auto& r : sysExRules)      n += r.trigger.times > 0 ? 1 : 0;
    for (auto& r : midiOpenRules)   n += r.times > 0 ? 1 : 0;

    return n;
}

namespace
{
    // A rule with times = 0 is spent; -1 never runs out.
    bool use (int& times)
    {
        // Call this only after a rule has matched, since it spends a firing: times = 2 returns
        // true twice, then false.
        if (times == 0)
            return false;

        if (times > 0)
            --times;

        return true;
    }
}

std::optional<UsbFault> SimFaults::takeUsbFault (int transferIndex, bool isOut, int commandCode, int commandOccurrence)
{
    std::lock_guard<std::mutex> l (lock);

    for (auto& rule : usbRules)
    {
        auto& t = rule.trigger;

        if (t.times == 0)
            continue;

        // A transfer index, when set, decides alone. Otherwise onSend (5, 1) fires on the OUT with
        // occurrence 1 of code 5, and onReply == ! isOut keeps it off the read that follows.
        const bool matches = t.transferIndex >= 0
                               ? t.transferIndex == transferIndex
                               : (t.commandCode >= 0 && t.commandCode == commandCode && t.onReply == ! isOut
                                    && (t.occurrence < 0 || t.occurrence == commandOccurrence));

        if (matches && use (t.times))
            return rule.fault;
    }

    return std::nullopt;
}

std::optional<int> SimFaults::takeUsbCallFailure (UsbCall call)
{
    std::lock_guard<std::mutex> l (lock);

    for (auto& rule : callRules)
        if (rule.call == call && use (rule.times))
            return rule.code;

    return std::nullopt;
}

std::vector<SysExFault> SimFaults::takeSysExFaults (int requestIndex, SysExRequest request, int occurrence)
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<SysExFault> result;

    for (auto& rule : sysExRules)
    {
        auto& t = rule.trigger;

        if (t.times == 0)
            continue;

        // With `any`, occurrence is compared with the index over all requests; with a named kind,
        // with that kind's own count.
        const bool matches = t.requestIndex >= 0
                               ? t.requestIndex == requestIndex
                               : t.request == SysExRequest::any
                                    ? (t.occurrence < 0 || t.occurrence == requestIndex)
                                    : (t.request == request && (t.occurrence < 0 || t.occurrence == occurrence));

        // No return here, unlike in takeUsbFault: one request collects the faults of all its
        // matching rules.
        if (matches && use (t.times))
            result.push_back (rule.fault);
    }

    return result;
}

bool SimFaults::takeMidiOpenFailure (const juce::String& portName)
{
    std::lock_guard<std::mutex> l (lock);

    for (auto& rule : midiOpenRules)
        if (rule.name == portName && use (rule.times))
            return true;

    return false;
}

} // namespace QuenrowSim
