// The simulation as tests: a bounded slice of seeds, the regression seeds of the defects it found,
// and the properties that make a failing seed worth having (it reruns, it shrinks).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/simulation.h"

namespace updater::sim {
namespace {

std::string accountOf(const Scenario& scenario) {
    const Outcome outcome = runScenario(scenario, true);
    std::string text = describe(scenario) + "\n";
    for (const std::string& line : outcome.account)
        text += "    " + line + "\n";
    for (const std::string& v : outcome.violations)
        text += "  VIOLATION: " + v + "\n";
    return text;
}

// Each seed that found a defect (sim/scenario.cpp's table) keeps every promise now.
TEST(simulation, regressionSeedsKeepEveryPromise) {
    for (const RegressionSeed& r : regressionSeeds()) {
        SCOPED_TRACE("seed " + std::to_string(r.seed) + ": " + r.account);
        const Outcome outcome = runScenario(generateScenario(r.seed));
        EXPECT_TRUE(outcome.violations.empty()) << accountOf(generateScenario(r.seed));
    }
}

// Seeds 1..620 (UPDATER_SIM_SEEDS changes the count), about 18 s under the sanitizers: every one
// either keeps every installation or is a regression seed of an open defect. A count, not a time,
// so that every run covers the same seeds however busy the machine is. In two halves, each a
// test of its own, so that the slice takes both cores and never ends a run on one.
class simulationSlice : public ::testing::TestWithParam<int> {};

TEST_P(simulationSlice, aBoundedSliceOfSeedsLosesNoInstallation) {
    const char* configured = std::getenv("UPDATER_SIM_SEEDS");
    const std::uint64_t count = configured ? std::strtoull(configured, nullptr, 10) : 620;
    ASSERT_GT(count, 0u) << "UPDATER_SIM_SEEDS is no count of seeds";
    const bool firstHalf = GetParam() == 0;
    const std::uint64_t first = firstHalf ? 1 : count / 2 + 1;
    const std::uint64_t last = firstHalf ? count / 2 : count;
    std::uint64_t faults = 0, kills = 0;
    std::vector<std::uint64_t> unexpected;
    for (std::uint64_t seed = first; seed <= last; ++seed) {
        const Outcome outcome = runScenario(generateScenario(seed));
        faults += static_cast<std::uint64_t>(outcome.faultsInjected);
        kills += static_cast<std::uint64_t>(outcome.kills);
        if (!outcome.violations.empty())
            unexpected.push_back(seed);
    }
    std::printf("simulated seeds %llu..%llu: %llu faults, %llu kills\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                static_cast<unsigned long long>(faults), static_cast<unsigned long long>(kills));
    for (const std::uint64_t s : unexpected)
        ADD_FAILURE() << "seed " << s << " violates (rerun: tools/simulate --seed " << s << ")\n"
                      << accountOf(generateScenario(s));
}

INSTANTIATE_TEST_SUITE_P(halves, simulationSlice, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& half) {
                             return half.param == 0 ? std::string("firstHalf")
                                                    : std::string("secondHalf");
                         });

TEST(simulation, aSeedRerunsToTheSameAccount) {
    for (const std::uint64_t seed : {3u, 308u, 4242u}) {
        SCOPED_TRACE(seed);
        const Outcome first = runScenario(generateScenario(seed), true);
        const Outcome second = runScenario(generateScenario(seed), true);
        EXPECT_EQ(first.account, second.account);
        EXPECT_EQ(first.violations, second.violations);
        EXPECT_FALSE(first.account.empty());
    }
}

TEST(simulation, neighbouringSeedsDrawDifferentWorlds) {
    std::set<std::string> worlds;
    for (std::uint64_t seed = 100; seed < 120; ++seed)
        worlds.insert(describe(generateScenario(seed)));
    EXPECT_EQ(worlds.size(), 20u);
}

// A shrunk scenario still shows what it was shrunk for, is no larger than the one it came from,
// and reruns from its seed and its drops alone. No seed fails today, so what is kept here is a
// kill of the helper: shrinking must leave the kill and may drop the rest.
TEST(simulation, aScenarioShrinksToASmallerOneThatStillShowsTheSame) {
    const auto killed = [](const Outcome& outcome) { return outcome.kills > 0; };
    std::uint64_t seed = 1;
    while (!killed(runScenario(generateScenario(seed))))
        ++seed;
    const Scenario original = generateScenario(seed);
    const Scenario small = shrink(original, killed);
    EXPECT_TRUE(killed(runScenario(small)));
    const auto size = [](const Scenario& s) {
        return s.faults.size() + s.events.size() + s.oldTree.size() + s.newTree.size();
    };
    EXPECT_LE(size(small), size(original));
    EXPECT_FALSE(small.drops.empty());
    Scenario again = generateScenario(seed);
    for (const std::string& token : small.drops)
        ASSERT_TRUE(applyDrop(again, token)) << token;
    EXPECT_EQ(describe(again), describe(small));
    EXPECT_EQ(runScenario(again).kills, runScenario(small).kills);
}

} // namespace
} // namespace updater::sim
