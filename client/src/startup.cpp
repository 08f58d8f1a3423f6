// The start-up call and the new version's word that it started well: the inspection, the wait
// for a helper at work, the recovery and the clean-up as the guide does them one by one, each
// outcome answered once.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_system.h"
#include "marker/marker_reader.h"
#include "marker/outcome.h"
#include "orchestration.h"
#include "plan/unicode_case.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "platform/start_confirmation.h"
#include "platform/win32_numbers.h"
#include "startup.h"
#include "step.h"
#include "update/run_helper.h"

namespace updater::client {

namespace {

constexpr std::chrono::milliseconds poll{50};
// A recovery restores only once no program runs from the install directory, and gives up after
// 30 s: a process that may be in its way waits for it this long at most, then makes way.
constexpr std::chrono::milliseconds recoveryWait{5000};

// The plan this process knows: its own installation and executable and the status path it was
// given; the version and the staged directory are the record's, which cleanUp and the recovery
// weigh against the installation themselves.
Plan ownPlan(const ProgramPlace& own, std::string_view statusPath, const OutcomeDetails& details) {
    return Plan{own.installDirectory, details.plan.stagedDirectory, details.plan.version,
                own.executableName,   std::string(statusPath),      details.plan.silent};
}

// The helper beside the executable, and the old version started again after a restore.
StartOptions withDefaults(StartOptions options, const ProgramPlace& own) {
    if (options.helperPath.empty())
        options.helperPath = joinPath(own.installDirectory, "updater.exe");
    if (!options.relaunchArgument)
        options.relaunchArgument = std::string();
    return options;
}

// The marks of answered outcome records: one empty file per record, named from the status path
// and from the record's text, in the user's own data folder. Made new by the start that answers,
// so that of two starts at once only one makes it; a record is answered when its mark stands.
std::string hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}
// FNV-1a: a name, not a secret (the folder is the user's own).
std::uint64_t fingerprint(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

struct Mark {
    std::string folder;
    std::string prefix; // reported-<status path>-
    std::string path;
};
std::optional<Mark> markOf(std::string_view statusPath, const outcomeRecord& record,
                           FileSystem& files, ClientSystem& system) {
    const std::optional<std::string> data = system.userDataDirectory();
    const Result<std::string> status = normalPath(statusPath, files);
    if (!data || !status)
        return std::nullopt;
    Mark mark;
    mark.folder = joinPath(joinPath(*data, "updater"), "reported");
    mark.prefix = "reported-" + hex(fingerprint(toCaseFolded(*status))) + "-";
    mark.path = joinPath(mark.folder, mark.prefix + hex(fingerprint(encodeOutcome(record))));
    return mark;
}

// Whether this start answers `record`: true when it made the record's mark (the marks of this
// status path's earlier records then go), false when the mark stood there. Where nothing can be
// marked (no data folder, a folder this user may not write) it answers, unremembered.
bool claim(const std::optional<Mark>& mark, FileSystem& files) {
    if (!mark)
        return true;
    beginStep("marking the last update answered", mark->path);
    (void)files.createDirectories(mark->folder);
    Result<std::unique_ptr<WritableFile>> made = files.createNew(mark->path, false);
    if (!made)
        return made.error() != Error::win32(errorFileExists) &&
               made.error() != Error::win32(errorAlreadyExists);
    (void)(*made)->close();
    if (const Result<std::vector<DirectoryEntry>> marks = files.listDirectory(mark->folder))
        for (const DirectoryEntry& entry : *marks)
            if (entry.name.starts_with(mark->prefix) &&
                !equalIgnoringCase(joinPath(mark->folder, entry.name), mark->path))
                (void)files.removePath(joinPath(mark->folder, entry.name));
    return true;
}

// While a helper works: whether this process may go on running beside it. An update waits for
// every program running from the install directory until it has swapped the installation; the
// version it installs runs only after that, and once the rollback has written its failed marker
// (before it starts the old version again) the update waits for nobody any more.
Result<bool> mayRunBeside(const OutcomeDetails& details, std::string_view statusPath,
                          std::string_view runningVersion, FileSystem& files) {
    if (details.plan.version == runningVersion)
        return true;
    beginStep("reading the status file", statusPath);
    const Result<std::optional<marker>> status = readStatusMarker(files, statusPath);
    if (!status)
        return std::unexpected(status.error());
    return *status && (*status)->Status == "failed" && (*status)->Version == details.plan.version;
}

// What the found record comes to, and what is done for it.
struct Answer {
    StartupOutcome outcome = StartupOutcome::nothingNew;
    bool recover = false; // start the recovery
    bool exitNow = false; // the recovery restores: it waits for this process
};
Answer answerFor(const LastUpdate& last, std::string_view runningVersion) {
    const OutcomeDetails& details = *last.details;
    const bool recovery = details.run == "recovery";
    const bool leftAlone = recovery && details.state == "ended" &&
                           details.recoveryExitCode == std::optional(recoveryLeftAlone);
    switch (last.outcome) {
    case Outcome::succeeded:
        return {StartupOutcome::updated};
    case Outcome::failed:
        // The clean-up failed after the watch: the new version stays, and the recovery removes
        // what is left of the old one without waiting for anyone.
        if (last.reason == "helper_cleanup") {
            if (leftAlone || last.version != runningVersion)
                return {StartupOutcome::needsAttention};
            return {StartupOutcome::updated, last.backupPresent && !recovery};
        }
        if (recovery)
            return {leftAlone ? StartupOutcome::needsAttention : StartupOutcome::recovered};
        // The restore failed: the old version stands whole at the backup path.
        if (last.backupPresent)
            return {StartupOutcome::recovering, true, true};
        return {StartupOutcome::rolledBack};
    case Outcome::interrupted:
        if (leftAlone)
            return {StartupOutcome::needsAttention};
        // Without a backup nothing is restored, and the recovery waits for nobody.
        return {StartupOutcome::recovering, true, last.backupPresent};
    case Outcome::needsAttention:
        return {StartupOutcome::needsAttention};
    case Outcome::none:
        // A recovery that found nothing to restore removed what the run had left.
        if (recovery && details.state == "ended")
            return {leftAlone ? StartupOutcome::needsAttention : StartupOutcome::recovered};
        return {};
    case Outcome::underWay:
    case Outcome::untrusted:
        break;
    }
    return {};
}

} // namespace

Result<Startup> handleStartup(std::string_view statusPath, std::string_view runningVersion,
                              const StartOptions& recovery, std::chrono::milliseconds limit,
                              FileSystem& files, ClientSystem& system) {
    if (Status valid = checkStatusPath(statusPath); !valid)
        return std::unexpected(valid.error());
    const MonotonicTime started = system.now();
    const MonotonicTime deadline = started + limit;
    for (;;) {
        Result<LastUpdate> last = inspectLastUpdate(statusPath, runningVersion, files, system);
        if (!last)
            return std::unexpected(last.error());
        if (!last->details || last->outcome == Outcome::untrusted)
            return Startup{};
        const OutcomeDetails& details = *last->details;

        if (last->outcome == Outcome::underWay) {
            const bool isRecovery = details.run == "recovery";
            Result<bool> mayRun = isRecovery
                                      ? Result<bool>(system.now() < started + recoveryWait)
                                      : mayRunBeside(details, statusPath, runningVersion, files);
            if (!mayRun)
                return std::unexpected(mayRun.error());
            if (!*mayRun)
                return Startup{StartupOutcome::underWay, true, std::move(*last)};
            const MonotonicTime until =
                isRecovery ? std::min(deadline, started + recoveryWait) : deadline;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - system.now());
            if (left.count() <= 0) {
                if (isRecovery && system.now() < deadline)
                    continue; // past its wait: makes way
                return Startup{StartupOutcome::underWay, false, std::move(*last)};
            }
            // The helper writes "ended" just before it lets go of its locks.
            if (details.state == "ended") {
                system.pause(std::min(left, poll));
                continue;
            }
            const Result<OutcomeWait> waited = waitForOutcome(statusPath, left, {}, files, system);
            if (!waited)
                return std::unexpected(waited.error());
            continue;
        }

        const Answer answer = answerFor(*last, runningVersion);
        if (answer.outcome == StartupOutcome::nothingNew)
            return Startup{};
        beginStep("reading the outcome record", outcomePathOf(statusPath));
        const Result<std::optional<outcomeRecord>> record = readOutcome(files, statusPath);
        if (!record)
            return std::unexpected(record.error());
        // Replaced since the look (a new run set it aside): that run answers for itself.
        if (!*record || (*record)->state != details.state || (*record)->run != details.run)
            continue;
        const std::optional<Mark> mark = markOf(statusPath, **record, files, system);
        if (!claim(mark, files))
            return Startup{};
        const Result<ProgramPlace> own = programPlace(files, system);
        if (!own)
            return std::unexpected(own.error());
        const Plan plan = ownPlan(*own, statusPath, details);

        if (answer.recover) {
            Result<Helper> helper =
                startRecovery(plan, withDefaults(recovery, *own), files, system);
            if (!helper) {
                // Not answered: the next start tries again.
                if (mark)
                    (void)files.removePath(mark->path);
                return std::unexpected(helper.error());
            }
            if (answer.exitNow)
                return Startup{answer.outcome, true, std::move(*last)};
            // It waits for nobody: its record, once it has ended, is the answer.
            const auto left = std::max(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - system.now()),
                std::chrono::milliseconds(0));
            if (!helper->waitForExit(left))
                return Startup{answer.outcome, false, std::move(*last)};
            continue;
        }
        // The installation is settled: what the runs left goes (what cannot goes next time).
        (void)cleanUp(plan, files, system);
        return Startup{answer.outcome, false, std::move(*last)};
    }
}

Result<bool> confirmStarted(std::string_view statusPath, FileSystem& files, ClientSystem& system) {
    if (Status valid = checkStatusPath(statusPath); !valid)
        return std::unexpected(valid.error());
    beginStep("reading the outcome record", outcomePathOf(statusPath));
    const Result<std::optional<outcomeRecord>> record = readOutcome(files, statusPath);
    if (!record)
        return std::unexpected(record.error());
    if (!*record || (*record)->run != "update" || (*record)->state != "running" ||
        (*record)->helperProcessId == 0)
        return false;
    // Only the helper of this installation's own run is told.
    const Result<bool> own = isOwnRecord(**record, statusPath, files, system);
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return false;
    const std::string event = startConfirmationEventName((*record)->helperProcessId);
    beginStep("confirming the start", event);
    return system.setEvent(event);
}

} // namespace updater::client
