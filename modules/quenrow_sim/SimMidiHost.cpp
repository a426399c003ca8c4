#include "SimMidiHost.h"
#include <atomic>

namespace QuenrowSim
{

namespace
{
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
        juce::MidiInputCallback* callback = nullptr;
        std::atomic<bool> enabled { false };
        bool closed = false;   // under callbackLock
        juce::String identifier;
        int session = 0;
    };

    struct Pending
    {
        std::shared_ptr<InputState> input;
        juce::MidiMessage message;
    };

    // JUCE's input thread waits in poll() for 100 ms at a time before it sees that it should end.
    static constexpr double inputThreadExitMs = 100.0;

    enum class InputThread { none, running, ending };

    struct Port
    {
        juce::String name, identifier;
        bool isInput = false;
        SimUnit* unit = nullptr;
        int unitIndex = -1;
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

        stopped.reset();
    }

    void schedule (double delayMs, std::function<void()> task)
    {
        std::lock_guard<std::mutex> l (lock);

        if (scheduler != nullptr)
            scheduler->schedule (delayMs, std::move (task));
    }

    bool isAvailable (const Port& p) const
    {
        return p.unit == nullptr || p.unit->getState() == UnitState::firmware;
    }

    juce::Array<juce::MidiDeviceInfo> available (bool inputs)
    {
        std::lock_guard<std::mutex> l (lock);
        juce::Array<juce::MidiDeviceInfo> result;

        for (auto& p : ports)
            if (p.isInput == inputs && isAvailable (p))
                result.add ({ p.name, p.identifier });

        return result;
    }

    // Any thread: the sender's.
    void sendToDevice (size_t portIndex, int session, const juce::MidiMessage& message)
    {
        Port port;
        int requestIndex = -1, occurrence = -1;
        auto kind = SysExRequest::other;
        SimLatency currentLatency;
        const auto bytes = bytesOf (message);
        const bool isSysEx = message.isSysEx();

        {
            std::lock_guard<std::mutex> l (lock);
            port = ports[portIndex];
            currentLatency = latency;

            if (isSysEx && port.unit != nullptr)
            {
                kind = classify (bytes);
                requestIndex = sysExRequestCount++;
                occurrence = requestCounts[kind]++;
            }
        }

        TranscriptEntry sent;
        sent.kind = isSysEx ? TranscriptEntry::Kind::sysExToDevice : TranscriptEntry::Kind::midiToDevice;
        sent.unitIndex = port.unitIndex;
        sent.bytes = bytes;
        sent.text = port.name;

        std::vector<std::vector<uint8_t>> replies;

        if (port.unit == nullptr || ! isSysEx)
        {
            transcript.add (std::move (sent));
            return;
        }

        if (! port.unit->receiveSysEx (session, bytes.data(), bytes.size(), replies))
        {
            sent.text << " (port gone)";
            transcript.add (std::move (sent));
            return;
        }

        transcript.add (std::move (sent));

        double delay = currentLatency.sysExReplyMs;
        bool surround = false;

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
                    for (auto& r : replies)
                        r.resize (juce::jmin (r.size(), (size_t) juce::jmax (0, fault.length)));
                    break;
            }
        }

        std::vector<juce::MidiMessage> toDeliver;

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

        const auto inputId = inputIdentifierFor (port.unitIndex);

        for (auto& m : toDeliver)
            scheduleDelivery (inputId, port.unitIndex, port.unit, session, m, delay);
    }

    void scheduleDelivery (const juce::String& inputId, int unitIndex, SimUnit* unit, int session,
                           const juce::MidiMessage& message, double delayMs)
    {
        std::weak_ptr<Core> weak = shared_from_this();

        schedule (delayMs, [weak, inputId, unitIndex, unit, session, message]
        {
            if (auto c = weak.lock())
                c->deliver (inputId, unitIndex, unit, session, message);
        });
    }

    // Delivery thread, standing in for JUCE's MIDI input thread.
    void deliver (const juce::String& inputId, int unitIndex, SimUnit* unit, int session, const juce::MidiMessage& message)
    {
        std::vector<std::shared_ptr<InputState>> targets;
        bool queued = false;

        {
            std::lock_guard<std::mutex> l (lock);

            if (unit->isInSession (session, UnitState::firmware))
                for (auto& input : openInputs)
                    if (input->identifier == inputId && input->session == session)
                        targets.push_back (input);

            // Nobody reads the client's queue while its input thread is not running: the
            // message waits there for the next thread, however stale it is by then.
            updateInputThread();

            if (! targets.empty() && inputThread != InputThread::running)
            {
                for (auto& target : targets)
                    queue.push_back ({ target, message });

                targets.clear();
                queued = true;
            }
        }

        const int reached = deliverTo (targets, message);

        TranscriptEntry e;
        e.kind = message.isSysEx() ? TranscriptEntry::Kind::sysExFromDevice : TranscriptEntry::Kind::midiFromDevice;
        e.unitIndex = unitIndex;
        e.bytes = bytesOf (message);
        e.result = reached;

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
        std::lock_guard<std::recursive_mutex> l (callbackLock);

        for (auto& target : targets)
        {
            if (! target->closed && target->enabled)
            {
                target->callback->handleIncomingMidiMessage (nullptr, message);
                ++reached;
            }
        }

        return reached;
    }

    // Under lock: an ending thread is gone once its last poll has timed out.
    void updateInputThread()
    {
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

            if (++activeCallbacks != 1)
                return;

            updateInputThread();

            if (inputThread != InputThread::none)
                return;

            inputThread = InputThread::running;
            waiting = std::exchange (queue, {});
        }

        std::weak_ptr<Core> weak = shared_from_this();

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

        if (--activeCallbacks == 0 && inputThread == InputThread::running)
        {
            inputThread = InputThread::ending;
            endSignalledAt = juce::Time::getMillisecondCounterHiRes();
        }
    }

    // Under lock. JUCE's client lives as long as its ports; deleting it waits for its thread.
    void portClosed()
    {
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
            current.assign (listeners.begin(), listeners.end());
        }

        for (auto& [id, callback] : current)
        {
            bool stillRegistered = false;

            {
                std::lock_guard<std::mutex> l (lock);
                stillRegistered = listeners.count (id) > 0;
            }

            if (stillRegistered)
                (*callback)();
        }
    }

    SimFaults& faults;
    SimTranscript& transcript;

    std::mutex lock;
    std::unique_ptr<SimScheduler> scheduler;
    SimLatency latency;
    std::vector<Port> ports;
    int nextUnrelated = 1;
    std::vector<std::shared_ptr<InputState>> openInputs;
    int numOpenOutputs = 0;
    int numStartedGates = 0;

    // The platform client, as JUCE's ALSA backend has one per process.
    std::recursive_mutex callbackLock;   // taken before `lock`, never while holding it
    int numPorts = 0;
    int activeCallbacks = 0;
    InputThread inputThread = InputThread::none;
    double endSignalledAt = 0;
    std::vector<Pending> queue;
    std::map<int, std::shared_ptr<std::function<void()>>> listeners;
    int nextListenerId = 0;
    int sysExRequestCount = 0;
    std::map<SysExRequest, int> requestCounts;
};

//==============================================================================
namespace
{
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
            stop();

            if (auto c = core.lock())
            {
                std::lock_guard<std::recursive_mutex> cl (c->callbackLock);
                state->closed = true;

                std::lock_guard<std::mutex> l (c->lock);
                c->openInputs.erase (std::remove (c->openInputs.begin(), c->openInputs.end(), state), c->openInputs.end());
                c->portClosed();
            }
        }

        void start() override
        {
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
    core->shutdown();
}

juce::String SimMidiHost::outputIdentifierFor (int unitIndex)  { return "sim-out-" + juce::String (unitIndex); }
juce::String SimMidiHost::inputIdentifierFor (int unitIndex)   { return "sim-in-" + juce::String (unitIndex); }

void SimMidiHost::attachUnit (SimUnit& unit, int unitIndex)
{
    {
        std::lock_guard<std::mutex> l (core->lock);
        core->ports.push_back ({ unit.getOutputPortName(), outputIdentifierFor (unitIndex), false, &unit, unitIndex });
        core->ports.push_back ({ unit.getInputPortName(), inputIdentifierFor (unitIndex), true, &unit, unitIndex });
    }

    if (unit.getState() == UnitState::firmware)
        notifyDeviceListChanged();
}

void SimMidiHost::addUnrelatedInput (const juce::String& name)
{
    {
        std::lock_guard<std::mutex> l (core->lock);
        core->ports.push_back ({ name, "sim-in-x" + juce::String (core->nextUnrelated++), true, nullptr, -1 });
    }

    notifyDeviceListChanged();
}

void SimMidiHost::addUnrelatedOutput (const juce::String& name)
{
    {
        std::lock_guard<std::mutex> l (core->lock);
        core->ports.push_back ({ name, "sim-out-x" + juce::String (core->nextUnrelated++), false, nullptr, -1 });
    }

    notifyDeviceListChanged();
}

void SimMidiHost::setLatency (const SimLatency& latency)
{
    std::lock_guard<std::mutex> l (core->lock);
    core->latency = latency;
}

void SimMidiHost::notifyDeviceListChanged()
{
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

    {
        std::lock_guard<std::mutex> l (core->lock);

        for (auto& p : core->ports)
            if (p.unitIndex == unitIndex && p.isInput)
                unit = p.unit;
    }

    jassert (unit != nullptr);

    if (unit != nullptr)
        core->scheduleDelivery (inputIdentifierFor (unitIndex), unitIndex, unit, unit->getSession(), message, delayMs);
}

bool SimMidiHost::waitForDeliveries (int timeoutMs, double horizonMs)
{
    SimScheduler* scheduler = nullptr;

    {
        std::lock_guard<std::mutex> l (core->lock);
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

    return Quenrow::MidiDeviceListConnection ([weak, id]
    {
        if (auto c = weak.lock())
        {
            std::lock_guard<std::mutex> l (c->lock);
            c->listeners.erase (id);
        }
    });
}

std::unique_ptr<Quenrow::MidiOutputPort> SimMidiHost::openOutput (const juce::String& identifier)
{
    std::lock_guard<std::mutex> l (core->lock);

    for (size_t i = 0; i < core->ports.size(); ++i)
    {
        auto& p = core->ports[i];

        if (! p.isInput && p.identifier == identifier && core->isAvailable (p))
        {
            if (core->faults.takeMidiOpenFailure (p.name))
                return {};

            ++core->numOpenOutputs;
            ++core->numPorts;
            return std::make_unique<SimOutputPort> (core, i, p.unit != nullptr ? p.unit->getSession() : 0);
        }
    }

    return {};
}

std::unique_ptr<Quenrow::MidiInputPort> SimMidiHost::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    jassert (callback != nullptr);

    if (callback == nullptr)
        return {};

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

    for (auto& p : core->ports)
    {
        if (p.isInput && p.identifier == identifier && core->isAvailable (p) && callback != nullptr)
        {
            if (core->faults.takeMidiOpenFailure (p.name))
                return {};

            auto state = std::make_shared<Core::InputState>();
            state->callback = callback;
            state->identifier = identifier;
            state->session = p.unit != nullptr ? p.unit->getSession() : 0;
            core->openInputs.push_back (state);
            ++core->numPorts;
            return std::make_unique<SimRawInput> (core, state);
        }
    }

    return {};
}

//==============================================================================
int SimMidiHost::getNumOpenInputs() const       { std::lock_guard<std::mutex> l (core->lock); return (int) core->openInputs.size(); }
int SimMidiHost::getNumOpenOutputs() const      { std::lock_guard<std::mutex> l (core->lock); return core->numOpenOutputs; }
int SimMidiHost::getNumListeners() const        { std::lock_guard<std::mutex> l (core->lock); return (int) core->listeners.size(); }
int SimMidiHost::getSysExRequestCount() const   { std::lock_guard<std::mutex> l (core->lock); return core->sysExRequestCount; }

int SimMidiHost::getNumStartedInputs() const    { std::lock_guard<std::mutex> l (core->lock); return core->numStartedGates; }

} // namespace QuenrowSim
