#include <gtest/gtest.h>

#include "sim/simulation.h"

namespace updater::sim {
namespace {

TEST(simulation, placeholder) {
    const Outcome outcome = runScenario(generateScenario(1), true);
    for (const auto& line : outcome.account)
        std::printf("%s\n", line.c_str());
}

} // namespace
} // namespace updater::sim
