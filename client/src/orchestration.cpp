// The library's orchestration over the file-system interface and ClientSystem: the plan's checks,
// the helper's start with the last update's record set aside, the wait for its ready marker, and
// the next start's inspection. Portable: tested natively over fakes and under Wine for real.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_system.h"
#include "decisions.h"
#include "marker/outcome.h"
#include "orchestration.h"
#include "plan/options.h"
#include "plan/places.h"
#include "plan/run_lock.h"
#include "plan/unicode_case.h"
#include "plan/validate.h"
#include "plan/version.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "set_aside.h"
#include "step.h"

namespace updater::client {

struct Helper::State {
    std::unique_ptr<HelperProcess> process;
    FileSystem* files = nullptr;
    ClientSystem* system = nullptr;
    // Which file stood at the status path before the start: the helper writes each marker as a
    // new file and renames it onto the status path, so a marker read through a file of this
    // identity is not the helper's.
    std::optional<FileIdentity> earlierMarker;
    std::uint32_t processId = 0;
    std::string executablePath;
    bool copied = false;
    bool elevated = false;
    std::string statusPath;
    std::string version;
    std::string logPath;
};

Helper::Helper(std::unique_ptr<State> state) : state_(std::move(state)) {}
Helper::Helper(Helper&&) noexcept = default;
Helper& Helper::operator=(Helper&&) noexcept = default;
Helper::~Helper() = default;

std::uint32_t Helper::processId() const {
    return state_->processId;
}
const std::string& Helper::executablePath() const {
    return state_->executablePath;
}
bool Helper::copied() const {
    return state_->copied;
}
bool Helper::elevated() const {
    return state_->elevated;
}
const std::string& Helper::logPath() const {
    return state_->logPath;
}

namespace {

options toOptions(const Plan& plan, std::uint32_t processId) {
    options record;
    record.currentPID = processId;
    record.currentDirectory = plan.installDirectory;
    record.stagedDirectory = plan.stagedDirectory;
    record.backupDirectory = backupDirectory(plan);
    record.executableName = plan.executableName;
    record.version = plan.version;
    record.statusPath = plan.statusPath;
    record.silent = plan.silent;
    // Every start of the library asks for the outcome record (startArguments).
    record.writeOutcome = true;
    return record;
}

// The status file's marker; nothing when there is no file or it holds something else. A file
// that exists but cannot be read is an error. With `identity`, also which file held it.
Result<std::optional<StatusMarker>> readMarker(FileSystem& files, ClientSystem& system,
                                               std::string_view statusPath,
                                               std::optional<FileIdentity>* identity = nullptr) {
    // A marker is a few hundred bytes; anything far larger is not one.
    const Result<std::string> text = system.readShared(statusPath, 65536, identity);
    if (!text) {
        if (text.error() == Error::win32(errorFileNotFound) ||
            text.error() == Error::win32(errorPathNotFound))
            return std::optional<StatusMarker>();
        // A directory there (an entry of another user's, which the helper's writer replaces)
        // holds no marker: it does not open for reading.
        if (const Result<EntryAttributes> there = files.attributesOf(statusPath);
            there && (there->attributes & fileAttributeDirectory) != 0)
            return std::optional<StatusMarker>();
        return std::unexpected(text.error());
    }
    return parseStatusMarker(*text);
}

// Each field of the helper's record with its option (docs/command-line.md): a refused plan names
// the option whose value failed the rule, and the path that value held.
struct RefusedField {
    PlanField field;
    const char* option;
    std::string options::*path; // nothing for the fields that hold no path
};
constexpr RefusedField refusedFields[] = {
    {PlanField::currentDirectory, "--current-directory", &options::currentDirectory},
    {PlanField::stagedDirectory, "--staged-directory", &options::stagedDirectory},
    {PlanField::backupDirectory, "--backup-directory", &options::backupDirectory},
    {PlanField::statusPath, "--status-path", &options::statusPath},
    {PlanField::version, "--version", nullptr},
    {PlanField::executableName, "--executable-name", nullptr},
};

// The helper's plan checks on `record`, the plan's own record: a refusal names the option and its
// path, as validate left it (its normal form once resolved), or as given when the resolution
// failed and left it empty.
Status validatePlan(options& record, FileSystem& files) {
    const options given = record;
    beginStep(checkingThePlan.data(), record.currentDirectory);
    PlanField refused = PlanField::currentDirectory;
    Status valid = validate(record, files, PlanUse::update, &refused);
    if (valid)
        return valid;
    for (const RefusedField& named : refusedFields) {
        if (named.field != refused)
            continue;
        Step& step = currentStep();
        step.option = named.option;
        step.path.clear();
        if (named.path)
            step.path = (record.*named.path).empty() ? given.*named.path : record.*named.path;
    }
    return valid;
}

// What stands at the lock of a place: its file beside the place, and the sign a helper shows
// beside a lock it holds (plan/run_lock.h).
Result<LockState> lockStateAt(ClientSystem& system, const Result<std::string>& file) {
    if (!file)
        return std::unexpected(file.error());
    return system.lockStateOf(*file);
}

} // namespace

Result<LockState> installationLock(std::string_view installDirectory, FileSystem& files,
                                   ClientSystem& system) {
    beginStep("looking for a run in progress", installDirectory);
    Result<std::string> install = normalPath(installDirectory, files);
    if (!install)
        return std::unexpected(install.error());
    return lockStateAt(system, runLockFileOf(*install, files));
}

Result<LockState> statusFileLock(std::string_view statusPath, FileSystem& files,
                                 ClientSystem& system) {
    beginStep("looking for a run in progress", statusPath);
    Result<std::string> status = normalPath(statusPath, files);
    if (!status)
        return std::unexpected(status.error());
    return lockStateAt(system, statusLockFileOf(*status, files));
}

Result<bool> installationHeld(std::string_view installDirectory, FileSystem& files,
                              ClientSystem& system) {
    const Result<LockState> lock = installationLock(installDirectory, files, system);
    if (!lock)
        return std::unexpected(lock.error());
    return *lock == LockState::heldByHelper;
}

Result<bool> statusFileHeld(std::string_view statusPath, FileSystem& files, ClientSystem& system) {
    const Result<LockState> lock = statusFileLock(statusPath, files, system);
    if (!lock)
        return std::unexpected(lock.error());
    return *lock == LockState::heldByHelper;
}

Result<bool> updateUnderWay(const Plan& plan, FileSystem& files, ClientSystem& system) {
    Result<bool> installHeld = installationHeld(plan.installDirectory, files, system);
    if (!installHeld || *installHeld)
        return installHeld;
    return statusFileHeld(plan.statusPath, files, system);
}

Status locksTakeable(const Plan& plan, FileSystem& files, ClientSystem& system) {
    for (const bool install : {true, false}) {
        const Result<LockState> lock = install
                                           ? installationLock(plan.installDirectory, files, system)
                                           : statusFileLock(plan.statusPath, files, system);
        if (!lock)
            return std::unexpected(lock.error());
        // Resolved again for the lock's name: a resolution that fails now names none.
        const Result<std::string> normal =
            normalPath(install ? plan.installDirectory : plan.statusPath, files);
        Result<std::string> file = normal;
        if (normal)
            file = install ? runLockFileOf(*normal, files) : statusLockFileOf(*normal, files);
        if (*lock == LockState::heldByHelper)
            return std::unexpected(updateAlreadyUnderWay);
        if (*lock == LockState::heldByOther || *lock == LockState::notALock) {
            beginStep("looking for a run in progress", file ? *file : std::string());
            return fail(*lock == LockState::heldByOther ? lockHeldByAnotherProgramMessage
                                                        : notALockMessage);
        }
    }
    return {};
}

// Whether this process's executable lies in `directory` or below it: an old version started
// from the backup path by a shortcut that followed the renamed folder must never be told to
// delete or replace it. By identity, so that another spelling of the folder (a second drive
// letter, an 8.3 name) is still seen to be it.
Result<bool> runsFrom(std::string_view directory, FileSystem& files, ClientSystem& system) {
    beginStep("finding this program's place", directory);
    Result<std::string> executable = system.executablePath();
    if (!executable)
        return std::unexpected(executable.error());
    Result<std::string> normalExecutable = normalPath(*executable, files);
    if (!normalExecutable)
        return std::unexpected(normalExecutable.error());
    Result<std::string> place = normalPath(directory, files);
    if (!place)
        return std::unexpected(place.error());
    return isSameOrInside(*place, parentPath(*normalExecutable), files);
}

Result<bool> isOwnInstallation(const Plan& plan, FileSystem& files, ClientSystem& system) {
    const Result<bool> fromInstall = runsFrom(plan.installDirectory, files, system);
    if (!fromInstall)
        return std::unexpected(fromInstall.error());
    if (*fromInstall)
        return true;
    const Result<std::string> install = normalPath(plan.installDirectory, files);
    if (!install)
        return std::unexpected(install.error());
    return runsFrom(backupDirectory(Plan{*install, {}, plan.version, {}, {}, false}), files,
                    system);
}

namespace {

Result<bool> elevationNeeded(const Plan& plan, Elevation elevation, FileSystem& files,
                             ClientSystem& system) {
    if (elevation != Elevation::whenNeeded)
        return elevation == Elevation::always;
    beginStep("deciding on elevation", plan.installDirectory);
    Result<std::string> install = normalPath(plan.installDirectory, files);
    if (!install)
        return std::unexpected(install.error());
    return decideElevation(system.probeWritable(*install),
                           system.probeWritable(parentPath(*install)));
}

} // namespace

Result<PlanWarnings> planWarnings(const Plan& plan, Elevation elevation, FileSystem& files,
                                  ClientSystem& system) {
    PlanWarnings warnings;
    const Result<bool> elevated = elevationNeeded(plan, elevation, files, system);
    if (!elevated)
        return std::unexpected(elevated.error());
    if (!*elevated)
        return warnings;
    // This process runs with the rights the start would raise: what it may make in the status
    // folder, any standard user may.
    const std::string statusFolder = parentPath(cleanPath(plan.statusPath));
    beginStep("probing the status folder", statusFolder);
    warnings.statusFolderUserWritable = system.probeWritable(statusFolder).has_value();
    return warnings;
}

namespace {

// The log the helper is to write, in normal form: empty for none, "unsafe log" for a path the
// helper would not write to (it would run without a log, and say nothing).
Result<std::string> logFor(const options& record, const Plan& plan, const StartOptions& options,
                           FileSystem& files) {
    if (!options.writeLog)
        return std::string();
    beginStep("checking the log's path",
              options.logPath.empty() ? defaultLogPath(plan) : options.logPath);
    std::optional<std::string> path = diagnosticLogPath(
        record, options.logPath.empty() ? defaultLogPath(plan) : options.logPath, files);
    if (!path)
        return std::unexpected(unsafeLog);
    return std::move(*path);
}

// Settles what a start killed part way left set aside of the last update's record: the status
// file, and the log (empty: none).
void settleLastRecord(FileSystem& files, const std::string& statusPath, const std::string& log) {
    std::vector<std::string> records = {outcomePathOf(statusPath), statusPath};
    if (!log.empty())
        records.push_back(log);
    settleSetAside(files, records);
}

// The helper as shipped, in normal form. One that is not there fails here, its path named, rather
// than where its copy or its start would fail.
Result<std::string> shippedHelper(std::string_view helperPath, FileSystem& files) {
    beginStep("placing the helper", helperPath);
    Result<std::string> helper = normalPath(helperPath, files);
    if (!helper)
        return std::unexpected(helper.error());
    if (const Result<FileKind> found = files.statusFollowingLinks(*helper); !found)
        return std::unexpected(found.error());
    return helper;
}

// Where and how the helper is to run, decided before anything of the last update is touched.
struct Prepared {
    HelperLocation location;
    bool elevated = false;
};

// Whether `folder` is, by identity, the install directory of `record` or the backup the rules
// give it.
Result<bool> isInstallationsOwn(const options& record, std::string_view folder, FileSystem& files) {
    const Result<FileIdentity> identity = files.identityOf(folder);
    if (!identity)
        return std::unexpected(identity.error());
    for (const std::string& place :
         {record.currentDirectory,
          cleanPath(record.currentDirectory) + ".update-backup-" + record.version}) {
        const Result<FileIdentity> other = files.identityOf(place);
        if (other && *other == *identity)
            return true;
    }
    return false;
}

Result<Prepared> prepare(const Plan& plan, const options& record, const StartOptions& options,
                         std::string_view logPath, FileSystem& files, ClientSystem& system) {
    Result<bool> elevated = elevationNeeded(plan, options.elevation, files, system);
    if (!elevated)
        return std::unexpected(elevated.error());
    // Elevated, the helper starts as shipped, from where only administrators can write, and
    // relocates itself: a copy in the user's temporary directory could be swapped by any
    // program of the user's before the consent prompt.
    Result<HelperLocation> location = std::unexpected(Error::message("no helper"));
    if (*elevated) {
        Result<std::string> shipped = shippedHelper(options.helperPath, files);
        if (shipped) {
            // Only a helper under the installation's administrator-only parent: its install
            // directory, or the backup of it (a recovery while the install directory is gone).
            const Result<bool> installed = isInstallationsOwn(record, parentPath(*shipped), files);
            if (!installed)
                return std::unexpected(installed.error());
            if (!*installed) {
                beginStep("placing the helper", *shipped);
                return std::unexpected(helperNotInstalled);
            }
        }
        location = shipped ? Result<HelperLocation>(HelperLocation{std::move(*shipped), false})
                           : Result<HelperLocation>(std::unexpected(shipped.error()));
    } else {
        location = locateHelper(record, options.helperPath, files, system);
    }
    if (!location)
        return std::unexpected(location.error());
    // The helper opens its log first thing, before it makes the status file's directory for its
    // marker: without the directory there would be no log. One that cannot be made means no log,
    // never no update.
    if (!logPath.empty())
        (void)files.createDirectories(parentPath(logPath));
    return Prepared{std::move(*location), *elevated};
}

// A copy made for a start that did not happen goes with its directory: no process runs from it,
// and nothing else would ever remove it.
void removeUnusedCopy(const Prepared& prepared, FileSystem& files) {
    if (prepared.location.copied)
        (void)files.removeTree(parentPath(prepared.location.path));
}

// Whether a failed start surely started nothing.
bool nothingStarted(const Error& error) {
    return error != startedWithoutHandle && error != relocationNotFollowed;
}

Result<Helper> launch(const Plan& plan, const Prepared& prepared,
                      const std::vector<std::string>& arguments, std::string_view logPath,
                      FileSystem& files, ClientSystem& system) {
    Result<Helper> helper =
        startHelper(prepared.location.path, arguments, prepared.elevated, prepared.location.copied,
                    plan.statusPath, plan.version, logPath, files, system);
    if (!helper && nothingStarted(helper.error()))
        removeUnusedCopy(prepared, files);
    return helper;
}

} // namespace

Result<Helper> startHelper(std::string_view program, const std::vector<std::string>& arguments,
                           bool elevated, bool copied, std::string_view statusPath,
                           std::string_view version, std::string_view logPath, FileSystem& files,
                           ClientSystem& system) {
    beginStep("starting the helper", program);
    auto state = std::make_unique<Helper::State>();
    state->files = &files;
    state->system = &system;
    state->executablePath = std::string(program);
    state->elevated = elevated;
    state->copied = copied;
    state->statusPath = std::string(statusPath);
    state->version = std::string(version);
    state->logPath = std::string(logPath);
    // Looked at before the start: a helper that starts quickly may replace it at once.
    (void)readMarker(files, system, statusPath, &state->earlierMarker);
    Result<std::unique_ptr<HelperProcess>> process =
        system.startDetached(program, arguments, elevated);
    if (!process)
        return std::unexpected(process.error());
    state->processId = (*process)->id();
    if (std::optional<std::string> image = (*process)->relocatedImage()) {
        state->executablePath = std::move(*image);
        state->copied = true;
    }
    state->process = std::move(*process);
    return Helper(std::move(state));
}

Status checkPlan(const Plan& plan, FileSystem& files) {
    options record = toOptions(plan, 1);
    return validatePlan(record, files);
}

Result<Helper> startUpdate(const Plan& plan, const StartOptions& options, FileSystem& files,
                           ClientSystem& system) {
    return startUpdate(plan, options, {}, files, system);
}

Result<Helper> startUpdate(const Plan& plan, const StartOptions& options,
                           const std::vector<std::string>& moreArguments, FileSystem& files,
                           ClientSystem& system) {
    const std::uint32_t processId =
        options.processId != 0 ? options.processId : system.currentProcessId();
    // Checked once; everything after works on the record's normal forms.
    updater::options record = toOptions(plan, processId);
    if (Status valid = validatePlan(record, files); !valid)
        return std::unexpected(valid.error());
    Result<std::string> log = logFor(record, plan, options, files);
    if (!log)
        return std::unexpected(log.error());
    // A helper at work is "update already under way"; a lock some other program holds, or
    // anything else at a lock's name, holds every run off: the start says so and names it.
    if (Status takeable = locksTakeable(plan, files, system); !takeable)
        return std::unexpected(takeable.error());
    // The last update's record stays until this helper runs (set_aside.h). A start that was
    // killed part way left its set-aside copies; no helper runs now (the run lock is free), so
    // they are settled first.
    settleLastRecord(files, plan.statusPath, *log);
    Result<Prepared> prepared = prepare(plan, record, options, *log, files, system);
    if (!prepared)
        return std::unexpected(prepared.error());
    // A marker of the last update would read as this helper's answer, and the helper appends to
    // a log it finds: both move aside. (writeLog false leaves the old log alone.)
    beginStep("setting the last update's record aside", plan.statusPath);
    Result<std::vector<SetAsideFile>> setAsideFiles =
        setAside(files, plan.statusPath, *log, outcomePathOf(plan.statusPath));
    // A per-machine status folder is one only administrators write: this user cannot set its
    // files aside, and the elevated helper replaces them. The last marker is then told from the
    // helper's by its identity (startHelper), the record by its process id.
    if (!setAsideFiles && prepared->elevated && setAsideFiles.error() == Error::win32(5))
        setAsideFiles = std::vector<SetAsideFile>();
    if (!setAsideFiles) {
        removeUnusedCopy(*prepared, files);
        return std::unexpected(setAsideFiles.error());
    }
    std::vector<std::string> arguments = updateArguments(plan, processId, *log);
    for (std::string& argument : startArguments(options))
        arguments.push_back(std::move(argument));
    arguments.insert(arguments.end(), moreArguments.begin(), moreArguments.end());
    Result<Helper> helper = launch(plan, *prepared, arguments, *log, files, system);
    if (!helper) {
        // A helper that may run writes its own files; the set-aside ones then stay for the next
        // start to settle, which tells the two cases apart by what stands beside them.
        if (nothingStarted(helper.error()))
            putBack(files, *setAsideFiles);
        return helper;
    }
    discard(files, *setAsideFiles);
    return helper;
}

namespace {

// A recovery's helper: the one named, or, when it lies in the install directory and nothing
// stands there (a run that died moved the install directory aside, or left it partial), the same
// file in the backup, which holds the whole old version with its helper.
std::string recoveryHelper(const Plan& plan, const std::string& helperPath, FileSystem& files) {
    if (files.attributesOf(helperPath))
        return helperPath;
    const Result<std::string> install = normalPath(plan.installDirectory, files);
    const Result<std::string> helper = normalPath(helperPath, files);
    if (!install || !helper || helper->size() <= install->size() + 1 ||
        !equalIgnoringCase(std::string_view(*helper).substr(0, install->size()), *install) ||
        (*helper)[install->size()] != '\\' || !matchesVersionPattern(plan.version))
        return helperPath;
    const std::string inBackup = backupDirectory(Plan{*install, {}, plan.version, {}, {}, false}) +
                                 helper->substr(install->size());
    return files.attributesOf(inBackup) ? inBackup : helperPath;
}

} // namespace

Result<Helper> startRecovery(const Plan& plan, const StartOptions& given, FileSystem& files,
                             ClientSystem& system) {
    StartOptions options = given;
    options.helperPath = recoveryHelper(plan, given.helperPath, files);
    // The helper checks a recovery's plan itself: its install directory may be gone.
    const updater::options record = toOptions(plan, 0);
    // The recovery's lines follow the interrupted run's, which tell what it had done.
    Result<std::string> log = logFor(record, plan, options, files);
    if (!log)
        return std::unexpected(log.error());
    // A start killed part way may have left the last record set aside (set_aside.h), and the
    // recovery reads the status file (a failed clean-up keeps the new version): while no helper
    // runs, it is settled first, as startUpdate does.
    Result<bool> underWay = updateUnderWay(plan, files, system);
    if (!underWay)
        return std::unexpected(underWay.error());
    if (!*underWay) {
        settleLastRecord(files, plan.statusPath, *log);
    }
    // What holds every run off is named before anything starts; a helper at work holds the
    // recovery off itself.
    if (Status takeable = locksTakeable(plan, files, system);
        !takeable && takeable.error() != updateAlreadyUnderWay)
        return std::unexpected(takeable.error());
    // The status file is the recovery's: it removes a stale ready marker itself, under the run
    // lock, and writes its own failed marker after a restore.
    Result<Prepared> prepared = prepare(plan, record, options, *log, files, system);
    if (!prepared)
        return std::unexpected(prepared.error());
    std::vector<std::string> arguments = recoveryArguments(plan, *log);
    // The relaunched old version gets its rights from the process named here: the caller's.
    if (options.relaunchArgument) {
        arguments.emplace_back("--current-process-id");
        arguments.push_back(std::to_string(system.currentProcessId()));
    }
    for (std::string& argument : startArguments(options))
        arguments.push_back(std::move(argument));
    // A recovery writes a new outcome record over the last one, which is the interrupted run's
    // plan: nothing is set aside, as the status file is not (the recovery reads both).
    return launch(plan, *prepared, arguments, *log, files, system);
}

Result<WaitResult> Helper::waitForReady(std::chrono::milliseconds limit) {
    beginStep("waiting for the helper's ready marker", state_->statusPath);
    ClientSystem& system = *state_->system;
    const auto deadline = system.now() + limit;
    for (;;) {
        // Whether it ended first, then the marker: a helper that ended has written its last.
        Result<std::optional<std::uint32_t>> exitCode = state_->process->exitCode();
        if (!exitCode)
            return std::unexpected(exitCode.error());
        // A marker being replaced may be unreadable for a moment (a sharing violation): the
        // next round reads it.
        std::optional<FileIdentity> identity;
        Result<std::optional<StatusMarker>> marker =
            readMarker(*state_->files, system, state_->statusPath, &identity);
        // A marker left by an earlier helper (one that died while ready) is no answer of this
        // one's, whatever its version.
        if (marker && identity && identity == state_->earlierMarker)
            marker->reset();
        std::optional<WaitResult> answer =
            readinessOf(marker ? std::move(*marker) : std::nullopt, state_->version, *exitCode);
        if (answer && answer->readiness == Readiness::ready) {
            // Ready counts while the helper runs: one that ended after the first look (killed,
            // or held off while a stale marker stood there) is answered by the next round.
            Result<std::optional<std::uint32_t>> endedSince = state_->process->exitCode();
            if (!endedSince)
                return std::unexpected(endedSince.error());
            if (*endedSince)
                continue;
        }
        if (answer)
            return std::move(*answer);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - system.now());
        if (left.count() <= 0)
            return WaitResult{Readiness::timedOut, "", std::nullopt};
        // Sleeps in the process's own wait, so an exit ends the pause at once.
        if (Status paused = state_->process->pause(std::min(left, std::chrono::milliseconds(50)));
            !paused)
            return std::unexpected(paused.error());
    }
}

Result<std::uint32_t> Helper::waitForExit(std::chrono::milliseconds limit) {
    beginStep("waiting for the helper's end", state_->executablePath);
    return state_->process->waitForExit(limit);
}

Result<LastUpdate> inspectLastUpdate(const Plan& plan, std::string_view runningVersion,
                                     FileSystem& files, ClientSystem& system) {
    Evidence evidence;
    Result<bool> underWay = updateUnderWay(plan, files, system);
    if (!underWay)
        return std::unexpected(underWay.error());
    evidence.lockHeld = *underWay;
    beginStep("reading the status file", plan.statusPath);
    Result<std::optional<StatusMarker>> marker = readMarker(files, system, plan.statusPath);
    if (!marker)
        return std::unexpected(marker.error());
    evidence.marker = std::move(*marker);
    // The helper's own rule for what counts as a version, at the backup path and at the install
    // directory: where the installation takes only signed versions, a tree that matches its
    // signed manifest, every entry there with its size (nothing is decided here that deletes).
    const std::string backup = backupDirectory(plan);
    beginStep("reading the installation's trust", plan.installDirectory);
    const Result<VersionRule> rule =
        versionRuleFor(toOptions(plan, 0), files, system.cryptography());
    if (!rule)
        return std::unexpected(rule.error());
    for (auto [directory, state] :
         {std::pair{std::string_view(backup), &evidence.backup},
          std::pair{std::string_view(plan.installDirectory), &evidence.install}}) {
        beginStep("examining what stands there", directory);
        const Result<BackupState> found =
            examineBackup(directory, plan.executableName, files, *rule);
        if (!found)
            return std::unexpected(found.error());
        *state = *found;
    }
    Result<bool> fromBackup = runsFrom(backup, files, system);
    if (!fromBackup)
        return std::unexpected(fromBackup.error());
    evidence.runsFromBackup = *fromBackup;
    LastUpdate last = decideLastUpdate(evidence, plan.version, runningVersion);
    const std::string log = defaultLogPath(plan);
    if (const Result<EntryAttributes> found = files.attributesOf(log);
        found && (found->attributes & fileAttributeDirectory) == 0)
        last.logPath = log;
    last.details = recordedDetails(plan, files);
    return last;
}

Result<std::string> readLog(std::string_view path, ClientSystem& system) {
    beginStep("reading the log", path);
    return system.readShared(path, std::numeric_limits<std::size_t>::max(), nullptr);
}

Result<HelperLocation> locateHelper(const options& record, std::string_view helperPath,
                                    FileSystem& files, ClientSystem& system) {
    Result<std::string> helper = shippedHelper(helperPath, files);
    if (!helper)
        return std::unexpected(helper.error());
    // The helper's own rule for what lies outside the update's directories, so the library and
    // the helper agree on every spelling of a place. (An unresolvable directory of the plan
    // counts as holding the path: the copy is the safe side.)
    if (pathOutsideThePlan(record, *helper, files))
        return HelperLocation{*helper, false};

    // A running program's file cannot be moved, so a helper inside the install directory would
    // hold off its own update; inside the staged directory it would keep that from being removed.
    // The copy goes under the user's temporary directory, unless that lies inside a directory of
    // the update too (TEMP set into the install directory): it would be installed into the new
    // version or hold the old one's removal open. Then beside the status file, which the plan's
    // checks keep outside all three.
    std::vector<std::string> parents;
    if (std::optional<std::string> temporary = system.temporaryDirectory())
        parents.push_back(std::move(*temporary));
    parents.push_back(parentPath(record.statusPath));
    static std::atomic<unsigned> counter{0};
    for (const std::string& candidate : parents) {
        const std::optional<std::string> parent = pathOutsideThePlan(record, candidate, files);
        if (!parent)
            continue;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string directory = joinPath(
                *parent, "updater-" + std::to_string(system.currentProcessId()) + "-" +
                             std::to_string(system.tickCount()) + "-" + std::to_string(counter++));
            beginStep("copying the helper", directory);
            if (Status made = files.createDirectories(parentPath(directory)); !made)
                return std::unexpected(made.error());
            if (Status made = files.createDirectory(directory); !made) {
                if (made.error() == Error::win32(errorAlreadyExists))
                    continue;
                return std::unexpected(made.error());
            }
            // Checked again as the directory it now is: its own name could be a directory of the
            // plan's (an install directory named like one).
            if (!pathOutsideThePlan(record, directory, files)) {
                (void)files.removePath(directory);
                break;
            }
            const std::string copy = joinPath(directory, lastElement(*helper));
            if (Status copied = system.copyNewFile(*helper, copy); !copied) {
                // A partial copy and its fresh directory are nobody's: they go.
                (void)files.removeTree(directory);
                return std::unexpected(copied.error());
            }
            return HelperLocation{copy, true};
        }
    }
    return std::unexpected(noPlaceForHelperCopy);
}

} // namespace updater::client
