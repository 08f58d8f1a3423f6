// The one-call update: from a staged tree to the moment the application may exit, through the
// library's own calls (checkStagedTree, startUpdate, waitForReady) and a wait for the new version
// to stand complete beside the installation.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client_system.h"
#include "marker/outcome.h"
#include "orchestration.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "startup.h"
#include "step.h"
#include "update/manifest_copy_check.h"
#include "update/staged_entry.h"

namespace updater::client {

namespace {

constexpr std::chrono::milliseconds poll{50};

// A staged problem as an error: the one it was found with, or for a tree that is not its signed
// manifest's the copy's own refusal (checkStagedTree tells the difference).
Error errorOf(const StagedProblem& problem) {
    if (problem.systemCode != 0)
        return Error::win32(problem.systemCode);
    switch (problem.kind) {
    case StagedProblemKind::link:
        return Error::message(stagedLinksMessage);
    case StagedProblemKind::special:
        return Error::message(unsupportedStagedFileMessage);
    case StagedProblemKind::unsafeName:
        return Error::message(unsafeStagedPathMessage);
    case StagedProblemKind::notSigned:
        return Error::message(stagedTreeNotSignedMessage);
    case StagedProblemKind::noSpace:
    case StagedProblemKind::unreadable:
        break;
    }
    return notEnoughSpace;
}

// The record's word on this helper's run: nothing while it prepares, success once the new
// version stands complete, the error once the run has failed or ended. A record being renamed
// into place may be unreadable for a moment.
std::optional<Status> preparedOf(const Result<std::optional<outcomeRecord>>& record,
                                 std::uint32_t helperProcessId) {
    if (!record)
        return record.error() == Error::win32(errorSharingViolation) ||
                       record.error() == Error::win32(errorAccessDenied)
                   ? std::nullopt
                   : std::optional<Status>(std::unexpected(record.error()));
    if (!*record || (*record)->helperProcessId != helperProcessId)
        return std::nullopt;
    if ((*record)->state == "ended" || !(*record)->status.empty())
        return std::unexpected(helperFailedBeforeTheSwap);
    if ((*record)->prepared)
        return Status{};
    return std::nullopt;
}

} // namespace

Status applyUpdate(const Plan& given, const StartOptions& givenOptions,
                   std::chrono::milliseconds limit, FileSystem& files, ClientSystem& system) {
    Plan plan = given;
    StartOptions options = givenOptions;
    if (plan.installDirectory.empty() || plan.executableName.empty() ||
        options.helperPath.empty()) {
        const Result<ProgramPlace> own = programPlace(files, system);
        if (!own)
            return std::unexpected(own.error());
        if (plan.installDirectory.empty())
            plan.installDirectory = own->installDirectory;
        if (plan.executableName.empty())
            plan.executableName = own->executableName;
        if (options.helperPath.empty())
            options.helperPath = joinPath(own->installDirectory, "updater.exe");
    }
    // The old version back after a failed update starts again, and finds out at its start.
    if (!options.relaunchArgument)
        options.relaunchArgument = std::string();

    const Result<std::vector<StagedProblem>> problems = checkStagedTree(plan, files, system);
    if (!problems)
        return std::unexpected(problems.error());
    if (!problems->empty()) {
        beginStep("checking the staged tree", problems->front().path);
        return std::unexpected(errorOf(problems->front()));
    }

    // The new version is copied beside the installation while this process still runs, so that
    // it exits only once the swap is two renames; a run cut short is repaired at the next
    // sign-in; the new version may end its watch early (confirmStarted).
    const std::vector<std::string> more = {"--copy-before-swap", "--arm-repair",
                                           "--confirmable-start"};
    Result<Helper> helper = startUpdate(plan, options, more, files, system);
    if (!helper)
        return std::unexpected(helper.error());
    const MonotonicTime deadline = system.now() + limit;
    const Result<WaitResult> ready = helper->waitForReady(limit);
    if (!ready)
        return std::unexpected(ready.error());
    switch (ready->readiness) {
    case Readiness::ready:
        break;
    case Readiness::failed:
        return std::unexpected(helperFailedBeforeTheSwap);
    case Readiness::exited:
        return std::unexpected(helperEndedBeforeTheSwap);
    case Readiness::timedOut:
        return std::unexpected(helperNotReadyInTime);
    }

    for (bool ended = false;;) {
        beginStep("waiting for the new version to stand complete", outcomePathOf(plan.statusPath));
        if (std::optional<Status> prepared =
                preparedOf(readOutcome(files, plan.statusPath), helper->processId()))
            return *prepared;
        if (ended)
            return std::unexpected(helperEndedBeforeTheSwap);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - system.now());
        if (left.count() <= 0)
            return std::unexpected(helperNotReadyInTime);
        // A helper that ended has written its last record: read once more.
        const Result<std::uint32_t> exited = helper->waitForExit(std::chrono::milliseconds(0));
        if (exited)
            ended = true;
        else if (exited.error() != helperStillRunning)
            return std::unexpected(exited.error());
        else
            system.pause(std::min(left, poll));
    }
}

} // namespace updater::client
