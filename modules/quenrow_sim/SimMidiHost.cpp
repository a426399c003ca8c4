/*
 * Stands in for the system's MIDI service: it lists the ports of simulated units, opens them, and
 * carries SysEx to a unit and its replies back. A send runs on the caller's thread through
 * sendToDevice, which asks the unit, applies the planned faults and schedules the replies; the
 * scheduler's thread then runs deliver, which calls the open inputs. The shared state sits in Core
 * under one mutex, with a separate recursive lock held around callbacks and taken first where both
 * are needed. Ports and scheduled tasks hold Core weakly, so they do nothing once the host is
 * gone.
 */
#include "SimMidiHost.h"
#include <atomic>
#include "SimWireClock.h"

namespace QuenrowSim
{

namespace
{
    // Compares what lies between the first and last byte, so a 5-byte body matches only a 7-byte
    // message. The size test comes first and keeps std::equal inside the message. The framing
    // bytes themselves are not compared.
    SysExRequest classify (const std::vector<uint8_t>& m)
    {
        auto is = [&m] (const uint8_t* body, size_t size)
        {
            return m.size() == size + 2 && std::equal (body, body + size, m.begin() + 1);
        };

        if (is (Wire::sysExVersionQuery, sizeof (Wire::sysExVersionQuery)))               return SysExRequest::versionQuery;
        if (is (Wire::sysExOldErrorDataQuery, sizeof (Wire::sysExOldErrorDataQuery)))     return SysExRequest::oldErrorDataQuery;
        if (is (Wire::sysExRestartToBootloader, sizeof (Wire::sysExRestartToBootloader))) return SysExRequest::restartToBootloader;
        return SysExRequest::other;
    }

    std::vector<uint8_t> bytesOf (const juce::MidiMessage& m)
    {
        auto* raw = m.getRawData();
        return { raw, raw + m.getRawDataSize() };
    }

    juce::MidiMessage messageOf (const std::vector<uint8_t>& bytes)
    {
        if (bytes.empty())
            return juce::MidiMessage::createSysExMessage (nullptr, 0);

        return juce::MidiMessage (bytes.data(), (int) bytes.size());
    }

    // The host's own key for a port of a unit, stable over its life.
    juce::String keyFor (int unitIndex, int cable, bool isInput)
    {
        // Unit 2, cable 1 gives "sim-out-2.1" or "sim-in-2.1"; the direction is in the key because
        // an input and an output can share unit and cable.
        return juce::String (isInput ? "sim-in-" : "sim-out-") + juce::String (unitIndex) + "." + juce::String (cable);
    }

    juce::String describe (const SysExFault& f)
    {
        switch (f.kind)
        {
            case SysExFault::Kind::noReply:       return "no reply";
            case SysExFault::Kind::lateReply:     return "reply " + juce::String (f.delayMs) + " ms late";
            case SysExFault::Kind::replaceReply:  return "garbled reply";
            case SysExFault::Kind::truncateReply: return "reply cut to " + juce::String (f.length) + " bytes";
            case SysExFault::Kind::clockAndNotes: return "clock and notes around the reply";
        }

        return "?";
    }
}

//==============================================================================
struct SimMidiHost::Core : std::enable_shared_from_this<SimMidiHost::Core>
{
    // An open input as JUCE's ALSA backend keeps it: its callback runs only while it is
    // enabled and the client's input thread runs.
    struct InputState
    {
        // Not owned; the receiver has to stay alive until the input is closed, since deliverTo
        // calls it through this pointer.
        juce::MidiInputCallback* callback = nullptr;
        // Atomic because start() and stop() flip it without a lock while the delivery thread reads
        // it.
        std::atomic<bool> enabled { false };
        bool closed = false;   // under callbackLock
        juce::String identifier;
        // The unit's session when the port was opened, 0 for a port of no unit. deliver passes a
        // message only to inputs of the same session.
        int session = 0;
    };

    // A message held back while no input thread runs. The shared pointer keeps the input's state
    // alive after its port is deleted, and the state's closed flag then stops the callback from
    // being called.
    struct Pending
    {
        std::shared_ptr<InputState> input;
        juce::MidiMessage message;
    };

    // JUCE's input thread waits in poll() for 100 ms at a time before it sees that it should end.
    static constexpr double inputThreadExitMs = 100.0;

    // registerCallback moves none to running, unregisterCallback running to ending, and
    // updateInputThread ending to none after the exit time. Closing the last port goes straight to
    // none. No real thread stands behind these states; they decide whether deliver calls or
    // queues.
    enum class InputThread { none, running, ending };

    struct Port
    {
        juce::String name;   // empty: named by the host's naming when listed
        juce::String identifier;   // the host's own key; the seam shows the system's (shownIdentifierOf)
        bool isInput = false;
        // Not owned, and null for an unrelated port. An attached unit has to outlive the host's
        // use of it, scheduled deliveries included.
        SimUnit* unit = nullptr;
        int unitIndex = -1;
        int cable = 0;
        int unrelatedIndex = 0;    // for ports of no unit: 1, 2, ... in the order they were added
    };

    // One row of a listing made under the lock. The index points into ports; name and identifier
    // hold for that moment only, as numbering can change when other ports come or go.
    struct Listed
    {
        size_t portIndex;
        juce::String name;
        juce::String identifier;   // as the system's MIDI service identifies the port
    };

    Core (SimFaults& f, SimTranscript& t)
        : faults (f), transcript (t), scheduler (std::make_unique<SimScheduler> ("Sim MIDI delivery"))
    {
    }

    /** Stops the delivery thread; after this no task runs. Not from a delivery. */
    void shutdown()
    {
        std::unique_ptr<SimScheduler> stopped;

        {
            std::lock_guard<std::mutex> l (lock);
            stopped = std::move (scheduler);
        }

        // Destroyed after the lock is released: a delivery still running takes the same lock, so
        // waiting for it while holding the lock would deadlock.
        stopped.reset();
    }

    void schedule (double delayMs, std::function<void()> task)
    {
        std::lock_guard<std::mutex> l (lock);

        // After shutdown the scheduler is null and the task is dropped without a word.
        if (scheduler != nullptr)
            scheduler->schedule (delayMs, std::move (task));
    }

    bool isAvailable (const Port& p) const
    {
        // Asked of the unit each time, so its ports leave and rejoin the lists as its state
        // changes, with no change to the ports vector. Ports of no unit are present throughout.
        return p.unit == nullptr || p.unit->getState() == UnitState::firmware;
    }

    // Under lock. Units of one product are numbered from 1 in the order they were attached.
    juce::String nameOf (const Port& port) const
    {
        // A fixed name is used as it stands; only a unit's port with an empty name is named by the
        // system's scheme.
        if (port.name.isNotEmpty() || port.unit == nullptr)
            return port.name;

        const auto product = port.unit->getModelName();
        std::vector<const SimUnit*> sameProduct;

        // A unit has several ports, so it is collected once, at its first port. Units that are
        // absent at the moment count too, which keeps the numbers steady while one restarts: of
        // two units of one model, the one attached second stays instance 2.
        for (auto& p : ports)
            if (p.unit != nullptr && std::find (sameProduct.begin(), sameProduct.end(), p.unit) == sameProduct.end()
                 && p.unit->getModelName() == product)
                sameProduct.push_back (p.unit);

        const auto instance = (int) (std::find (sameProduct.begin(), sameProduct.end(), port.unit) - sameProduct.begin()) + 1;
        return SimPortNames::nameFor (naming, product, port.cable, SimUnit::jackNameFor (port.cable), port.isInput, instance);
    }

    // Under lock. As JUCE identifies ports: on Linux "client-port" (a USB-MIDI unit is one
    // sequencer client, its jacks its ports; programs' clients from 128), through WinMM the
    // device-interface path of the unit's MIDI function (all its ports share it), and under Wine
    // the name (winealsa gives no interface path).
    juce::String shownIdentifierOf (const Port& port) const
    {
        if (naming == PortNaming::wine)
            return nameOf (port);

        if (SimPortNames::listsThroughWinMM (naming))
        {
            if (port.unit == nullptr)
                return nameOf (port);

            // The model code is padded to four hex digits. The unit index is added to a fixed
            // number, so index 2 gives 2A1B3C02 and two units of one model still differ. The cable
            // is left out, which makes all ports of a unit repeat the same path until listed()
            // numbers them.
            return "\\\\?\\USB#VID_28E9&PID_" + juce::String::toHexString (port.unit->getModelCode()).paddedLeft ('0', 4).toUpperCase()
                     + "&MI_01#7&" + juce::String::toHexString (0x2A1B3C00 + port.unitIndex).toUpperCase()
                     + "&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";
        }

        // The first unrelated port has index 1 and so becomes "128-0".
        if (port.unit == nullptr)
            return juce::String (127 + port.unrelatedIndex) + "-0";

        // Unit index 1, cable 2 gives "21-2".
        return juce::String (firstUnitClient + port.unitIndex) + "-" + juce::String (port.cable);
    }

    // Under lock: the ports present, named and identified as the system lists them.
    std::vector<Listed> listed (bool inputs) const
    {
        std::vector<Listed> result;
        // Filled in step with result, so that one position means the same port in all three.
        // Numbering needs the whole list at once, which is why it runs between collecting the
        // ports and writing the texts back.
        juce::StringArray names, identifiers;

        for (size_t i = 0; i < ports.size(); ++i)
        {
            if (ports[i].isInput == inputs && isAvailable (ports[i]))
            {
                result.push_back ({ i, {}, {} });
                names.add (nameOf (ports[i]));
                identifiers.add (shownIdentifierOf (ports[i]));
            }
        }

        // JUCE numbers repeated names and repeated identifiers, each list on its own.
        if (SimPortNames::listsThroughWinMM (naming))
        {
            SimPortNames::numberRepeats (names);
            SimPortNames::numberRepeats (identifiers);
        }

        for (size_t i = 0; i < result.size(); ++i)
        {
            result[i].name = names[(int) i];
            result[i].identifier = identifiers[(int) i];
        }

        return result;
    }

    // Under lock: the present port the system identifies so, if any.
    std::optional<Listed> findListed (const juce::String& shownIdentifier, bool isInput) const
    {
        // Lists afresh on every call, so an identifier kept from an earlier listing is matched
        // against the ports present now. The first match wins.
        for (auto& entry : listed (isInput))
            if (entry.identifier == shownIdentifier)
                return entry;

        return {};
    }

    // Under lock: the name the port is listed by, or by which it was listed while present.
    juce::String listedName (size_t portIndex) const
    {
        for (auto& entry : listed (ports[portIndex].isInput))
            if (entry.portIndex == portIndex)
                return entry.name;

        // An absent port is in no listing, so it gets its plain name, without the number a repeat
        // would have been given.
        return nameOf (ports[portIndex]);
    }

    // Under lock: a unit's inputs on these cables.
    juce::StringArray inputsOf (const SimUnit* unit, std::initializer_list<int> cables) const
    {
        // Gives the host's own keys, not the shown identifiers, so a match with an open input
        // survives renumbering. Cables { 0, 0 }, from a request on cable 0, still give each input
        // once. A null unit would match the unrelated inputs, so callers have to rule it out.
        juce::StringArray identifiers;

        for (auto& p : ports)
            if (p.isInput && p.unit == unit && std::find (cables.begin(), cables.end(), p.cable) != cables.end())
                identifiers.addIfNotAlreadyThere (p.identifier);

        return identifiers;
    }

    juce::Array<juce::MidiDeviceInfo> available (bool inputs)
    {
        std::lock_guard<std::mutex> l (lock);
        juce::Array<juce::MidiDeviceInfo> result;

        for (auto& entry : listed (inputs))
            result.add ({ entry.name, entry.identifier });

        return result;
    }

    // Any thread: the sender's.
    void sendToDevice (size_t portIndex, int session, const juce::MidiMessage& message)
    {
        // Takes copies of what it needs under the lock and releases it before calling the unit,
        // the fault plan or the transcript. The port is copied whole because attaching another
        // unit may reallocate the vector meanwhile.
        Port port;
        juce::String portName;
        juce::StringArray replyInputs;
        int requestIndex = -1, occurrence = -1;
        auto kind = SysExRequest::other;
        SimLatency currentLatency;
        const auto bytes = bytesOf (message);
        const bool isSysEx = message.isSysEx();

        {
            std::lock_guard<std::mutex> l (lock);
            port = ports[portIndex];
            portName = listedName (portIndex);
            currentLatency = latency;

            // The device answers on its first cable and on the one the request came in on.
            if (port.unit != nullptr)
                replyInputs = inputsOf (port.unit, { 0, port.cable });

            if (isSysEx && port.unit != nullptr)
            {
                kind = classify (bytes);
                // Both counters start at 0 and advance under the lock, so concurrent senders get
                // distinct numbers. The index runs over all units; the occurrence runs per kind,
                // so a second version query has occurrence 1. A request the unit then refuses has
                // still used up its numbers.
                requestIndex = sysExRequestCount++;
                occurrence = requestCounts[kind]++;
            }
        }

        TranscriptEntry sent;
        sent.kind = isSysEx ? TranscriptEntry::Kind::sysExToDevice : TranscriptEntry::Kind::midiToDevice;
        sent.unitIndex = port.unitIndex;
        sent.bytes = bytes;
        sent.text = portName;

        std::vector<std::vector<uint8_t>> replies;

        // Plain MIDI, and anything sent to an unrelated port, is only recorded; no reply follows.
        if (port.unit == nullptr || ! isSysEx)
        {
            transcript.add (std::move (sent));
            return;
        }

        // The session is the one the port was opened in, and the unit decides whether it still
        // holds. A refusal returns before the fault plan is asked, so it uses up no fault rule.
        if (! port.unit->receiveSysEx (session, bytes.data(), bytes.size(), replies))
        {
            sent.text << " (port gone)";
            transcript.add (std::move (sent));
            return;
        }

        // Recorded before any reply is scheduled, so the transcript shows a request ahead of its
        // answer.
        transcript.add (std::move (sent));

        double delay = currentLatency.sysExReplyMs;
        bool surround = false;

        // Faults act one after another on the same replies, so their order counts: a garbled reply
        // followed by a truncation is cut, and one that follows "no reply" is delivered after all.
        // Delays add up: a latency of 5 ms with late replies of 20 and 30 gives 55 ms.
        for (auto& fault : faults.takeSysExFaults (requestIndex, kind, occurrence))
        {
            TranscriptEntry f;
            f.kind = TranscriptEntry::Kind::fault;
            f.unitIndex = port.unitIndex;
            f.text = describe (fault);
            transcript.add (std::move (f));

            switch (fault.kind)
            {
                case SysExFault::Kind::noReply:         replies.clear(); break;
                case SysExFault::Kind::lateReply:       delay += fault.delayMs; break;
                case SysExFault::Kind::replaceReply:    replies = { fault.bytes }; break;
                case SysExFault::Kind::clockAndNotes:   surround = true; break;

                case SysExFault::Kind::truncateReply:
                    // The smaller size is taken because resize would pad a short reply with zeros.
                    // With length 4, a 10-byte reply becomes 4 bytes and a 3-byte one stays as it
                    // is. A negative length counts as 0, and an emptied reply is left out below.
                    for (auto& r : replies)
                        r.resize (juce::jmin (r.size(), (size_t) juce::jmax (0, fault.length)));
                    break;
            }
        }

        std::vector<juce::MidiMessage> toDeliver;

        // Independent of the replies: with none left, the clock and notes still go out.
        if (surround)
        {
            toDeliver.push_back (juce::MidiMessage::midiClock());
            toDeliver.push_back (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
        }

        for (auto& r : replies)
            if (! r.empty())
                toDeliver.push_back (messageOf (r));

        if (surround)
        {
            toDeliver.push_back (juce::MidiMessage::noteOff (1, 60));
            toDeliver.push_back (juce::MidiMessage::midiClock());
        }

        // A reply delay ends at a deadline of the reply clock, so late wake-ups do not add up.
        const auto due = delay > 0 ? replyClock.deadlineAfter (delay) : 0.0;
        // due is a point on the reply clock, delayMs the time left until then. Without a delay
        // both are 0, and a due of 0 tells scheduleDelivery that there is no deadline to report.
        const auto delayMs = delay > 0 ? due - replyClock.now() : 0.0;

        for (auto& m : toDeliver)
            scheduleDelivery (replyInputs, port.unitIndex, port.unit, session, m, delayMs, due);
    }

    // `replyDeadline`, when not 0, is the reply clock's deadline this delivery ends.
    void scheduleDelivery (const juce::StringArray& inputIds, int unitIndex, SimUnit* unit, int session,
                           const juce::MidiMessage& message, double delayMs, double replyDeadline = 0)
    {
        std::weak_ptr<Core> weak = shared_from_this();

        // The weak pointer keeps a waiting task from holding Core alive. The unit is captured as a
        // raw pointer, so it must still exist when the task runs.
        schedule (delayMs, [weak, inputIds, unitIndex, unit, session, message, replyDeadline]
        {
            if (auto c = weak.lock())
            {
                // Reports the deadline back to the reply clock. Deliveries from sendFromDevice
                // pass none, so they leave the clock alone.
                if (replyDeadline > 0)
                    c->replyClock.reached (replyDeadline);

                c->deliver (inputIds, unitIndex, unit, session, message);
            }
        });
    }

    // Delivery thread, standing in for JUCE's MIDI input thread.
    void deliver (const juce::StringArray& inputIds, int unitIndex, SimUnit* unit, int session, const juce::MidiMessage& message)
    {
        std::vector<std::shared_ptr<InputState>> targets;
        bool queued = false;

        {
            std::lock_guard<std::mutex> l (lock);

            // Checked when the delay is over, not when the request was sent: if the unit has left
            // that session or its firmware by then, the message reaches nobody. An input opened in
            // another session is passed over as well.
            if (unit->isInSession (session, UnitState::firmware))
                for (auto& input : openInputs)
                    if (inputIds.contains (input->identifier) && input->session == session)
                        targets.push_back (input);

            // Nobody reads the client's queue while its input thread is not running: the
            // message waits there for the next thread, however stale it is by then.
            updateInputThread();

            // Only messages that have a matching open input are queued; without one there is
            // nobody to keep them for.
            if (! targets.empty() && inputThread != InputThread::running)
            {
                for (auto& target : targets)
                    queue.push_back ({ target, message });

                targets.clear();
                queued = true;
            }
        }

        // Called after the lock is released, because callbackLock may not be taken while holding
        // it and because the receiver may call back into the host. An input closed in between is
        // caught by deliverTo's own check.
        const int reached = deliverTo (targets, message);

        TranscriptEntry e;
        e.kind = message.isSysEx() ? TranscriptEntry::Kind::sysExFromDevice : TranscriptEntry::Kind::midiFromDevice;
        e.unitIndex = unitIndex;
        e.bytes = bytesOf (message);
        e.result = reached;

        // Queuing has emptied the targets, so reached is 0 here too; testing queued first gives
        // the right reason.
        if (queued)
            e.text = "not delivered: input thread not running, queued";
        else if (reached == 0)
            e.text = "not delivered: no started input";

        transcript.add (std::move (e));
    }

    // Delivery thread. Like JUCE, under the client's callback lock, to enabled inputs only.
    int deliverTo (const std::vector<std::shared_ptr<InputState>>& targets, const juce::MidiMessage& message)
    {
        int reached = 0;
        // Held through the callbacks, so a port being deleted on another thread waits until its
        // receiver has returned. It is recursive so that a receiver may delete a port from within
        // its own callback.
        std::lock_guard<std::recursive_mutex> l (callbackLock);

        for (auto& target : targets)
        {
            if (! target->closed && target->enabled)
            {
                // The source is null, so a receiver cannot ask which MidiInput the message came
                // from.
                target->callback->handleIncomingMidiMessage (nullptr, message);
                ++reached;
            }
        }

        return reached;
    }

    // Under lock: an ending thread is gone once its last poll has timed out.
    void updateInputThread()
    {
        // Worked out only when somebody asks, from the time of the signal: told to end at 1000 ms,
        // the thread counts as gone from 1100 ms on.
        if (inputThread == InputThread::ending && juce::Time::getMillisecondCounterHiRes() >= endSignalledAt + inputThreadExitMs)
            inputThread = InputThread::none;
    }

    // Any thread; JUCE's registerCallback: the thread is started only if none runs, and a
    // thread that was told to end is not revived (Thread::startThread does nothing while it runs).
    void registerCallback()
    {
        std::vector<Pending> waiting;

        {
            std::lock_guard<std::mutex> l (lock);

            // Only the step from 0 to 1 can start the thread; a further input joins whatever state
            // it is in.
            if (++activeCallbacks != 1)
                return;

            updateInputThread();

            // A start within 100 ms of the last stop ends here with the count at 1. Later starts
            // then return above, so messages go on queuing until every input has stopped and one
            // starts again after the thread has gone.
            if (inputThread != InputThread::none)
                return;

            inputThread = InputThread::running;
            waiting = std::exchange (queue, {});
        }

        std::weak_ptr<Core> weak = shared_from_this();

        // Passed to the scheduler so that receivers are called on the delivery thread and not on
        // the one that called start(). These go straight to deliverTo, so the session is not
        // checked again and no further transcript entry is made.
        for (auto& p : waiting)
        {
            schedule (0, [weak, p]
            {
                if (auto c = weak.lock())
                    c->deliverTo ({ p.input }, p.message);
            });
        }
    }

    // Any thread; JUCE's unregisterCallback only signals the thread to end.
    void unregisterCallback()
    {
        std::lock_guard<std::mutex> l (lock);
        jassert (activeCallbacks > 0);

        // A thread already ending keeps its first signal time, so stopping again does not prolong
        // its exit.
        if (--activeCallbacks == 0 && inputThread == InputThread::running)
        {
            inputThread = InputThread::ending;
            endSignalledAt = juce::Time::getMillisecondCounterHiRes();
        }
    }

    // Under lock. JUCE's client lives as long as its ports; deleting it waits for its thread.
    void portClosed()
    {
        // Inputs and outputs count alike, so an open output keeps the client, its thread state and
        // its queue alive after the last input has closed. When the count reaches 0, what is
        // queued is discarded and the next port starts afresh.
        if (--numPorts == 0)
        {
            inputThread = InputThread::none;
            activeCallbacks = 0;
            queue.clear();
        }
    }

    // Message thread.
    void callListeners()
    {
        std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> current;

        {
            std::lock_guard<std::mutex> l (lock);
            // Copied so that the callbacks run without the lock; they may list ports or add and
            // remove listeners, which take it themselves.
            current.assign (listeners.begin(), listeners.end());
        }

        for (auto& [id, callback] : current)
        {
            bool stillRegistered = false;

            {
                std::lock_guard<std::mutex> l (lock);
                // An earlier callback in this round may have removed this listener. The copied
                // shared pointer also keeps the function alive if it removes itself while running.
                stillRegistered = listeners.count (id) > 0;
            }

            if (stillRegistered)
                (*callback)();
        }
    }

    // Held by reference, as is the transcript, so both must outlive the host.
    SimFaults& faults;
    SimTranscript& transcript;

    // The kernel gives a card's sequencer client a number from 16 on; these stand for USB-MIDI cards.
    static constexpr int firstUnitClient = 20;

    std::mutex lock;
    PortNaming naming = PortNaming::commandPortsOnly;
    std::map<int, SimPlace> places;   // by unit index
    // One entry per successful opening, in order; closing a port does not remove it.
    juce::StringArray openedPortNames;
    std::unique_ptr<SimScheduler> scheduler;
    SimLatency latency;
    SimWireClock replyClock;     // reply latency to absolute deadlines
    // Entries are only appended, so an index held by an output port stays valid. A reference does
    // not survive the next append and is good only under the lock.
    std::vector<Port> ports;
    int nextUnrelated = 1;
    std::vector<std::shared_ptr<InputState>> openInputs;
    int numOpenOutputs = 0;
    // Counts started SimInputPorts; a raw input opened through openRawInput is not included.
    int numStartedGates = 0;

    // The platform client, as JUCE's ALSA backend has one per process.
    std::recursive_mutex callbackLock;   // taken before `lock`, never while holding it
    int numPorts = 0;
    int activeCallbacks = 0;
    InputThread inputThread = InputThread::none;
    double endSignalledAt = 0;
    std::vector<Pending> queue;
    // Ids increase, so the map's order is the order of registration.
    std::map<int, std::shared_ptr<std::function<void()>>> listeners;
    int nextListenerId = 0;
    int sysExRequestCount = 0;
    std::map<SysExRequest, int> requestCounts;
};

//==============================================================================
namespace
{
    // An open output, bound to the port's index and the unit's session at opening. Its destructor
    // lowers both the output count and the client's port count, which may be what resets the input
    // thread's state.
    class SimOutputPort : public Quenrow::MidiOutputPort
    {
    public:
        SimOutputPort (std::weak_ptr<SimMidiHost::Core> c, size_t index, int unitSession)
            : core (std::move (c)), portIndex (index), session (unitSession)
        {
        }

        ~SimOutputPort() override
        {
            if (auto c = core.lock())
            {
                // Follows the order that holds throughout, callbackLock before lock; the reverse
                // could deadlock against a receiver that calls the host during delivery.
                std::lock_guard<std::recursive_mutex> cl (c->callbackLock);
                std::lock_guard<std::mutex> l (c->lock);
                --c->numOpenOutputs;
                c->portClosed();
            }
        }

        void sendMessageNow (const juce::MidiMessage& message) override
        {
            if (auto c = core.lock())
                c->sendToDevice (portIndex, session, message);
        }

    private:
        std::weak_ptr<SimMidiHost::Core> core;
        size_t portIndex;
        int session;
    };

    // The input as JUCE's ALSA backend gives it: start() and stop() enable the port's callback
    // and register it with the client's one input thread, with that thread's slow ending.
    class SimRawInput : public Quenrow::GatedMidiInput::Source
    {
    public:
        SimRawInput (std::weak_ptr<SimMidiHost::Core> c, std::shared_ptr<SimMidiHost::Core::InputState> s)
            : core (std::move (c)), state (std::move (s))
        {
        }

        // Like JUCE: stopped, then the port deleted under the client's callback lock.
        ~SimRawInput() override
        {
            // Has to come before the locks below, since unregisterCallback takes the non-recursive
            // one itself.
            stop();

            if (auto c = core.lock())
            {
                std::lock_guard<std::recursive_mutex> cl (c->callbackLock);
                // Set under callbackLock, so no callback is running now and none follows, even for
                // messages already queued or scheduled for this input.
                state->closed = true;

                std::lock_guard<std::mutex> l (c->lock);
                c->openInputs.erase (std::remove (c->openInputs.begin(), c->openInputs.end(), state), c->openInputs.end());
                c->portClosed();
            }
        }

        void start() override
        {
            // The exchange lets only a real change through, so calling start() twice registers
            // once and activeCallbacks stays in balance; stop() does the same.
            if (! state->enabled.exchange (true))
                if (auto c = core.lock())
                    c->registerCallback();
        }

        void stop() override
        {
            if (state->enabled.exchange (false))
                if (auto c = core.lock())
                    c->unregisterCallback();
        }

    private:
        std::weak_ptr<SimMidiHost::Core> core;
        std::shared_ptr<SimMidiHost::Core::InputState> state;
    };

    // The seam's input: the product's gate over the raw input, counted while open for inspection.
    class SimInputPort : public Quenrow::MidiInputPort
    {
    public:
        SimInputPort (std::weak_ptr<SimMidiHost::Core> c, juce::MidiInputCallback& receiver)
            : core (std::move (c)), gate (receiver)
        {
        }

        ~SimInputPort() override
        {
            // Takes the port out of the started count if it was still running.
            stop();
        }

        juce::MidiInputCallback* getGate()                                  { return &gate; }
        void attach (std::unique_ptr<Quenrow::GatedMidiInput::Source> raw)  { gate.attach (std::move (raw)); }

        void start() override
        {
            gate.start();
            count (true);
        }

        void stop() override
        {
            gate.stop();
            count (false);
        }

    private:
        void count (bool open)
        {
            // Repeated starts, or a stop without a start, change nothing, so the shared count
            // moves by at most one per port.
            if (std::exchange (counted, open) == open)
                return;

            if (auto c = core.lock())
            {
                std::lock_guard<std::mutex> l (c->lock);
                c->numStartedGates += open ? 1 : -1;
            }
        }

        std::weak_ptr<SimMidiHost::Core> core;
        Quenrow::GatedMidiInput gate;
        bool counted = false;
    };
}

//==============================================================================
SimMidiHost::SimMidiHost (SimFaults& faults, SimTranscript& transcript)
    : core (std::make_shared<Core> (faults, transcript))
{
}

SimMidiHost::~SimMidiHost()
{
    // Ends the delivery thread while Core is still complete. Ports left open find Core gone
    // afterwards, and their calls do nothing.
    core->shutdown();
}


void SimMidiHost::setPortNaming (PortNaming naming)
{
    std::lock_guard<std::mutex> l (core->lock);
    // Attaching creates ports to suit the naming of the time, two of them or one per jack and
    // direction, so a later change would leave the wrong set. Setting the same naming again is
    // allowed.
    jassert (core->ports.empty() || naming == core->naming);   // before anything is attached
    core->naming = naming;
}

PortNaming SimMidiHost::getPortNaming() const
{
    std::lock_guard<std::mutex> l (core->lock);
    return core->naming;
}

void SimMidiHost::attachUnit (SimUnit& unit, int unitIndex, SimPlace place)
{
    {
        std::lock_guard<std::mutex> l (core->lock);
        core->places[unitIndex] = std::move (place);

        // One output on the command cable and one input on cable 0, under the unit's own names.
        // The other branch leaves the names empty, which makes nameOf work them out at each
        // listing.
        if (unit.hasCustomPortNames() || core->naming == PortNaming::commandPortsOnly)
        {
            core->ports.push_back ({ unit.getOutputPortName(), keyFor (unitIndex, SimUnit::commandCable, false), false, &unit, unitIndex, SimUnit::commandCable });
            core->ports.push_back ({ unit.getInputPortName(), keyFor (unitIndex, 0, true), true, &unit, unitIndex, 0 });
        }
        else
        {
            // Every jack, each way, named by the system when listed.
            for (bool isInput : { false, true })
                for (int cable = 0; cable < SimUnit::numMidiCables; ++cable)
                    core->ports.push_back ({ {}, keyFor (unitIndex, cable, isInput), isInput, &unit, unitIndex, cable });
        }
    }

    // Outside the block above because callListeners takes the lock again. A unit not running its
    // firmware shows no ports, so the list has not changed.
    if (unit.getState() == UnitState::firmware)
        notifyDeviceListChanged();
}

void SimMidiHost::addUnrelatedInput (const juce::String& name)
{
    {
        std::lock_guard<std::mutex> l (core->lock);
        // Inputs and outputs draw from one counter: an input added first is x1 and an output added
        // next x2, which ALSA naming shows as "128-0" and "129-0".
        const auto index = core->nextUnrelated++;
        core->ports.push_back ({ name, "sim-in-x" + juce::String (index), true, nullptr, -1, 0, index });
    }

    notifyDeviceListChanged();
}

void SimMidiHost::addUnrelatedOutput (const juce::String& name)
{
    {
        std::lock_guard<std::mutex> l (core->lock);
        const auto index = core->nextUnrelated++;
        core->ports.push_back ({ name, "sim-out-x" + juce::String (index), false, nullptr, -1, 0, index });
    }

    notifyDeviceListChanged();
}

void SimMidiHost::setLatency (const SimLatency& latency)
{
    std::lock_guard<std::mutex> l (core->lock);
    // Applies to requests sent from now on; replies already scheduled keep their delay.
    core->latency = latency;
}

void SimMidiHost::notifyDeviceListChanged()
{
    // On the message thread the listeners have run by the time this returns; from any other thread
    // they run later, on the message thread. The caller must not hold the lock in either case.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        core->callListeners();
        return;
    }

    std::weak_ptr<Core> weak = core;

    juce::MessageManager::callAsync ([weak]
    {
        if (auto c = weak.lock())
            c->callListeners();
    });
}

void SimMidiHost::sendFromDevice (int unitIndex, const juce::MidiMessage& message, double delayMs)
{
    SimUnit* unit = nullptr;
    juce::StringArray replyInputs;

    {
        std::lock_guard<std::mutex> l (core->lock);

        // Finds the unit through its input ports. An index that was not attached leaves it null,
        // which asserts in a debug build and otherwise sends nothing.
        for (auto& p : core->ports)
            if (p.unitIndex == unitIndex && p.isInput)
                unit = p.unit;

        replyInputs = core->inputsOf (unit, { 0 });
    }

    jassert (unit != nullptr);

    // The session is read now, not after the delay, so a message is lost if the unit leaves this
    // session before it is due.
    if (unit != nullptr)
        core->scheduleDelivery (replyInputs, unitIndex, unit, unit->getSession(), message, delayMs);
}

bool SimMidiHost::waitForDeliveries (int timeoutMs, double horizonMs)
{
    SimScheduler* scheduler = nullptr;

    {
        std::lock_guard<std::mutex> l (core->lock);
        // Only the pointer is fetched under the lock; waiting while holding it would block the
        // very deliveries waited for. The host must therefore not be destroyed during the wait.
        scheduler = core->scheduler.get();
    }

    return scheduler == nullptr || scheduler->waitUntilIdle (timeoutMs, horizonMs);
}

//==============================================================================
juce::Array<juce::MidiDeviceInfo> SimMidiHost::getAvailableInputs()     { return core->available (true); }
juce::Array<juce::MidiDeviceInfo> SimMidiHost::getAvailableOutputs()    { return core->available (false); }

Quenrow::MidiDeviceListConnection SimMidiHost::addDeviceListListener (std::function<void()> callback)
{
    int id = 0;

    {
        std::lock_guard<std::mutex> l (core->lock);
        id = core->nextListenerId++;
        core->listeners[id] = std::make_shared<std::function<void()>> (std::move (callback));
    }

    std::weak_ptr<Core> weak = core;

    // The connection may outlive the host: its function holds Core weakly and removes just this
    // id.
    return Quenrow::MidiDeviceListConnection ([weak, id]
    {
        if (auto c = weak.lock())
        {
            std::lock_guard<std::mutex> l (c->lock);
            c->listeners.erase (id);
        }
    });
}

void SimMidiHost::setPlace (int unitIndex, SimPlace place)
{
    std::lock_guard<std::mutex> l (core->lock);
    // Changes what getPlaceOf answers from now on, without telling the listeners.
    core->places[unitIndex] = std::move (place);
}

std::optional<Quenrow::UnitPlace> SimMidiHost::getPlaceOf (const juce::String& identifier)
{
    std::lock_guard<std::mutex> l (core->lock);

    // Wine's ports carry no device-interface path, so nothing leads from them to a USB device.
    if (core->naming == PortNaming::wine)
        return {};

    // An input and an output of one unit can share an identifier, such as "20-0" under ALSA
    // naming. Both lead to the same unit, so whichever is found first gives the right place.
    for (bool isInput : { false, true })
    {
        if (const auto entry = core->findListed (identifier, isInput))
        {
            const auto& port = core->ports[entry->portIndex];
            const auto place = core->places.find (port.unitIndex);

            if (port.unit == nullptr || place == core->places.end())
                return {};

            return Quenrow::UnitPlace::fromNumbers (place->second.bus, place->second.ports);
        }
    }

    return {};
}

std::unique_ptr<Quenrow::MidiOutputPort> SimMidiHost::openOutput (const juce::String& identifier)
{
    std::lock_guard<std::mutex> l (core->lock);

    const auto entry = core->findListed (identifier, false);

    // The fault plan is asked only once the port is found, so trying an absent port uses up no
    // planned failure. It is matched by the name as listed, including any repeat number.
    if (! entry || core->faults.takeMidiOpenFailure (entry->name))
        return {};

    auto& p = core->ports[entry->portIndex];
    core->openedPortNames.add (entry->name);
    ++core->numOpenOutputs;
    ++core->numPorts;
    return std::make_unique<SimOutputPort> (core, entry->portIndex, p.unit != nullptr ? p.unit->getSession() : 0);
}

std::unique_ptr<Quenrow::MidiInputPort> SimMidiHost::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    jassert (callback != nullptr);

    if (callback == nullptr)
        return {};

    // The gate has to exist first, as the raw input takes it as its callback. If the raw input
    // fails to open, the half-built port is dropped without having been counted.
    auto port = std::make_unique<SimInputPort> (core, *callback);
    auto raw = openRawInput (identifier, port->getGate());

    if (raw == nullptr)
        return {};

    port->attach (std::move (raw));
    return port;
}

std::unique_ptr<Quenrow::GatedMidiInput::Source> SimMidiHost::openRawInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    jassert (callback != nullptr);
    std::lock_guard<std::mutex> l (core->lock);

    const auto entry = core->findListed (identifier, true);

    if (! entry || callback == nullptr || core->faults.takeMidiOpenFailure (entry->name))
        return {};

    auto& p = core->ports[entry->portIndex];
    core->openedPortNames.add (entry->name);

    // Starts out disabled: the input is open and counted, but its receiver hears nothing until
    // start().
    auto state = std::make_shared<Core::InputState>();
    state->callback = callback;
    // The host's own key, which deliver compares with the reply inputs; the identifier passed in
    // can change meaning when ports are renumbered.
    state->identifier = p.identifier;
    state->session = p.unit != nullptr ? p.unit->getSession() : 0;
    core->openInputs.push_back (state);
    ++core->numPorts;
    return std::make_unique<SimRawInput> (core, state);
}

//==============================================================================
int SimMidiHost::getNumOpenInputs() const       { std::lock_guard<std::mutex> l (core->lock); return (int) core->openInputs.size(); }
int SimMidiHost::getNumOpenOutputs() const      { std::lock_guard<std::mutex> l (core->lock); return core->numOpenOutputs; }
int SimMidiHost::getNumListeners() const        { std::lock_guard<std::mutex> l (core->lock); return (int) core->listeners.size(); }
int SimMidiHost::getSysExRequestCount() const   { std::lock_guard<std::mutex> l (core->lock); return core->sysExRequestCount; }

int SimMidiHost::getNumStartedInputs() const    { std::lock_guard<std::mutex> l (core->lock); return core->numStartedGates; }
juce::StringArray SimMidiHost::getOpenedPortNames() const   { std::lock_guard<std::mutex> l (core->lock); return core->openedPortNames; }

Quenrow::MidiPortNames SimMidiHost::getPortNames() const
{
    return SimPortNames::listsThroughWinMM (getPortNaming()) ? Quenrow::MidiPortNames::ofWinMM() : Quenrow::MidiPortNames::ofALSA();
}

} // namespace QuenrowSim
