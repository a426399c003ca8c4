// The command-line edition's stop policy in-process: every way a terminal or a script ends
// (Ctrl-C once and twice, SIGTERM, SIGHUP twice, a closed standard output or error) at every
// stage of the job (before the bootloader, test transfer, flash write, restart), with the unit's
// end state and the exit status. The output goes through the program's own ConsoleWriter, as in
// the real program; the signals' mapping to requests is SystemInterrupts' (ConsoleLinuxTests).
#include "CommandLineDesk.h"
#include <ConsoleWriter.h>
#include <JobRunner.h>
#include <mutex>
#include <thread>

using namespace CommandLineDesk;

namespace
{

/** One end of a pipe or a terminal: keeps what it is given until it is closed, as a reader that
    goes; from then on every write fails (EPIPE). Or, held, takes nothing at all until let go, as
    a reader that does not read. Any thread. */
class ConsoleEnd : public std::streambuf
{
public:
    void close()
    {
        const std::lock_guard<std::mutex> sl (lock);
        closed = true;
    }

    void hold()
    {
        const std::lock_guard<std::mutex> sl (lock);
        held = true;
    }

    void letGo()
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            held = false;
        }

        changed.notify_all();
    }

    std::string text() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return received;
    }

    bool contains (const char* what) const     { return text().find (what) != std::string::npos; }

protected:
    int_type overflow (int_type c) override
    {
        const auto character = traits_type::to_char_type (c);
        return traits_type::eq_int_type (c, traits_type::eof()) || xsputn (&character, 1) == 1 ? traits_type::not_eof (c)
                                                                                               : traits_type::eof();
    }

    std::streamsize xsputn (const char* bytes, std::streamsize count) override
    {
        std::unique_lock<std::mutex> sl (lock);
        changed.wait (sl, [this] { return ! held; });

        if (closed)
            return 0;

        received.append (bytes, (size_t) count);
        return count;
    }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    std::string received;
    bool closed = false, held = false;
};

enum class Event { ctrlC, ctrlCTwice, sigterm, sighupTwice, stdoutClosed, stderrClosed };

const char* describe (Event event)
{
    switch (event)
    {
        case Event::ctrlC:          return "Ctrl-C";
        case Event::ctrlCTwice:     return "Ctrl-C twice";
        case Event::sigterm:        return "SIGTERM";
        case Event::sighupTwice:    return "SIGHUP twice";
        case Event::stdoutClosed:   return "standard output closed";
        case Event::stderrClosed:   return "standard error closed";
    }

    return "";
}

ConsoleInterrupts::Requests requestsFor (Event event)
{
    switch (event)
    {
        case Event::ctrlC:          return ScriptedInterrupts::ctrlC (1);
        case Event::ctrlCTwice:     return ScriptedInterrupts::ctrlC (2);
        case Event::sigterm:        return ScriptedInterrupts::endRequests (1);
        case Event::sighupTwice:    return ScriptedInterrupts::endRequests (2);
        case Event::stdoutClosed:
        case Event::stderrClosed:   return {};
    }

    return {};
}

/** Where in the job the event comes, and how the job is held there until the edition has
    taken the request in (so that the row does not hang on the machine's speed). */
struct Stage
{
    const char* name;
    std::function<void (Desk&)> arrange;
    std::function<bool (Desk&)> reached;     // any thread
    std::function<void (Desk&)> letGo;       // after the request was taken in, or a stream closed
};

/** What a row must end with. */
struct Expected
{
    int status;
    const char* outcome;
    const char* stop;            // the "stop" field; nullptr: none
    const char* unitState;       // the "unit_state" field; nullptr: none
    const char* endsOn;          // the unit runs this firmware afterwards; nullptr: not what the real program leaves
    const char* says = nullptr;  // in the message
};

constexpr int baseWireMs = 2;
constexpr int heldWireMs = 400;  // below the 1000 ms transfer time-out: the job crawls on, without faults

/** A wire that crawls while the edition takes in a request: the job cannot pass a step boundary meanwhile. */
void setWire (Desk& desk, int milliseconds)
{
    desk.slowWire (milliseconds);
}

void runRow (const Stage& stage, Event event, const Expected& expected)
{
    SCOPED_TRACE (juce::String (describe (event)) + " at " + stage.name);

    Desk desk;
    auto& unit = desk.addUnit();
    setWire (desk, baseWireMs);
    stage.arrange (desk);

    ConsoleEnd outEnd, errEnd;
    std::ostream outStream (&outEnd), errStream (&errEnd);
    const bool closesStream = event == Event::stdoutClosed || event == Event::stderrClosed;

    std::atomic<bool> reached { false }, finished { false };
    desk.interrupts.script (requestsFor (event), [&reached] { return reached.load(); });

    // Watches the unit's transcript: the moment the stage is reached the event happens, and the
    // job is held until the edition has answered it (its notice is on standard error).
    std::thread watcher ([&]
    {
        bool holding = false;

        while (! finished)
        {
            if (! reached && stage.reached (desk))
            {
                if (closesStream)
                {
                    (event == Event::stdoutClosed ? outEnd : errEnd).close();
                    stage.letGo (desk);
                }
                else
                {
                    setWire (desk, heldWireMs);
                    holding = true;
                }

                reached = true;
            }

            if (holding && (errEnd.contains ("Stopping after the current step") || errEnd.contains ("Too late to stop safely")))
            {
                holding = false;
                setWire (desk, baseWireMs);
                stage.letGo (desk);
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    int status = -1;

    {
        const ConsoleWriter writer (outStream, errStream);
        status = desk.runWith (ProgramArguments::of ({ "upgrade", "--yes", "--json" }), outStream, errStream, true);
        finished = true;
        watcher.join();
        setWire (desk, 0);
    }   // everything the edition wrote is out (or given up) once the writer goes

    EXPECT_TRUE (reached) << "the event never came: the stage was not reached";
    EXPECT_EQ (status, expected.status) << errEnd.text();
    EXPECT_EQ (desk.quitAtOnce, event == Event::ctrlCTwice);

    const auto err = errEnd.text();

    if (event != Event::stdoutClosed)
    {
        const auto out = outEnd.text();
        ASSERT_TRUE (nlohmann::json::accept (out)) << out << err;
        const auto json = nlohmann::json::parse (out);
        EXPECT_EQ (json["exit_code"], expected.status);
        EXPECT_EQ (json["outcome"], expected.outcome);
        EXPECT_EQ (json.value ("stop", nlohmann::json()), expected.stop ? nlohmann::json (expected.stop) : nlohmann::json()) << out;
        EXPECT_EQ (json.value ("unit_state", nlohmann::json()), expected.unitState ? nlohmann::json (expected.unitState) : nlohmann::json()) << out;

        if (expected.says != nullptr)
        {
            EXPECT_NE (json["message"].get<std::string>().find (expected.says), std::string::npos) << json["message"];
        }
    }
    else
    {
        EXPECT_TRUE (outEnd.text().empty() || ! nlohmann::json::accept (outEnd.text())) << "nothing after the close came through";
        EXPECT_NE (err.find ("Firmware update successful"), std::string::npos) << err;
    }

    if (expected.endsOn != nullptr)
    {
        EXPECT_TRUE (desk.world.waitForState (0, UnitState::firmware, 20000));
        EXPECT_TRUE (juce::String (expected.endsOn) == "3.0" ? desk.imageInstalled ("3.0")
                                                              : unit.getVersionRecord() == v27);
    }

    if (expected.unitState != nullptr && juce::String (expected.unitState) == "untouched")
    {
        EXPECT_TRUE (desk.unitUntouched()) << "something but the queries reached the unit";
    }

    if (expected.stop != nullptr && juce::String (expected.stop) == "at-step")
    {
        EXPECT_EQ (desk.world.transcript().countUsbCommands (Wire::cmdEraseVersion), 0) << "stopped, yet something was erased";
    }
}

/** Every event at one stage: for each, what the row must end with. */
void runStage (const Stage& stage, const Expected& stopped, const Expected& quit, const Expected& carriesOn)
{
    for (auto event : { Event::ctrlC, Event::sigterm, Event::sighupTwice })
        runRow (stage, event, stopped);

    runRow (stage, Event::ctrlCTwice, quit);

    for (auto event : { Event::stdoutClosed, Event::stderrClosed })
        runRow (stage, event, carriesOn);
}

const Expected upgraded { 0, "upgraded", nullptr, nullptr, "3.0" };
const Expected upgradedAfterTheStop { 0, "upgraded", "after-write", nullptr, "3.0" };

//==============================================================================
TEST (CommandLineStop, BeforeTheBootloaderEveryStopLeavesTheUnitUntouched)
{
    // The firmware file's download hangs: the job waits in it until the stop cancels the read
    // (a second after asking), or until the row lets it go.
    const Stage stage {
        "the download, before the bootloader",
        [] (Desk& d) { d.server.setFileFault (QuenrowSim::FirmwareServer::Fault::stalled); },
        [] (Desk& d) { return d.server.getNumStalledRequests() > 0; },
        [] (Desk& d) { d.server.setFileFault (QuenrowSim::FirmwareServer::Fault::none); d.server.releaseStalledRequests(); }
    };

    runStage (stage,
              { 130, "stopped", "at-step", "untouched", "2.7", "Nothing was sent to your Tikka II: it keeps firmware 2.7." },
              { 130, "stopped", "at-once", "untouched", "2.7", "Nothing was sent to your Tikka II" },
              upgraded);
}

TEST (CommandLineStop, DuringTheTestTransferEveryStopBringsTheUnitBackOnItsOldFirmware)
{
    const Stage stage {
        "the test transfer",
        [] (Desk&) {},
        [] (Desk& d) { return d.world.transcript().countUsbCommands (Wire::cmdCheckCrc) >= 2; },
        [] (Desk&) {}
    };

    // A second Ctrl-C ends the real program here with the unit in its bootloader, its old
    // firmware whole; in-process the job goes on to its next boundary, so the end state is not checked.
    runStage (stage,
              { 130, "stopped", "at-step", "firmware", "2.7", "Your Tikka II runs firmware 2.7." },
              { 130, "stopped", "at-once", "unknown", nullptr, "Quit before anything was erased" },
              upgraded);
}

TEST (CommandLineStop, DuringTheFlashWriteOnlyASecondCtrlCKeepsTheUnitFromItsNewFirmware)
{
    const Stage stage {
        "the flash write",
        [] (Desk&) {},
        [] (Desk& d) { return d.world.transcript().countUsbCommands (Wire::cmdProgramPage) >= 3; },
        [] (Desk&) {}
    };

    runStage (stage,
              upgradedAfterTheStop,
              { 130, "stopped", "at-once", "unknown", nullptr, "the page being written may be half written" },
              upgraded);
}

TEST (CommandLineStop, DuringTheRestartEveryStopLetsTheUnitComeBackOnItsNewFirmware)
{
    // The unit takes a while to come back in its firmware: the job waits for its ports meanwhile.
    const Stage stage {
        "the restart",
        [] (Desk& d) { d.world.getUnit (0).setRestartDelays (0, 1500); },
        [] (Desk& d) { return d.world.transcript().countUsbCommands (Wire::cmdRestartToFirmware) >= 1; },
        [] (Desk&) {}
    };

    runStage (stage,
              upgradedAfterTheStop,
              { 130, "stopped", "at-once", "unknown", "3.0", "restarted with its new firmware" },
              upgraded);
}

//==============================================================================
/** The report after a stop looks for the unit within its deadline, all presence checks together:
    a unit that stops answering (every identify and restart unanswered, each waiting out the real
    1000 ms time-out) gets a few checks, not thirty. Counted in the unit's transcript: no check
    can take less than one time-out, so the deadline allows at most ten. */
TEST (CommandLineStop, TheReportAfterAStopGivesUpOnAUnitThatNoLongerAnswersWithinItsDeadline)
{
    Desk desk;
    desk.addUnit();
    QuenrowSim::SimLatency latency;
    latency.usbTransferMs = baseWireMs;
    latency.usbRealTimeouts = true;
    desk.world.setLatency (latency);

    int identifiesBefore = -1;

    desk.interrupts.script (ScriptedInterrupts::ctrlC (1), [&desk, &identifiesBefore]
    {
        if (desk.world.transcript().countUsbCommands (Wire::cmdCheckCrc) < 2)
            return false;

        if (identifiesBefore < 0)
        {
            identifiesBefore = desk.world.transcript().countUsbCommands (Wire::cmdIdentify, true);

            for (auto code : { Wire::cmdIdentify, Wire::cmdReadVersion, Wire::cmdRestartToFirmware })
            {
                auto always = UsbTrigger::onSend (code, -1).withTimes (-1);
                desk.world.faults().addUsbFault (always, UsbFault::timeout());
            }
        }

        return true;
    });

    EXPECT_EQ (desk.run ({ "upgrade", "--yes", "--json" }), 130);
    EXPECT_EQ (desk.field ("stop"), "at-step");
    EXPECT_EQ (desk.field ("unit_state"), "not-found");
    EXPECT_EQ (desk.field ("message"), "Your Tikka II was not found after the stop: plug it in again and run "
                                       "'quenrow-firmware-update-cli check'.");

    const auto identifiesAfter = desk.world.transcript().countUsbCommands (Wire::cmdIdentify, true) - identifiesBefore;
    const auto checksAllowed = JobRunner::stopReportDeadlineMs / 1000;

    // The job's own recovery pings once before the report; the report's last check may overrun by one.
    EXPECT_GT (identifiesAfter, 0);
    EXPECT_LE (identifiesAfter, 1 + 2 * (checksAllowed / 2 + 1)) << "the report went on looking";
}

/** A reader that never reads: the program's output waits in the writer's queue, and the job
    runs to its end all the same. */
TEST (CommandLineStop, AReaderThatDoesNotReadHoldsUpNothing)
{
    Desk desk;
    desk.addUnit();
    desk.slowWire (baseWireMs);

    ConsoleEnd outEnd, errEnd;
    outEnd.hold();
    errEnd.hold();
    std::ostream outStream (&outEnd), errStream (&errEnd);
    int status = -1;

    {
        const ConsoleWriter writer (outStream, errStream);
        status = desk.runWith (ProgramArguments::of ({ "upgrade", "--yes", "--json" }), outStream, errStream, true);

        EXPECT_TRUE (desk.imageInstalled ("3.0")) << "the job ended while nothing was read";
        EXPECT_TRUE (outEnd.text().empty());

        outEnd.letGo();
        errEnd.letGo();
    }

    EXPECT_EQ (status, 0);
    EXPECT_EQ (nlohmann::json::parse (outEnd.text())["outcome"], "upgraded");
}

/** The writer keeps the order in which text came, across the two streams, whatever the threads;
    drops rather than grows past its bound; and gives up a stream whose writes fail. */
TEST (CommandLineStop, TheConsoleWriterKeepsOrderBoundsItsQueueAndGivesUpAClosedStream)
{
    ConsoleEnd both;
    both.hold();
    std::ostream out (&both), err (&both);

    {
        ConsoleWriter writer (out, err);

        out << "one ";
        err << "two ";
        out << "three" << std::endl;

        // A reader that does not read: writes still return at once, and stop queueing at the bound.
        const std::string block (64 * 1024, 'x');
        std::thread other ([&] { for (int i = 0; i < 10; ++i) err << block; });

        for (int i = 0; i < 10; ++i)
            out << block;

        other.join();
        EXPECT_GT (writer.getDroppedBytes(), 0u);
        EXPECT_LT (writer.getDroppedBytes(), 20 * block.size());
        both.letGo();

        EXPECT_TRUE (writer.waitUntilWritten ([] { return true; }));
        EXPECT_EQ (both.text().rfind ("one two three\n", 0), 0u) << both.text().substr (0, 40);
        EXPECT_LE (both.text().size(), ConsoleWriter::maxQueuedBytes + 16);

        both.close();
        out << "lost" << std::endl;
        EXPECT_TRUE (writer.waitUntilWritten ([] { return true; }));
        EXPECT_TRUE (writer.hasGivenUpOut());
        out << "dropped without waiting" << std::endl;
    }

    EXPECT_EQ (out.rdbuf(), &both) << "the stream's own buffer is back";
}

} // namespace
