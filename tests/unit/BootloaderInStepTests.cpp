// The bootloader link against a model of the unit's IN endpoint: replies leave in order, each on
// time, late (up to 3 s after its block) or lost; words an earlier program left wait in front;
// the unit outlives the programs that open it. The real worker runs presence checks and flash
// passes, each program a worker of its own, one after the other. No query may report a value the
// unit does not hold, and no command may be taken on another command's reply.
//
// QUENROW_LINK_PROPERTY_RUNS and QUENROW_LINK_PROPERTY_SEED change the random runs (the test
// command runs 100,000 from seed 29; scripts/fuzz-long.sh runs many more).
#include <gtest/gtest.h>
#include "support/ModelBootloader.h"
#include <quenrow_bootloader/BootloaderCommands.h>
#include <quenrow_sim/server/ContainerBuilder.h>
#include <quenrow_upgrade/FirmwareFile.h>
#include <quenrow_upgrade/FirmwareUpgrader.h>
#include <map>

using Quenrow::BootloaderComm;
using QuenrowSim::ContainerBuilder;
using QuenrowTest::ModelBootloader;

namespace
{

constexpr juce::uint16 tikkaII = 16, cadenzor = 1;
constexpr juce::uint16 fw27 = (2 << 7) | 7, fw31 = (3 << 7) | 1, fw30 = 3 << 7;
constexpr int firstImagePage = 4, lastImagePage = 5, lastCodePage = 31;

/** The worker looks over USB-MIDI when the bootloader check fails: here there is nothing there.
    onLook is called as a look begins, while the worker still holds the bootloader check's message. */
class NoMidiPorts : public Quenrow::MidiPorts
{
public:
    Quenrow::MidiPortNames getPortNames() const override
    {
        if (onLook != nullptr)
            onLook();

        return Quenrow::MidiPortNames::ofThisSystem();
    }

    std::function<void()> onLook;
    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override   { return {}; }
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override  { return {}; }
    Quenrow::MidiDeviceListConnection addDeviceListListener (std::function<void()>) override  { return {}; }
    std::unique_ptr<Quenrow::MidiOutputPort> openOutput (const juce::String&) override        { return nullptr; }
    std::unique_ptr<Quenrow::MidiInputPort> openInput (const juce::String&, juce::MidiInputCallback*) override  { return nullptr; }
};

ContainerBuilder targetImage()
{
    return ContainerBuilder ((int) tikkaII, juce::String ("3.0")).withCodePages (firstImagePage, lastImagePage);
}

/** The data of the image's pages, firstImagePage on. */
const std::vector<ContainerBuilder::PageData>& imagePages()
{
    static const auto pages = []
    {
        std::vector<ContainerBuilder::PageData> data;

        for (int p = firstImagePage; p <= lastImagePage; ++p)
            data.push_back (targetImage().patternFor ((juce::uint32) p));

        return data;
    }();

    return pages;
}

/** The verified image as a finished download leaves it in the worker, built once. */
const Quenrow::FirmwareDownloader& verifiedImage()
{
    static const Quenrow::FirmwareDownloader record = []
    {
        Quenrow::FirmwareDownloader r;
        const auto file = targetImage().build();
        r.targetDevice = Quenrow::DeviceID::TIKKA_II;
        r.imageData = file;
        const Quenrow::FirmwareListEntry entry { Quenrow::FirmwareVersion ("3.0"), ContainerBuilder::digestOf (file) };
        const auto outcome = Quenrow::FirmwareFile::verify (r, entry);
        jassert (outcome == Quenrow::FirmwareFile::Outcome::valid);
        juce::ignoreUnused (outcome);
        return r;
    }();

    return record;
}

/** One run of a program that talks to the unit: the worker as the application and the
    command-line edition build it, with its own link. */
class Program
{
public:
    explicit Program (ModelBootloader& u)
        : unit (u), worker (nullptr, midi, u, Quenrow::Settings { "https://127.0.0.1:1/", "https://quenrow.test" })
    {
        worker.firmwareDownloader = verifiedImage();
        midi.onLook = [this] { bootloaderMessage = worker.errorMessage; };
    }

    /** "Check for updates..." as far as the device goes; true when it found the unit. */
    bool check()
    {
        bootloaderMessage.clear();
        const bool found = worker.checkIfDeviceConnected();
        judgeFindings ("check", found);
        return found;
    }

    /** The look at the device a job starts with, or the check's second look. */
    bool lookAgain()
    {
        bootloaderMessage.clear();
        const bool same = worker.checkIfDeviceIsStillConnected();
        judgeFindings ("second look", same);
        return same;
    }

    /** A flash pass of the 3.0 image onto a unit the last check found in its bootloader. */
    bool flash()
    {
        if (! worker.inBootloaderMode)
            return false;

        const bool written = worker.upgradeToFirmware ("3.0");

        if (written)
        {
            for (int p = firstImagePage; p <= lastImagePage; ++p)
                if (unit.getPage (p) != imagePages()[(size_t) (p - firstImagePage)])
                    unit.addViolation ("the flash pass succeeded but page " + juce::String (p) + " differs from the image");

            for (int p = lastImagePage + 1; p <= lastCodePage; ++p)
                if (! unit.isErased (p))
                    unit.addViolation ("the flash pass succeeded but page " + juce::String (p) + " is not erased");

            if (unit.getVersionRecord() != fw30)
                unit.addViolation ("the flash pass succeeded but the version record is 0x" + juce::String::toHexString (unit.getVersionRecord()));
        }

        return written;
    }

    Quenrow::FirmwareUpgrader& getWorker()  { return worker; }

private:
    /** The model and version a presence check left must be the unit's. */
    void judgeFindings (const char* what, bool succeeded)
    {
        const auto model = Quenrow::getDeviceCode (worker.deviceID);
        const auto where = juce::String (what) + (succeeded ? "" : " (failed: " + worker.errorMessage + ")");

        if (worker.deviceID != Quenrow::DeviceID::INVALID && model != unit.getModelCode())
            unit.addViolation (where + " read the model " + juce::String (model) + ", the unit's is " + juce::String (unit.getModelCode()));

        if (worker.deviceConnected && worker.firmwareVersionBlob != unit.getVersionRecord())
            unit.addViolation (where + " read the version 0x" + juce::String::toHexString (worker.firmwareVersionBlob)
                               + ", the unit holds 0x" + juce::String::toHexString (unit.getVersionRecord()));

        // The bootloader check's own message, before the look over USB-MIDI replaced it.
        const auto& message = bootloaderMessage.isNotEmpty() ? bootloaderMessage : worker.errorMessage;

        if (! succeeded && message == "Unknown device connected, please contact support")
            unit.addViolation (where + " found an unknown device: the unit reports model " + juce::String (unit.getModelCode()));
    }

    ModelBootloader& unit;
    NoMidiPorts midi;
    Quenrow::FirmwareUpgrader worker;
    juce::String bootloaderMessage;
};

/** How each reply fares, chosen per command and occurrence (0 = the first block with that code). */
class ScriptedFates
{
public:
    ScriptedFates& late (int code, int occurrence, double ms)   { script[{ code, occurrence }] = { false, ms }; return *this; }
    ScriptedFates& lost (int code, int occurrence)              { script[{ code, occurrence }] = { true, 0 }; return *this; }

    void applyTo (ModelBootloader& unit)
    {
        unit.setFates ([this] (int, int code)
        {
            const auto it = script.find ({ code, occurrences[code]++ });
            return it != script.end() ? it->second : ModelBootloader::Fate {};
        });
    }

private:
    std::map<std::pair<int, int>, ModelBootloader::Fate> script;
    std::map<int, int> occurrences;
};

juce::String describe (const juce::StringArray& violations)
{
    return violations.isEmpty() ? juce::String ("none") : "\n  " + violations.joinIntoString ("\n  ");
}

int environmentValue (const char* name, int fallback)
{
    const auto text = juce::SystemStats::getEnvironmentVariable (name, {});
    return text.containsOnly ("0123456789") && text.isNotEmpty() ? text.getIntValue() : fallback;
}

} // namespace

//==============================================================================
// The four sequences an audit of the link found, each with the product's own code.
//==============================================================================

// A program gives up on a reply, the unit keeps it, and the next program (the command-line
// edition is a new one per command) opened the unit with nothing owed and took the stale word.
TEST (BootloaderLinkInStep, AReplyAProgramGaveUpOnIsNeverTheNextProgramsAnswer)
{
    ModelBootloader unit (tikkaII, fw31);
    ScriptedFates fates;
    fates.late (Quenrow::BTL_COMMAND_GET_FW_VERSION, 0, 1500).applyTo (unit);

    juce::StringArray outcomes;

    for (int run = 0; run < 6; ++run)
    {
        Program program (unit);
        const bool found = program.check();
        outcomes.add (found ? "FW 0x" + juce::String::toHexString (program.getWorker().firmwareVersionBlob) : program.getWorker().errorMessage);

        if (run > 0)
        {
            EXPECT_TRUE (found) << "run " << run << ": " << program.getWorker().errorMessage;
        }
    }

    EXPECT_TRUE (unit.getViolations().isEmpty()) << describe (unit.getViolations()) << "\nruns: " << outcomes.joinIntoString (" | ");
}

// Replies 4.1 s and 2.4 s late: a link that asked twice after one loss stayed a reply behind,
// and every later check read the model reply 0x0010 as the version ("FW 0.16").
TEST (BootloaderLinkInStep, TwoRepliesEachLaterThanTwoTimeOutsLeaveEveryLaterCheckRight)
{
    ModelBootloader unit (tikkaII, fw31);
    ScriptedFates fates;
    fates.late (Quenrow::BTL_COMMAND_GET_DEVICE_ID, 0, 4100).late (Quenrow::BTL_COMMAND_GET_DEVICE_ID, 1, 2400).applyTo (unit);

    Program program (unit);
    juce::StringArray outcomes;
    bool lastFound = false;

    for (int press = 0; press < 6; ++press)
    {
        lastFound = program.check();
        outcomes.add (lastFound ? "FW 0x" + juce::String::toHexString (program.getWorker().firmwareVersionBlob) : program.getWorker().errorMessage);
    }

    EXPECT_TRUE (lastFound) << outcomes.joinIntoString (" | ");
    EXPECT_TRUE (unit.getViolations().isEmpty()) << describe (unit.getViolations()) << "\nchecks: " << outcomes.joinIntoString (" | ");
}

// Six commands answer 0xC0: two late erase replies, then a refused "write FW version". The
// write must not be taken on an erase's 0xC0, nor the restart on the refusal.
TEST (BootloaderLinkInStep, CommandsThatAllAnswerC0AreEachTakenOnTheirOwnReply)
{
    ModelBootloader unit (tikkaII, fw27);
    Program program (unit);
    ASSERT_TRUE (program.check()) << program.getWorker().errorMessage;

    ScriptedFates fates;
    fates.late (Quenrow::BTL_COMMAND_ERASE_PAGE, 0, 2600).late (Quenrow::BTL_COMMAND_ERASE_PAGE, 1, 1100).applyTo (unit);
    unit.refuseNext (Quenrow::BTL_COMMAND_WRITE_FW_VERSION, 0xE0);

    const bool written = program.flash();

    const juce::uint32 restart[] = { Quenrow::makeCommandWord (Quenrow::BTL_COMMAND_RESTART_TO_NORMAL) };
    auto result = BootloaderComm::RESULT_TIMEOUT;
    auto& link = program.getWorker().bootloaderComm;
    const bool restarted = Quenrow::runWithRetries ("restart to normal firmware", [&] { return link.exchangeCommand (restart, 1, Quenrow::BTL_REPLY_OK, result); });

    EXPECT_TRUE (unit.getViolations().isEmpty()) << describe (unit.getViolations());
    EXPECT_TRUE (written) << program.getWorker().errorMessage;
    EXPECT_TRUE (restarted) << "restart: " << getErrorMsgForResult (result, link.getErrorInfoString());
}

// A unit that never answers again: each retried step costs its attempts' time-outs and at most
// one resynchronisation, never a whole extra time-out per retry.
TEST (BootloaderLinkInStep, AUnitThatNeverAnswersGetsTheMessageWithinTheStepsBudget)
{
    constexpr double timeOut = Quenrow::BTL_TRANSFER_TIMEOUT_MS, attempts = Quenrow::BTL_STEP_ATTEMPTS;
    constexpr double oneResync = 3 * Quenrow::BTL_TRANSFER_TIMEOUT_MS;

    ModelBootloader unit (tikkaII, fw27);
    Program program (unit);
    ASSERT_TRUE (program.check()) << program.getWorker().errorMessage;
    auto& worker = program.getWorker();
    unit.goSilent();

    // Entered in step: no resynchronisation at all.
    auto start = unit.now();
    EXPECT_FALSE (worker.upgradeToFirmware ("3.0"));
    EXPECT_TRUE (worker.errorMessage.startsWith ("Timed out while communicating with device")) << worker.errorMessage;
    EXPECT_EQ (unit.now() - start, attempts * timeOut) << "the IV step";

    // A page step after a failed one.
    start = unit.now();
    juce::String error;
    EXPECT_EQ (worker.sendPageAndCheckCRC (imagePages().front().data(), 0x12345678u, error), 0u);
    EXPECT_TRUE (error.startsWith ("Timed out while communicating with device")) << error;
    EXPECT_LE (unit.now() - start, attempts * timeOut + oneResync) << "the page step";

    // A presence check: the ping and the identify query, each unretried, each after at most one resynchronisation.
    start = unit.now();
    EXPECT_FALSE (program.check());
    EXPECT_LE (unit.now() - start, 2 * (timeOut + oneResync)) << "the check";

    EXPECT_TRUE (unit.getViolations().isEmpty()) << describe (unit.getViolations());
}

//==============================================================================
// Random runs
//==============================================================================
namespace
{

/** One random unit and two programs after each other; returns what went wrong. */
juce::StringArray runOnce (juce::int64 seed)
{
    juce::Random random (seed);
    auto& r = random;

    const auto modelCode = r.nextBool() ? tikkaII : cadenzor;
    const juce::uint16 versions[] = { fw27, fw31, 0xFFFF };
    auto unit = std::make_unique<ModelBootloader> (modelCode, versions[r.nextInt (3)]);

    // Per mille: some runs clean, some with a few slow or lost replies, some with many.
    const int lostRates[] = { 0, 10, 50 }, lateRates[] = { 0, 20, 100, 300 };
    const int lostPerMille = lostRates[r.nextInt (3)], latePerMille = lateRates[r.nextInt (4)];

    unit->setFates ([&r, lostPerMille, latePerMille] (int, int)
    {
        ModelBootloader::Fate fate;
        const int x = r.nextInt (1000);

        if (x < lostPerMille)
            fate.lost = true;
        else if (x < lostPerMille + latePerMille)
            fate.latenessMs = 1 + r.nextInt (3000);

        return fate;
    });

    // What an earlier program may have left: in the endpoint, or on its way for up to 3 s.
    auto leaveWords = [&]
    {
        const juce::uint32 leftovers[] = { 0xFFEF0010u, 0xFFFE0001u, 0xFE7E0181u, 0xFEB80147u, 0x0000FFFFu,
                                           0xC0u, 0xC1u, 0xC7u, 0xD7u, 0xE3u };

        for (int n = r.nextInt (4) - 1; n > 0; --n)
            unit->leaveWord (leftovers[r.nextInt ((int) std::size (leftovers))], juce::jmax (0, r.nextInt (3500) - 500));
    };

    leaveWords();

    for (int p = 0; p < 2; ++p)
    {
        Program program (*unit);

        for (int ops = 1 + r.nextInt (3); ops > 0; --ops)
        {
            const int op = r.nextInt (8);

            if (op < 4)
                program.check();
            else if (op < 7)
                program.lookAgain();
            else if (program.check())
                program.flash();

            if (r.nextBool())
                unit->advance (r.nextInt (2000));
        }

        // The next program starts at once, or a while later; another program may have been there.
        if (r.nextBool())
            unit->advance (r.nextInt (2000));

        if (r.nextInt (4) == 0)
            leaveWords();
    }

    return unit->getViolations();
}

} // namespace

TEST (BootloaderLinkInStep, RandomRunsNeverMisreadAValueOrTakeAnotherCommandsReply)
{
    const int runs = environmentValue ("QUENROW_LINK_PROPERTY_RUNS", 100000);
    const int seed = environmentValue ("QUENROW_LINK_PROPERTY_SEED", 29);
    int failed = 0, misread = 0, otherReply = 0, unverified = 0;
    juce::String firstFailures;

    for (int i = 0; i < runs; ++i)
    {
        const auto violations = runOnce ((juce::int64) seed + i);

        if (violations.isEmpty())
            continue;

        auto any = [&violations] (const char* text) { return violations.joinIntoString ("\n").contains (text); };
        misread += any (" read the ") || any ("unknown device") ? 1 : 0;
        otherReply += any (", the reply to ") ? 1 : 0;
        unverified += any ("programmed without") ? 1 : 0;

        if (++failed <= 5)
            firstFailures << "\nseed " << (seed + i) << ":" << describe (violations);
    }

    EXPECT_EQ (failed, 0) << failed << " of " << runs << " runs went wrong: " << misread << " read a value the unit does not hold, "
                          << otherReply << " took a command on another command's reply, " << unverified << " programmed a page "
                          << "without its verdict (rerun one with QUENROW_LINK_PROPERTY_SEED=<seed> QUENROW_LINK_PROPERTY_RUNS=1):"
                          << firstFailures;
}
