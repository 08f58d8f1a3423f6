// Where the run reaches its named steps, the points at which the test build of the helper ends
// itself (tests/e2e/crash_e2e_test.cpp): each must come right after the work it names, or a
// test stopping there would check another state than it says.
#include "update/steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_file_system.h"
#include "support/fake_update_system.h"
#include "support/step_names.h"
#include "support/update_scene.h"
#include "update/perform_update.h"

namespace updater::testing::steps_cases {
namespace {

using scene::backup;
using scene::current;
using scene::staged;
using scene::statusPath;

// The hook is a plain function: it finds the log of the running test here.
std::vector<std::string>* recording = nullptr;

void recordStep(Step step, std::size_t count) {
    recording->push_back("step " + stepLabel({step, count}));
}

// One log of file-system calls, system calls and steps, in the order they happen.
class Steps : public ::testing::Test, public UpdateScene {
  protected:
    Steps() {
        recording = &events;
        setStepHook(recordStep);
    }
    ~Steps() override {
        setStepHook(nullptr);
        recording = nullptr;
    }

    Status run() {
        return performUpdate(
            plan, [](std::string_view) {}, files, system);
    }

    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const std::string& event : events)
            if (event.starts_with("step "))
                out.push_back(event.substr(5));
        return out;
    }

    // The event logged right before the step, or "(none)".
    std::string before(std::string_view label) const {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i] == "step " + std::string(label))
                return i == 0 ? "(none)" : events[i - 1];
        return "(never reached)";
    }

    // The events between the two steps, without either.
    std::vector<std::string> between(std::string_view first, std::string_view second) const {
        std::vector<std::string> out;
        bool inside = false;
        for (const std::string& event : events) {
            if (event == "step " + std::string(second))
                return out;
            if (inside)
                out.push_back(event);
            if (event == "step " + std::string(first))
                inside = true;
        }
        return {"(never reached)"};
    }
};

TEST_F(Steps, aSuccessfulRunReachesEachStepRightAfterTheWorkItNames) {
    ASSERT_TRUE(run());
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"waited", "moved-aside", "file-copied:1", "file-copied:2",
                                        "copied", "new-version-started", "watch-passed",
                                        "backup-renamed", "backup-removed", "staged-removed"}));
    const struct {
        const char* step;
        std::string previous;
    } cases[] = {
        // The application has ended, and no other program runs from the install directory.
        {"waited", "programs? " + current},
        {"moved-aside", "fs rename " + current},
        // Every file is flushed and closed with its batch, at the latest when the copy ends.
        {"copied", "fs closeWriter " + current + R"(\lib\new.dll)"},
        {"new-version-started", R"(start C:\Apps\Tool\Tool.exe in C:\Apps\Tool)"},
        {"watch-passed", "watch 5000ms"},
        {"backup-renamed", "fs rename " + backup},
        // A tree goes last with its root, through the root's own handle.
        {"backup-removed", "fs removeSelf " + backup + ".removing"},
        {"staged-removed", "fs removeSelf " + staged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(before(c.step), c.previous);
    }
}

TEST_F(Steps, eachCopiedFileIsCountedOnceWrittenWholeAndItsSourceClosed) {
    ASSERT_TRUE(run());
    // Entries in ascending byte order of their names: Tool.exe, then lib\new.dll.
    const std::string targets[] = {current + R"(\Tool.exe)", current + R"(\lib\new.dll)"};
    const std::string sources[] = {staged + R"(\Tool.exe)", staged + R"(\lib\new.dll)"};
    const std::string labels[] = {"moved-aside", "file-copied:1", "file-copied:2"};
    for (std::size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(labels[n + 1]);
        const std::vector<std::string> work = between(labels[n], labels[n + 1]);
        // Its target stays open for the batch's flush, which comes before "copied".
        ASSERT_GE(work.size(), 3u);
        EXPECT_EQ(work[work.size() - 3], "fs write " + targets[n]);
        EXPECT_EQ(work[work.size() - 2], "fs read " + sources[n]);
        EXPECT_EQ(work[work.size() - 1], "fs closeReader " + sources[n]);
    }
    EXPECT_EQ(files.contentOf(current + R"(\lib\new.dll)"), "new dll");
}

TEST_F(Steps, aRolledBackRunReachesTheRestoreStepsAndTheFailedMarker) {
    system.processEnds = true;
    ASSERT_FALSE(run());
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"waited", "moved-aside", "file-copied:1", "file-copied:2",
                                        "copied", "new-version-started", "restore-set-aside",
                                        "restored", "set-aside-removed", "failed-marker-written"}));
    EXPECT_EQ(before("restore-set-aside"), "fs rename " + current);
    EXPECT_EQ(before("restored"), "fs rename " + backup);
    EXPECT_EQ(before("set-aside-removed"), "fs removeSelf " + current + ".update-restore-2.0");
    EXPECT_EQ(before("failed-marker-written"),
              "fs rename " + statusPath + ".tmp-" + std::to_string(files.currentProcessId()));
    EXPECT_EQ(files.contentOf(statusPath),
              R"({"status":"failed","version":"2.0","reason":"helper_restart"})");
}

TEST_F(Steps, aCopyThatFailsCountsNoFilePastTheFailure) {
    files.failOn(FsOp::write, 112, 2); // the disk is full when the second file is written
    ASSERT_FALSE(run());
    EXPECT_EQ(steps(), (std::vector<std::string>{"waited", "moved-aside", "file-copied:1",
                                                 "restore-set-aside", "restored",
                                                 "set-aside-removed", "failed-marker-written"}));
}

TEST(stepNames, everyLabelReadsBackAndMalformedOnesAreRefused) {
    for (const StepName& entry : stepNames) {
        const StepPoint point{entry.step, entry.step == Step::fileCopied ? 12u : 0u};
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(parseStepLabel(stepLabel(point)), point);
    }
    for (const char* label : {"", "moved", "moved-aside:1", "file-copied", "file-copied:",
                              "file-copied:0", "file-copied:-1", "file-copied:1x", "Waited"}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(parseStepLabel(label));
    }
}

} // namespace
} // namespace updater::testing::steps_cases
