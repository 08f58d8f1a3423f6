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

// Seeds that found a defect. `failsToday`: the defect is open in this tree (being mended on
// another branch); the case checks that it still fails, and says so once it stops failing, so
// that the flag is turned off then and the seed guards the mend from there on.
struct RegressionSeed {
    std::uint64_t seed;
    bool failsToday;
    const char* account;
};

constexpr const char* strayDirectoryTakenForBackup =
    "a directory left at the backup path before the update is taken for the backup: the update "
    "stops before its failed marker (killed, or the marker cannot be written), the next start "
    "says interrupted, and --recover removes the old installation and moves the stray in";
constexpr const char* strayFileRecoversForever =
    "a file at the backup path: --recover leaves it and the ready marker alone (exit 0), the "
    "library removes the marker only when nothing stands there, so every start says interrupted "
    "and the application exits for a recovery that never ends it";
constexpr const char* lateSecondHelperReportsFailure =
    "two helpers started together: the first validates, a second takes the lock and completes the "
    "update, then the first takes the lock, cannot move the running new version aside and writes "
    "a failed marker helper_replace beside the completed update (it validated before locking)";
constexpr const char* copyIntoAStrayInstallDirectory =
    "after the move aside another program makes a directory at the install path (a file in it); "
    "the copy writes into it (its root's createDirectories takes an existing directory), the "
    "watch passes and the backup is removed: exit 0 with the stray file beside the new version, "
    "the old version gone";
constexpr const char* refusedLateHelperReportsFailure =
    "two helpers started together: the second completes the update while the first waits for the "
    "locks; the first checks the plan again under them, finds the staged directory gone and writes "
    "a failed marker helper_validation of the same version, which the running new version then "
    "reads as its own update refused";
constexpr const char* secondHelperBeforeTheFirstLocks =
    "a second helper drawn to run whole before the first has taken its locks: the first then "
    "refuses the plan (staged directory gone) beside the completed update; no longer drawn, the "
    "second helper now comes once the first holds its locks and is held off";
constexpr const char* recoveryMovesSetAsideBackFirst =
    "a helper killed in the middle of a restore; --recover moves the restore's set-aside tree back "
    "to the empty install path, then a scanner keeps it from moving the backup in: exit 3 with the "
    "installation as it stood before that restore (the oracle had read exit 3 as nothing moved)";
constexpr const char* lockFileKnownBySpelling =
    "the run lock became a file beside the installation, and the simulator knew lock files by "
    "their paths' text: a second helper spelling the install directory through a second drive "
    "letter was not held off, completed the update, and the first refused its plan beside it (a "
    "fault of the simulator's model: the system knows one file by its place)";
constexpr const char* spelledSecondHelperHeldOff =
    "a second helper spelling the install directory through its 8.3 names is held off by the "
    "first one's run lock (by identity)";

// The seeds were found before the entry took its locks by identity and checked the plan again
// under them; those checks make more calls, so a seed's faults and events now land elsewhere and
// many of the older seeds no longer reach the scenario they were found with. They stay as cases
// that must pass.
const RegressionSeed regressionSeeds[] = {
    {1539, false, strayDirectoryTakenForBackup},  // the stray appears during the run, before the
                                                  // move
    {10997, false, strayDirectoryTakenForBackup}, // it appears after a restore whose marker failed
    {2892, false, lateSecondHelperReportsFailure},
    {5832, false, lateSecondHelperReportsFailure},
    {9366, false, lateSecondHelperReportsFailure},
    {1, false, strayDirectoryTakenForBackup},
    {126, false, strayDirectoryTakenForBackup},
    {127, false, strayDirectoryTakenForBackup},
    {158, false, strayDirectoryTakenForBackup},
    {175, false, strayDirectoryTakenForBackup},
    {295, false, strayDirectoryTakenForBackup},
    {308, false, strayFileRecoversForever},
    {319, false, strayDirectoryTakenForBackup},
    {327, false, strayDirectoryTakenForBackup},
    {375, false, strayDirectoryTakenForBackup},
    {393, false, strayDirectoryTakenForBackup},
    {461, false, strayDirectoryTakenForBackup},
    {491, false, strayDirectoryTakenForBackup},
    {551, false, strayDirectoryTakenForBackup},
    {602, false, strayDirectoryTakenForBackup},
    {624, false, strayDirectoryTakenForBackup},
    {694, false, strayDirectoryTakenForBackup},
    {789, false, strayDirectoryTakenForBackup},
    {837, false, strayDirectoryTakenForBackup},
    {931, false, strayDirectoryTakenForBackup},
    {956, false, strayDirectoryTakenForBackup},
    {111, false, strayDirectoryTakenForBackup}, // a file appears there before the move
    {1228, false, lateSecondHelperReportsFailure},
    {1010, false, spelledSecondHelperHeldOff},
    {4086, false, copyIntoAStrayInstallDirectory},
    {23428, false, copyIntoAStrayInstallDirectory},
    {413, false, refusedLateHelperReportsFailure},
    {659, false, refusedLateHelperReportsFailure},
    {1328, false, refusedLateHelperReportsFailure},
    {2100, false, secondHelperBeforeTheFirstLocks},
    {44274, false, recoveryMovesSetAsideBackFirst},
    {627, false, lockFileKnownBySpelling},
    {757, false, lockFileKnownBySpelling},
    {16383, false, secondHelperBeforeTheFirstLocks}, // the first cannot name its run lock
    {18864, false, secondHelperBeforeTheFirstLocks},
};

bool failsToday(std::uint64_t seed) {
    for (const RegressionSeed& r : regressionSeeds)
        if (r.seed == seed)
            return r.failsToday;
    return false;
}

std::string accountOf(const Scenario& scenario) {
    const Outcome outcome = runScenario(scenario, true);
    std::string text = describe(scenario) + "\n";
    for (const std::string& line : outcome.account)
        text += "    " + line + "\n";
    for (const std::string& v : outcome.violations)
        text += "  VIOLATION: " + v + "\n";
    return text;
}

TEST(simulation, regressionSeedsFailExactlyWhileTheirDefectIsOpen) {
    for (const RegressionSeed& r : regressionSeeds) {
        SCOPED_TRACE("seed " + std::to_string(r.seed) + ": " + r.account);
        const Outcome outcome = runScenario(generateScenario(r.seed));
        if (r.failsToday)
            EXPECT_FALSE(outcome.violations.empty())
                << "no violation any more: the defect is mended, set failsToday to false";
        else
            EXPECT_TRUE(outcome.violations.empty()) << accountOf(generateScenario(r.seed));
    }
}

// Seeds 1..400 (UPDATER_SIM_SEEDS changes the count), about 16 s under the sanitizers: every one
// either keeps every installation or is a regression seed of an open defect. A count, not a time,
// so that every run covers the same seeds however busy the machine is. In two halves, each a
// test of its own, so that the slice takes both cores and never ends a run on one.
class simulationSlice : public ::testing::TestWithParam<int> {};

TEST_P(simulationSlice, aBoundedSliceOfSeedsLosesNoInstallation) {
    const char* configured = std::getenv("UPDATER_SIM_SEEDS");
    const std::uint64_t count = configured ? std::strtoull(configured, nullptr, 10) : 400;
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
        if (!outcome.violations.empty() && !failsToday(seed))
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
