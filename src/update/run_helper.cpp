#include "update/run_helper.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "manifest/trust.h"
#include "marker/marker_writer.h"
#include "marker/outcome.h"
#include "marker/outcome_writer.h"
#include "plan/memoised_file_system.h"
#include "plan/options.h"
#include "plan/run_lock.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "progress/run_with_progress.h"
#include "update/perform_update.h"
#include "update/recover.h"
#include "update/run_outcome.h"
#include "update/steps.h"

namespace updater {
namespace {

// The run of one process: its host, and the log line every ending but a silent one writes.
class Entry {
  public:
    explicit Entry(HelperHost& host) : host_(host) {}

    // The exit code, once the log has it.
    unsigned ended(unsigned exitCode) {
        log().write("exit code " + std::to_string(exitCode));
        return exitCode;
    }
    DiagnosticLog& log() { return host_.system().log(); }
    HelperHost& host() { return host_; }
    FileSystem& files() { return host_.files(); }
    // The system's text for a code, as noteFailure asks for it.
    std::string operator()(std::uint32_t code) { return host_.systemMessage(code); }

  private:
    HelperHost& host_;
};

// The log goes only where it cannot land in a directory of the update or be taken for the status
// file; anywhere else means no log.
std::optional<std::string> logPlace(const options& plan, FileSystem& checks) {
    if (plan.logFile.empty())
        return std::nullopt;
    return diagnosticLogPath(plan, plan.logFile, checks);
}

// The outcome record beside the status file (--write-outcome), written only where the marker may
// go and by the run that holds the status lock. Without the option it writes nothing and logs
// nothing. A record that cannot be written is logged and changes nothing else.
class OutcomeWriter {
  public:
    OutcomeWriter(const options& plan, Entry& entry, SleepFunction pause)
        : enabled_(plan.writeOutcome), entry_(entry), pause_(std::move(pause)) {}

    void write(std::string_view statusPath, const outcomeRecord& record) {
        if (!enabled_)
            return;
        if (const Status written = writeOutcome(entry_.files(), statusPath, record, pause_);
            !written)
            entry_.log().failure("writing the outcome record", written.error());
    }
    // The record ended with the helper's exit code, written; then the code, logged.
    unsigned endWith(std::string_view statusPath, outcomeRecord record, unsigned exitCode) {
        record.state = "ended";
        record.helperExitCode = exitCode;
        write(statusPath, record);
        return entry_.ended(exitCode);
    }
    bool enabled() const { return enabled_; }

  private:
    bool enabled_;
    Entry& entry_;
    SleepFunction pause_;
};

// The update runs over the host: the sequence alone, or with the progress window. The
// context's callback is called on the update's thread.
Status runUpdate(const options& plan, HelperHost& host, const UpdateContext& context) {
    const UpdateRunner update = [&host, &context](options copy, const ProgressCallback& progress) {
        return performUpdate(std::move(copy), progress, host.files(), host.system(), context);
    };
    const guiProcedures* window = plan.silent ? nullptr : host.windowProcedures();
    if (!window)
        return update(plan, [](std::string_view) {});
    return runWithProgress(plan, update, *window, sleepOf(host.system()));
}

unsigned recover(const options& plan, Entry& entry, OutcomeWriter& outcome) {
    HelperHost& host = entry.host();
    FileSystem& files = entry.files();
    // The relaunch starts the application with its own rights, read while it runs: only a
    // recovery told the application's process has them.
    if (plan.relaunchArgument && plan.currentPID != 0)
        host.keepApplicationRights(plan.currentPID);
    // The record as the update left it, read before the recovery rewrites anything.
    std::optional<outcomeRecord> found;
    if (outcome.enabled())
        if (Result<std::optional<outcomeRecord>> read = readOutcome(files, plan.statusPath))
            found = std::move(*read);
    const std::uint32_t self = files.currentProcessId();
    // Rewritten at once, so that a recovery that dies too leaves its own run named.
    outcomeRecord record = recoveredOutcome(found, plan, self, recoveryLeftAlone, files);
    if (outcome.enabled()) {
        outcomeRecord running = record;
        running.state = "running";
        running.helperExitCode.reset();
        outcome.write(plan.statusPath, running);
    }
    bool relaunched = false;
    const Result<Recovery> recovered =
        recoverInterruptedUpdate(plan, files, host.system(), &relaunched);
    unsigned exitCode = recoveryLeftAlone;
    if (!recovered)
        entry.log().failure("recovery", recovered.error());
    else if (*recovered == Recovery::nothingToRestore)
        exitCode = 0;
    else if (*recovered == Recovery::restored)
        exitCode = 1;
    record.helperExitCode = exitCode;
    if (relaunched)
        record.relaunched = true;
    // The installation holds a runnable version again: nothing is left to repair at sign-in.
    if ((plan.armRepair || plan.repair) && exitCode != recoveryLeftAlone)
        host.system().disarmRepairs(plan.currentDirectory);
    // The update never ended (its helper died): the recovery's failed marker is its result.
    if (recovered && *recovered == Recovery::restored && record.status.empty()) {
        record.status = "failed";
        record.reason = recoveryReason;
    }
    return outcome.endWith(plan.statusPath, std::move(record), exitCode);
}

unsigned update(const options& plan, Entry& entry, OutcomeWriter& outcome,
                const SleepFunction& pauseBetweenRenames, const SignedManifest* stagedManifest) {
    HelperHost& host = entry.host();
    FileSystem& files = entry.files();
    // The application waits for "ready" and then exits: its rights are read before.
    host.keepApplicationRights(plan.currentPID);
    // Before the ready marker: a helper that dies from here on leaves its plan behind.
    outcomeRecord record = runningOutcome(plan, files.currentProcessId());
    outcome.write(plan.statusPath, record);
    if (const Status ready =
            writeMarker(files, plan.statusPath, "ready", plan.version, "", pauseBetweenRenames);
        !ready) {
        entry.log().failure("writing the ready marker", ready.error());
        noteFailure(record, "", "writing the ready marker", ready.error(), entry);
        return outcome.endWith(plan.statusPath, std::move(record), 1);
    }
    entry.log().write("ready marker written");
    reachStep(Step::readyWritten);

    updateReport report;
    // Once the new version stands complete beside the install directory, the record says so:
    // the application that waits for it may exit (the window's thread does not touch the
    // record, so the update's thread may write it).
    const std::function<void()> prepared = [&] {
        record.prepared = true;
        outcome.write(plan.statusPath, record);
    };
    UpdateContext context;
    context.report = &report;
    context.prepared = prepared;
    context.manifest = stagedManifest;
    const Status result = runUpdate(plan, host, context);
    record.newVersionExitCode = report.newVersionExitCode;
    record.relaunched = report.relaunched;
    if (!result) {
        noteFailure(record, report.reason, report.failedStep, report.error.value_or(result.error()),
                    entry);
        return outcome.endWith(plan.statusPath, std::move(record), 1);
    }
    record.status = "succeeded";
    // The status file is gone; the record stays beside where it was.
    return outcome.endWith(plan.statusPath, std::move(record), 0);
}

// The staged version's manifest when the installed version ships a trust file; nothing when it
// does not (the rules without manifests hold). The error refuses the plan.
Result<std::optional<SignedManifest>> admittedManifest(const options& plan, HelperHost& host) {
    Cryptography* const crypto = host.system().cryptography();
    if (!crypto) {
        // Nothing can be verified, so nothing may be admitted where the installation asks for it.
        const Result<std::optional<std::vector<PublicKey>>> keys =
            readTrustedKeys(host.files(), plan.currentDirectory);
        if (keys && !*keys)
            return std::optional<SignedManifest>();
        return fail(noCryptographyMessage);
    }
    const Result<std::optional<InstalledTrust>> trust =
        readInstalledTrust(host.files(), plan.currentDirectory, *crypto);
    if (!trust)
        return std::unexpected(trust.error());
    if (!*trust)
        return std::optional<SignedManifest>();
    Result<SignedManifest> admitted = admitStagedManifest(host.files(), *crypto, **trust, plan);
    if (!admitted)
        return std::unexpected(admitted.error());
    return std::optional(std::move(*admitted));
}

// The plan of a --repair: the repair record's, as a silent recovery that leaves its outcome
// record beside the status file; nothing when there is no record to take it from.
std::optional<options> repairPlan(HelperHost& host) {
    const Result<std::string> text = host.repairRecord();
    if (!text)
        return std::nullopt;
    const std::optional<outcomeRecord> record = parseOutcome(*text);
    if (!record)
        return std::nullopt;
    options plan;
    plan.currentDirectory = record->installDirectory;
    plan.stagedDirectory = record->stagedDirectory;
    plan.backupDirectory = record->backupDirectory;
    plan.executableName = record->executableName;
    plan.version = record->version;
    plan.statusPath = record->statusPath;
    plan.logFile = record->logFile;
    plan.silent = true;
    plan.recover = true;
    plan.repair = true;
    plan.writeOutcome = true;
    return plan;
}

} // namespace

unsigned runHelper(const std::vector<std::string>& arguments, HelperHost& host) {
    Result<options> parsed = parseOptions(arguments);
    if (!parsed)
        return 2;
    if (parsed->repair) {
        std::optional<options> repair = repairPlan(host);
        if (!repair)
            return recoveryLeftAlone;
        parsed = std::move(*repair);
    }
    options plan = std::move(*parsed);
    const options given = plan;
    Entry entry(host);
    FileSystem& files = host.files();
    // The checks up to the log's opening (the locks' names, the plan's, the log's place) ask for
    // the same few places again and again: each long form and identity is read once for them
    // all. Each lock made meanwhile is a change on disk they are told of.
    MemoisedFileSystem checks(files);
    const PlanUse use = plan.recover ? PlanUse::recovery : PlanUse::update;
    const unsigned heldOffCode = plan.recover ? recoveryLeftAlone : 1;

    // Held off means silent: a second run for an installation another helper holds, or for a
    // status file another helper writes, exits without a log line or a marker; the log and the
    // status file belong to the run in progress. The run lock is taken before the helper looks at
    // its plan, for the install directory as given, so that what this run then checks no other
    // run of the installation can change. Each lock is an entry beside its place
    // (plan/run_lock.h), which every spelling of the place reaches and only a user who may write
    // there can make. A lock some other program holds, or anything else at its name, is no run
    // in progress: it refuses the plan, and the log says so.
    const auto heldOff = [](const Status& held) {
        return !held && held.error() == Error::message(lockHeldByAnotherRunMessage);
    };
    std::optional<Error> unnamedLock;
    std::string runLockPath;
    if (const std::optional<std::string> install =
            supportedNormalForm(given.currentDirectory, checks)) {
        const Result<std::string> lockFile = runLockFileOf(*install, checks);
        const Status held =
            lockFile ? host.holdLockFile(*lockFile) : Status(std::unexpected(lockFile.error()));
        checks.forgetFailures();
        if (heldOff(held))
            return heldOffCode;
        // A folder whose lock cannot be made beside it (no parent, or a parent this user may not
        // write) cannot be moved out of either: such a plan is refused.
        if (!held) {
            unnamedLock = held.error();
            if (lockFile)
                runLockPath = *lockFile;
        }
    }

    Status valid = validate(plan, checks, use);
    if (valid && unnamedLock)
        valid = std::unexpected(*unnamedLock);
    // An installation that ships a trust file takes only a version its publisher signed, of its
    // own product, newer than itself; the manifest admitted here is what the copy holds the
    // staged bytes to.
    std::optional<SignedManifest> stagedManifest;
    if (valid && use == PlanUse::update) {
        Result<std::optional<SignedManifest>> admitted = admittedManifest(plan, host);
        if (!admitted)
            valid = std::unexpected(admitted.error());
        else
            stagedManifest = std::move(*admitted);
    }
    // The status file has its own lock, taken by every run before it writes a marker: two
    // installations may share one status path, and a refused plan's failed marker must not
    // replace another run's "ready". It is taken once the plan has said where the marker goes,
    // which must not be inside a directory of the update, and its directory is made first, as
    // the marker's writer makes it. Without the lock this run writes no marker.
    std::optional<std::string> markerPath =
        valid ? std::optional(plan.statusPath)
              : (!plan.recover ? refusedPlanMarkerPath(plan, checks) : std::nullopt);
    std::optional<Error> statusLockFailure;
    std::string statusLockPath;
    if (markerPath)
        (void)checks.createDirectories(parentPath(*markerPath));
    // The log's place is read before the status lock is made, so that its checks ask nothing
    // again: the lock changes the answer only for a log at the lock's own name, which could not
    // be opened anyway.
    const std::optional<std::string> logPath = logPlace(plan, checks);
    if (markerPath) {
        const Result<std::string> lockFile = statusLockFileOf(*markerPath, checks);
        const Status held =
            lockFile ? host.holdLockFile(*lockFile) : Status(std::unexpected(lockFile.error()));
        if (heldOff(held))
            return heldOffCode;
        if (!held) {
            statusLockFailure = held.error();
            if (lockFile)
                statusLockPath = *lockFile;
            markerPath.reset();
        }
    }

    if (logPath)
        host.useLogFile(*logPath);
    DiagnosticLog& log = entry.log();
    log.write(std::string(plan.recover ? "recovery" : "update") + " to version " + given.version +
              " of " + given.currentDirectory + (plan.silent ? ", silent" : ""));
    // What stands in the way of a lock is named: nothing waits for it, and a person must clear it.
    if (unnamedLock && !runLockPath.empty())
        log.failure("taking the run lock " + runLockPath, *unnamedLock);
    if (statusLockFailure && !statusLockPath.empty())
        log.failure("taking the status lock " + statusLockPath, *statusLockFailure);
    if (valid && statusLockFailure)
        return entry.ended(heldOffCode);

    // A reader of the status file (the application waiting for "ready", a scanner) holds off
    // the marker's rename for a moment: it is tried again.
    const SleepFunction pauseBetweenRenames = sleepOf(host.system());
    OutcomeWriter outcome(plan, entry, pauseBetweenRenames);

    if (!valid) {
        log.failure("plan refused", valid.error());
        // Only where the marker cannot land in a directory of the update or beside the helper.
        // A refused recovery writes nothing: the status file still tells of the last update.
        if (!plan.recover) {
            if (markerPath) {
                (void)writeMarker(files, *markerPath, "failed", plan.version, "helper_validation",
                                  pauseBetweenRenames);
                outcomeRecord refused = runningOutcome(given, files.currentProcessId());
                noteFailure(refused, "helper_validation", "plan refused", valid.error(), entry);
                return outcome.endWith(*markerPath, std::move(refused), 1);
            }
            if (statusLockFailure)
                log.failure("no failed marker: taking the status lock", *statusLockFailure);
            else
                log.write("no failed marker: the status path is no place for it");
        }
        return entry.ended(heldOffCode);
    }

    if (plan.recover)
        return recover(plan, entry, outcome);
    return update(plan, entry, outcome, pauseBetweenRenames,
                  stagedManifest ? &*stagedManifest : nullptr);
}

} // namespace updater
