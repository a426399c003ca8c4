/*
 * Replays a recorded job with a fault at sampled transfers and expects every run to end as
 * recovered. The suite prepares one shared sweep; the parameterised test then takes a fault kind,
 * walks the sample indexes and runs the sweep once for each.
 */
#include <gtest/gtest.h>
#include <quenrow_sim/sweep/InterruptionSweep.h>

using QuenrowSim::InterruptionSweep;

namespace
{

/** One clean job recorded for the whole suite; every test interrupts copies of it. */
class InterruptedJob : public testing::TestWithParam<InterruptionSweep::Kind>
{
protected:
    static void SetUpTestSuite()
    {
        sweep = std::make_unique<InterruptionSweep>();
        juce::String error;
        // Kept in statics instead of asserted here, so that each parameterised test stops on a
        // failed preparation and prints its error.
        prepared = sweep->prepare (error);
        prepareError = error;
    }

    static void TearDownTestSuite()
    {
        sweep = nullptr;
    }

    static inline std::unique_ptr<InterruptionSweep> sweep;
    static inline bool prepared = false;
    static inline juce::String prepareError;
};

// A fixed sample: the first transfer of every kind of step. The whole sweep is its own command.
TEST_P (InterruptedJob, AtEveryKindOfStepLeavesNoFalseSuccessNoBrickAndTheTableMessage)
{
    const auto kind = GetParam();

    ASSERT_TRUE (prepared) << prepareError;

    const auto sample = sweep->getSampleIndexes();
    ASSERT_EQ (sample.size(), 11u) << "every kind of step is present in the clean job";

    for (auto k : sample)
    {
        const auto& transfer = sweep->getTransfers()[(size_t) k];
        SCOPED_TRACE (InterruptionSweep::describe (transfer).toStdString());

        const auto result = sweep->run (kind, k);
        // Names are compared instead of enum values, so a failure prints readable outcomes.
        EXPECT_EQ (InterruptionSweep::getName (result.outcome), InterruptionSweep::getName (InterruptionSweep::Outcome::recovered))
            << result.detail;
    }
}

INSTANTIATE_TEST_SUITE_P (FaultKinds, InterruptedJob, testing::ValuesIn (InterruptionSweep::allKinds),
                          [] (const testing::TestParamInfo<InterruptionSweep::Kind>& param)
                          {
                              // GoogleTest accepts only letters, digits and underscores here;
                              // "a-b" becomes "a_b".
                              return InterruptionSweep::getName (param.param).replaceCharacters (" -.", "___").toStdString();
                          });

} // namespace
