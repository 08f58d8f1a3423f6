// The simulation on demand (tools/simulate): many seeds, the figures, and every failing seed with
// its shrunk scenario and an account of what happened.
//
//   simulate [--runs N] [--first SEED]      seeds SEED .. SEED+N-1 (default 1 and 10000)
//   simulate --seed S [--drop f0,e2,...]    one scenario, with its account
//   simulate ... --no-shrink                failing seeds are not shrunk
//   simulate ... --jobs J                   J threads, each a share of the seeds
//   simulate ... --points                   every distinct fault point reached, one a line
//   simulate ... --stop-at-first            stops at the first failing seed (each job at its own)
//   simulate --slice                        the test command's slice: the regression seeds, then
//                                           seeds 1..UPDATER_SIM_SEEDS (620); stops at the first
//                                           failing one

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "sim/simulation.h"

namespace {

using namespace updater::sim;

void printRun(const Scenario& scenario, const Outcome& outcome) {
    std::printf("%s\n", describe(scenario).c_str());
    for (const std::string& line : outcome.account)
        std::printf("    %s\n", line.c_str());
    for (const std::string& v : outcome.violations)
        std::printf("  VIOLATION: %s\n", v.c_str());
}

std::vector<std::string> splitDrops(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string token; std::getline(in, token, ',');)
        if (!token.empty())
            out.push_back(token);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    // A world's large files (up to 200 KB, copied several times a run) would each be a fresh
    // mapping from the system, paid for in page faults: they come from the heap instead.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::uint64_t first = 1, runs = 10000;
    bool one = false, doShrink = true;
    unsigned jobs = 1;
    bool listPoints = false;
    bool stopAtFirst = false;
    bool slice = false;
    std::uint64_t seed = 0;
    std::string drops;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--runs")
            runs = std::stoull(value());
        else if (arg == "--first")
            first = std::stoull(value());
        else if (arg == "--seed") {
            seed = std::stoull(value());
            one = true;
        } else if (arg == "--drop")
            drops = value();
        else if (arg == "--jobs")
            jobs = std::max(1u, static_cast<unsigned>(std::stoul(value())));
        else if (arg == "--points")
            listPoints = true;
        else if (arg == "--no-shrink")
            doShrink = false;
        else if (arg == "--stop-at-first")
            stopAtFirst = true;
        else if (arg == "--slice")
            slice = true;
        else {
            std::fprintf(stderr, "usage: simulate [--runs N] [--first SEED] [--jobs J] [--points] "
                                 "| --seed S [--drop LIST]\n");
            return 2;
        }
    }
    if (slice) {
        // As simulation_tests runs it; the first seed that fails is printed, with its violation.
        const char* configured = std::getenv("UPDATER_SIM_SEEDS");
        const std::uint64_t count = configured ? std::strtoull(configured, nullptr, 10) : 620;
        std::vector<std::uint64_t> seeds;
        for (const RegressionSeed& r : regressionSeeds())
            seeds.push_back(r.seed);
        for (std::uint64_t s = 1; s <= count; ++s)
            seeds.push_back(s);
        for (const std::uint64_t s : seeds) {
            const Outcome outcome = runScenario(generateScenario(s));
            if (!outcome.violations.empty()) {
                std::printf("FAILING seed %llu: %s\n", static_cast<unsigned long long>(s),
                            outcome.violations.front().c_str());
                return 1;
            }
        }
        std::printf("slice: %zu seeds, no violation\n", seeds.size());
        return 0;
    }
    if (one) {
        Scenario scenario = generateScenario(seed);
        for (const std::string& token : splitDrops(drops))
            applyDrop(scenario, token);
        const Outcome outcome = runScenario(scenario, true);
        printRun(scenario, outcome);
        return outcome.violations.empty() ? 0 : 1;
    }

    // Each run is a world of its own: the seeds are dealt out to the jobs, and their figures
    // added up at the end.
    struct Figures {
        std::uint64_t faults = 0, kills = 0, helperRuns = 0;
        std::set<std::string> points;
        std::vector<std::uint64_t> failingSeeds;
    };
    std::vector<Figures> perJob(jobs);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stopped{false};
    const auto work = [&](unsigned job) {
        Figures& f = perJob[job];
        for (std::uint64_t s = first + job; s < first + runs && !stopped; s += jobs) {
            const Outcome outcome = runScenario(generateScenario(s));
            f.faults += static_cast<std::uint64_t>(outcome.faultsInjected);
            f.kills += static_cast<std::uint64_t>(outcome.kills);
            f.helperRuns += static_cast<std::uint64_t>(outcome.runs);
            f.points.insert(outcome.faultPoints.begin(), outcome.faultPoints.end());
            if (!outcome.violations.empty()) {
                f.failingSeeds.push_back(s);
                if (stopAtFirst)
                    stopped = true;
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (unsigned job = 1; job < jobs; ++job)
            threads.emplace_back(work, job);
        work(0);
    }
    std::uint64_t faults = 0, kills = 0, helperRuns = 0;
    std::set<std::string> points;
    std::vector<std::uint64_t> failingSeeds;
    for (Figures& f : perJob) {
        faults += f.faults;
        kills += f.kills;
        helperRuns += f.helperRuns;
        points.merge(f.points);
        failingSeeds.insert(failingSeeds.end(), f.failingSeeds.begin(), f.failingSeeds.end());
    }
    std::sort(failingSeeds.begin(), failingSeeds.end());
    const std::uint64_t failing = failingSeeds.size();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("runs:                 %llu (seeds %llu..%llu)\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + runs - 1));
    std::printf("time:                 %.1f s, %.0f runs/s\n", seconds,
                static_cast<double>(runs) / seconds);
    std::printf("helpers and recoveries run: %llu\n", static_cast<unsigned long long>(helperRuns));
    std::printf("faults injected:      %llu\n", static_cast<unsigned long long>(faults));
    std::printf("kills:                %llu\n", static_cast<unsigned long long>(kills));
    std::printf("fault points reached: %zu distinct (operation x error code x step)\n",
                points.size());
    std::printf("violations:           %llu runs\n", static_cast<unsigned long long>(failing));
    if (failing == 0)
        std::printf("95%% upper bound on the rate of violating runs: 3/N = %.2g\n",
                    3.0 / static_cast<double>(runs));
    if (listPoints) // one per line, so that the points of several slices can be joined
        for (const std::string& point : points)
            std::printf("point %s\n", point.c_str());
    std::size_t shown = 0;
    for (const std::uint64_t s : failingSeeds) {
        const Outcome outcome = runScenario(generateScenario(s));
        std::printf("\nFAILING seed %llu: %s\n", static_cast<unsigned long long>(s),
                    outcome.violations.front().c_str());
        if (!doShrink || ++shown > 10)
            continue;
        const Scenario small = shrink(generateScenario(s));
        std::printf("shrunk (rerun: simulate --seed %llu --drop ",
                    static_cast<unsigned long long>(s));
        for (std::size_t i = 0; i < small.drops.size(); ++i)
            std::printf("%s%s", i ? "," : "", small.drops[i].c_str());
        std::printf("):\n");
        printRun(small, runScenario(small, true));
    }
    return failing == 0 ? 0 : 1;
}
