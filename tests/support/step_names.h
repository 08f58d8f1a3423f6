#pragma once
// The names of the run's steps (update/steps.h) as the tests and the test build of the helper
// spell them: "moved-aside", and "file-copied:3" for the third copied file. They are kept here,
// out of src/, so that the shipped helper carries none of them.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "update/steps.h"

namespace updater::testing {

struct StepName {
    Step step;
    std::string_view name;
};

inline constexpr StepName stepNames[] = {
    {Step::readyWritten, "ready-written"},
    {Step::waited, "waited"},
    {Step::prepared, "new-tree-prepared"},
    {Step::movedAside, "moved-aside"},
    {Step::swappedIn, "swapped-in"},
    {Step::fileCopied, "file-copied"},
    {Step::copied, "copied"},
    {Step::newVersionStarted, "new-version-started"},
    {Step::watchPassed, "watch-passed"},
    {Step::backupRenamed, "backup-renamed"},
    {Step::backupRemoved, "backup-removed"},
    {Step::stagedRemoved, "staged-removed"},
    {Step::restoreSetAside, "restore-set-aside"},
    {Step::restored, "restored"},
    {Step::setAsideRemoved, "set-aside-removed"},
    {Step::failedMarkerWritten, "failed-marker-written"},
};

// A step reached at a point of a run: the count is that of fileCopied, 0 for every other step.
struct StepPoint {
    Step step;
    std::size_t count = 0;
    friend bool operator==(const StepPoint&, const StepPoint&) = default;
};

inline std::string stepLabel(StepPoint point) {
    for (const StepName& entry : stepNames) {
        if (entry.step == point.step)
            return point.step == Step::fileCopied
                       ? std::string(entry.name) + ":" + std::to_string(point.count)
                       : std::string(entry.name);
    }
    return "?";
}

// The point a label names; nothing for an unknown name, a count on a step without repeats, or
// a fileCopied without a count of at least 1.
inline std::optional<StepPoint> parseStepLabel(std::string_view label) {
    const std::size_t colon = label.find(':');
    const std::string_view name = label.substr(0, colon);
    for (const StepName& entry : stepNames) {
        if (entry.name != name)
            continue;
        if (entry.step != Step::fileCopied)
            return colon == std::string_view::npos ? std::optional(StepPoint{entry.step})
                                                   : std::nullopt;
        if (colon == std::string_view::npos)
            return std::nullopt;
        const std::string_view digits = label.substr(colon + 1);
        std::size_t count = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (error != std::errc{} || end != digits.data() + digits.size() || count == 0)
            return std::nullopt;
        return StepPoint{entry.step, count};
    }
    return std::nullopt;
}

// The exit codes of the test build: ended at the named step, and started with a name that names
// no step (so that a misspelt name cannot pass for a run that never got there).
inline constexpr std::uint32_t stoppedAtStepExitCode = 77;
inline constexpr std::uint32_t unknownStepExitCode = 78;

// The environment variable that names the step at which the test build ends itself.
inline constexpr const char* stopAtVariable = "UPDATER_STOP_AT";

} // namespace updater::testing
