/*
 * Measures how an upgrade job survives an interruption by running it once for each chosen fault
 * kind and transfer index. Options are read first, then JUCE is started, then prepare() makes the
 * sweep ready and gives the number of transfers that bounds the index range. Each run() result is
 * added to per-kind totals, and those that did not recover are also kept in a list. The totals
 * become a table, the list is printed beneath it, and an empty list is what makes the exit status
 * 0.
 */
#include <quenrow_sim/sweep/InterruptionSweep.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <iostream>
#include <map>

using QuenrowSim::InterruptionSweep;

namespace
{
    // Gives JUCE a factory to point at while yielding no application object; main() installs it
    // before JUCE is initialised.
    juce::JUCEApplicationBase* noApplication()   { return nullptr; }

    // Spaces become hyphens so that a kind is one shell word: "a b" is typed as "a-b". The usage
    // text and the --kind match both go through here, so the names listed are exactly the names
    // accepted.
    juce::String argumentName (InterruptionSweep::Kind kind)
    {
        return InterruptionSweep::getName (kind).replaceCharacter (' ', '-');
    }

    int usage()
    {
        juce::StringArray kinds;

        for (auto kind : InterruptionSweep::allKinds)
            kinds.add (argumentName (kind));

        std::cerr << "Usage: quenrow_interruption_sweep [--kind NAME]... [--from K] [--to K] [--verbose]\n"
                     "  Runs a whole upgrade job against the simulated world once for every bootloader\n"
                     "  transfer index K and fault kind, then the user's recovery (check, upgrade).\n"
                     "  Kinds: " << kinds.joinIntoString (", ") << ".\n"
                     "  Exit status 0 only when every run recovered: no false success, no unverified\n"
                     "  program, no misread value, no bricked unit and no wrong message.\n"
                     "  Needs an X display (xvfb-run -a).\n";
        return 2;
    }
}

int main (int argc, char** argv)
{
    std::vector<InterruptionSweep::Kind> kinds;
    // A negative `to` means no upper limit was given; it is resolved once the number of transfers
    // is known.
    int from = 0, to = -1;
    bool verbose = false;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        // An option that needs a value but stands last matches no branch below, so it ends in
        // usage() like an unknown word. With a value present, ++i consumes it and the loop does
        // not read it as an option.
        const bool hasValue = i + 1 < argc;

        if (arg == "--kind" && hasValue)
        {
            const juce::String name (argv[++i]);
            bool known = false;

            for (auto kind : InterruptionSweep::allKinds)
                if (argumentName (kind) == name)
                {
                    kinds.push_back (kind);
                    known = true;
                }

            if (! known)
                return usage();
        }
        else if (arg == "--from" && hasValue)   from = juce::String (argv[++i]).getIntValue();
        else if (arg == "--to" && hasValue)     to = juce::String (argv[++i]).getIntValue();
        else if (arg == "--verbose")            verbose = true;
        else                                    return usage();
    }

    // Without --kind every kind is swept, in the order of allKinds.
    if (kinds.empty())
        kinds.assign (InterruptionSweep::allKinds.begin(), InterruptionSweep::allKinds.end());

    // The worker is a progress-window thread: JUCE builds its window (never shown) on an X display.
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
    {
        std::cerr << "No X display: run it under Xvfb, e.g. xvfb-run -a quenrow_interruption_sweep\n";
        return 2;
    }

    // JUCE takes a non-null createInstance as the sign of a standalone application, so the pointer
    // is set before the initialiser below runs.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    // Declared before the sweep, so it is destroyed after it and JUCE stays up for the sweep's
    // whole life.
    juce::ScopedJuceInitialiser_GUI juceGui;

    InterruptionSweep sweep;
    juce::String error;

    // Has to succeed before the transfer count is used: the range, the progress text and the
    // descriptions all depend on it. A failure returns 1, the same status as a sweep with
    // unrecovered runs.
    if (! sweep.prepare (error))
    {
        std::cerr << "Sweep cannot start: " << error << "\n";
        return 1;
    }

    // Indexes count from 0, so the last one is the count less one. With 40 transfers, no --to
    // gives 39, --to 10 gives 10 and --to 100 is cut to 39, which keeps k below the end of
    // getTransfers().
    const int last = to < 0 ? sweep.getNumTransfers() - 1 : juce::jmin (to, sweep.getNumTransfers() - 1);
    std::cout << "A clean job makes " << sweep.getNumTransfers() << " bootloader transfers; sweeping "
              << from << ".." << last << ".\n";

    // Map entries start at zero on first access, so the sums need no set-up and an outcome that
    // never occurred prints as 0.
    std::map<InterruptionSweep::Kind, std::map<InterruptionSweep::Outcome, int>> counts;
    std::map<InterruptionSweep::Kind, int> jobsSucceeded;
    std::map<InterruptionSweep::Kind, double> wallSeconds, longestBusSeconds;
    std::vector<InterruptionSweep::Result> problems;

    for (auto kind : kinds)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();

        for (int k = from; k <= last; ++k)
        {
            // The carriage return rewrites one progress line in place; the trailing spaces cover
            // leftovers of a longer previous text, and the flush shows it before the run starts.
            std::cout << "\r" << InterruptionSweep::getName (kind) << ": transfer " << k << " of " << last
                      << "          " << std::flush;

            const auto result = sweep.run (kind, k);
            ++counts[kind][result.outcome];
            // Counted apart from the outcome: an interrupted job may fail and its run still count
            // as recovered.
            jobsSucceeded[kind] += result.jobSucceeded ? 1 : 0;
            longestBusSeconds[kind] = juce::jmax (longestBusSeconds[kind], result.busSeconds);

            if (result.outcome != InterruptionSweep::Outcome::recovered)
            {
                // Kept with or without --verbose, because this list feeds both the closing report
                // and the exit status.
                problems.push_back (result);

                if (verbose)
                    std::cout << "\n  " << InterruptionSweep::describe (sweep.getTransfers()[(size_t) k])
                              << ": " << InterruptionSweep::getName (result.outcome) << " - " << result.detail << "\n";
            }
        }

        // The counter is in milliseconds: a difference of 2500 is stored as 2.5 seconds.
        wallSeconds[kind] = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    }

    // Blanks the progress line so that the table starts on a clean row.
    std::cout << "\r" << juce::String().paddedRight (' ', 60) << "\r\n";

    // The summary: one row per fault kind, one column per outcome, how many interrupted jobs
    // still ended in success (the others failed with a message the oracle accepted or not), the
    // longest an interrupted job waited on the modelled bus, and the wall time the kind took.
    const int kindWidth = 24, outcomeWidth = 19;
    std::cout << juce::String ("fault kind").paddedRight (' ', kindWidth);
    for (auto outcome : InterruptionSweep::allOutcomes)
        std::cout << InterruptionSweep::getName (outcome).paddedLeft (' ', outcomeWidth);
    std::cout << juce::String ("job succeeded").paddedLeft (' ', outcomeWidth)
              << juce::String ("longest bus s").paddedLeft (' ', 15)
              << juce::String ("wall s").paddedLeft (' ', 9) << "\n";

    for (auto kind : kinds)
    {
        std::cout << InterruptionSweep::getName (kind).paddedRight (' ', kindWidth);
        for (auto outcome : InterruptionSweep::allOutcomes)
            std::cout << juce::String (counts[kind][outcome]).paddedLeft (' ', outcomeWidth);
        std::cout << juce::String (jobsSucceeded[kind]).paddedLeft (' ', outcomeWidth)
                  << juce::String (longestBusSeconds[kind], 1).paddedLeft (' ', 15)
                  << juce::String (wallSeconds[kind], 1).paddedLeft (' ', 9) << "\n";
    }

    if (! problems.empty())
    {
        std::cout << "\nNot recovered:\n";

        // Problems appear in sweep order, by kind and then by index; each result carries its own
        // transfer index, which looks up the description.
        for (const auto& p : problems)
            std::cout << "  " << InterruptionSweep::getName (p.kind) << " at "
                      << InterruptionSweep::describe (sweep.getTransfers()[(size_t) p.transferIndex]) << ": "
                      << InterruptionSweep::getName (p.outcome) << " - " << p.detail << "\n";
    }

    return problems.empty() ? 0 : 1;
}
