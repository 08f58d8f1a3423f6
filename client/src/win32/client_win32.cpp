// The Windows half of the client: plan checks over the real file system, starting the helper,
// waiting for it, and the next start's inspection.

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

#include "decisions.h"
#include "plan/options.h"
#include "plan/places.h"
#include "plan/run_lock.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "platform/relocation.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/handle.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/start_rights_win32.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "set_aside.h"
#include "win32/start_helper.h"

#include <shellapi.h>

namespace updater::client {

using platform::KernelHandle;
using platform::widen;

struct Helper::State {
    KernelHandle process;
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

// The shell said the elevated start succeeded but gave no process handle: the helper may run.
constexpr Error startedWithoutHandle = Error::message("elevated helper gave no process handle");
// The elevated helper reported that it could not relocate: nothing was started.
constexpr Error relocationFailed = Error::message("helper could not relocate");
// The elevated helper ended without the relocated copy's handle (killed, or not in time): a copy
// may run.
constexpr Error relocationNotFollowed = Error::message("relocated helper not followed");
// How long the elevated helper may take to copy itself and start the copy.
constexpr DWORD relocationLimitMs = 30000;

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
    return record;
}

// A file's bytes, at most `limit` of them and a buffer more, read with every sharing mode: the
// helper renames its markers onto the status file and appends to its log while we read. With
// `identity`, also which file it was (from the same handle the bytes came through).
Result<std::string> readShared(std::string_view path, std::size_t limit,
                               std::optional<FileIdentity>* identity = nullptr) {
    const platform::FileHandle file(
        ::CreateFileW(platform::extendedPath(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return std::unexpected(Error::win32(::GetLastError()));
    if (identity) {
        updater::Result<FileIdentity> read = platform::identityOfOpenFile(file.get());
        if (!read)
            return std::unexpected(fromCore(read.error()));
        *identity = *read;
    }
    std::string text;
    char buffer[16384];
    DWORD got = 0;
    while (text.size() < limit) {
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return std::unexpected(Error::win32(::GetLastError()));
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    return text;
}

// The status file's marker; nothing when there is no file or it holds something else. A file
// that exists but cannot be read is an error. With `identity`, also which file held it.
Result<std::optional<StatusMarker>> readMarker(std::string_view statusPath,
                                               std::optional<FileIdentity>* identity = nullptr) {
    // A marker is a few hundred bytes; anything far larger is not one.
    const Result<std::string> text = readShared(statusPath, 65536, identity);
    if (!text) {
        const std::uint32_t error = text.error().win32Code();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::optional<StatusMarker>();
        return std::unexpected(text.error());
    }
    return parseStatusMarker(*text);
}

Result<std::string> systemDirectory() {
    updater::Result<std::string> directory = systemUpdateSystem().systemDirectory();
    if (!directory)
        return std::unexpected(fromCore(directory.error()));
    return *directory;
}

Result<std::string> normalForm(std::string_view path) {
    updater::Result<std::string> normal = normalPath(path, systemFileSystem());
    if (!normal)
        return std::unexpected(fromCore(normal.error()));
    return *normal;
}

Result<bool> anyLockHeld(const updater::Result<std::vector<std::string>>& locks) {
    if (!locks)
        return std::unexpected(fromCore(locks.error()));
    for (const std::string& lock : *locks) {
        updater::Result<bool> held = platform::runLockHeld(lock);
        if (!held)
            return std::unexpected(fromCore(held.error()));
        if (*held)
            return true;
    }
    return false;
}

// Whether a helper holds a lock: its file stands beside the place, and the sign a run shows
// beside it (a mutex of the lock's names) is there. A file alone is a stale one of a machine that
// stopped, which the next run takes over; a mutex alone anyone may make.
Result<bool> lockHeld(const updater::Result<std::string>& file,
                      const updater::Result<std::vector<std::string>>& signs) {
    if (!file)
        return std::unexpected(fromCore(file.error()));
    updater::Result<bool> exists = platform::lockFileExists(*file);
    if (!exists)
        return std::unexpected(fromCore(exists.error()));
    if (!*exists)
        return false;
    return anyLockHeld(signs);
}

// Whether a helper holds the installation, or the status file (another installation's helper
// that shares it: its "ready" must not be set aside from under it), by the helper's own locks.
Result<bool> updateUnderWay(const Plan& plan) {
    FileSystem& files = systemFileSystem();
    Result<std::string> install = normalForm(plan.installDirectory);
    if (!install)
        return std::unexpected(install.error());
    Result<bool> installHeld =
        lockHeld(runLockFileOf(*install, files), runLockNamesOf(*install, files));
    if (!installHeld || *installHeld)
        return installHeld;
    Result<std::string> status = normalForm(plan.statusPath);
    if (!status)
        return std::unexpected(status.error());
    return lockHeld(statusLockFileOf(*status, files), statusLockNamesOf(*status, files));
}

// Whether this process's executable lies in `directory` or below it, compared as normal forms
// ignoring case: an old version started from the backup path by a shortcut that followed the
// renamed folder must never be told to delete or replace it.
Result<bool> runsFrom(std::string_view directory) {
    std::wstring buffer(512, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::unexpected(Error::win32(::GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    Result<std::string> executable = normalForm(platform::narrow(buffer));
    if (!executable)
        return std::unexpected(executable.error());
    Result<std::string> place = normalForm(directory);
    if (!place)
        return std::unexpected(place.error());
    // By identity, so that a shortcut that followed the renamed folder under another spelling
    // (a second drive letter, an 8.3 name) is still seen to run from it.
    const updater::Result<bool> inside =
        isSameOrInside(*place, parentPath(*executable), systemFileSystem());
    if (!inside)
        return std::unexpected(fromCore(inside.error()));
    return *inside;
}

Result<bool> elevationNeeded(const Plan& plan, Elevation elevation) {
    if (elevation != Elevation::whenNeeded)
        return elevation == Elevation::always;
    Result<std::string> install = normalForm(plan.installDirectory);
    if (!install)
        return std::unexpected(install.error());
    return decideElevation(detail::probeWritable(*install),
                           detail::probeWritable(parentPath(*install)));
}

// The log the helper is to write, in normal form: empty for none, "unsafe log" for a path the
// helper would not write to (it would run without a log, and say nothing).
Result<std::string> logFor(const Plan& plan, const StartOptions& options) {
    if (!options.writeLog)
        return std::string();
    std::optional<std::string> path = diagnosticLogPath(
        toOptions(plan, 0), options.logPath.empty() ? defaultLogPath(plan) : options.logPath,
        systemFileSystem());
    if (!path)
        return std::unexpected(Error::message("unsafe log"));
    return std::move(*path);
}

Result<detail::HelperLocation> shippedHelper(std::string_view helperPath) {
    Result<std::string> helper = normalForm(helperPath);
    if (!helper)
        return std::unexpected(helper.error());
    return detail::HelperLocation{std::move(*helper), false};
}

// Where and how the helper is to run, decided before anything of the last update is touched.
struct Prepared {
    detail::HelperLocation location;
    bool elevated = false;
};

Result<Prepared> prepare(const Plan& plan, const StartOptions& options, std::string_view logPath) {
    Result<bool> elevated = elevationNeeded(plan, options.elevation);
    if (!elevated)
        return std::unexpected(elevated.error());
    // Elevated, the helper starts as shipped, from where only administrators can write, and
    // relocates itself (startDetached): a copy in the user's temporary directory could be swapped
    // by any program of the user's before the consent prompt.
    Result<detail::HelperLocation> location = *elevated
                                                  ? shippedHelper(options.helperPath)
                                                  : detail::locateHelper(plan, options.helperPath);
    if (!location)
        return std::unexpected(location.error());
    // The helper opens its log first thing, before it makes the status file's directory for its
    // marker: without the directory there would be no log. One that cannot be made means no log,
    // never no update.
    if (!logPath.empty())
        (void)systemFileSystem().createDirectories(parentPath(logPath));
    return Prepared{std::move(*location), *elevated};
}

// A copy made for a start that did not happen goes with its directory: no process runs from it,
// and nothing else would ever remove it.
void removeUnusedCopy(const Prepared& prepared) {
    if (prepared.location.copied)
        (void)systemFileSystem().removeTree(parentPath(prepared.location.path));
}

// Whether a failed start surely started nothing.
bool nothingStarted(const Error& error) {
    return error != startedWithoutHandle && error != relocationNotFollowed;
}

Result<Helper> launch(const Plan& plan, const Prepared& prepared,
                      const std::vector<std::string>& arguments, std::string_view logPath) {
    Result<Helper> helper =
        detail::startDetached(prepared.location.path, arguments, prepared.elevated,
                              prepared.location.copied, plan.statusPath, plan.version, logPath);
    if (!helper && nothingStarted(helper.error()))
        removeUnusedCopy(prepared);
    return helper;
}

Result<Helper> start(const Plan& plan, const StartOptions& options,
                     const std::vector<std::string>& arguments, std::string_view logPath) {
    Result<Prepared> prepared = prepare(plan, options, logPath);
    if (!prepared)
        return std::unexpected(prepared.error());
    return launch(plan, *prepared, arguments, logPath);
}

// The relocated helper's process, followed from the first process of an elevated start: that one
// copies itself out of the install directory, starts the copy, duplicates the copy's handle into
// this process and ends with the handle's value as its exit code (platform/relocation.h).
Result<KernelHandle> followRelocatedHelper(KernelHandle first) {
    switch (::WaitForSingleObject(first.get(), relocationLimitMs)) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_TIMEOUT:
        return std::unexpected(relocationNotFollowed);
    default:
        return std::unexpected(Error::win32(::GetLastError()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(first.get(), &code))
        return std::unexpected(Error::win32(::GetLastError()));
    // 2: a command line the helper refused before relocating; 1: it could not relocate.
    if (code == relocationFailedExitCode || code == 2)
        return std::unexpected(relocationFailed);
    const std::optional<std::uint64_t> value = relocatedHandleOfExitCode(code);
    if (!value)
        return std::unexpected(relocationNotFollowed);
    // The helper's own codes never look like a handle; one that does came from outside (the first
    // process was ended with it). It is taken only when it names a process handle of this
    // process's that is not the first one's; a process handle held elsewhere in this process
    // with that very value is the one case this cannot tell apart.
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*value));
    const DWORD processId = ::GetProcessId(handle);
    if (processId == 0 || processId == ::GetProcessId(first.get()))
        return std::unexpected(relocationNotFollowed);
    return KernelHandle(handle);
}

// The full path of a process's image; nothing when it cannot be read.
std::optional<std::string> imagePathOf(HANDLE process) {
    std::wstring buffer(32768, L'\0');
    auto size = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size))
        return std::nullopt;
    buffer.resize(size);
    return platform::narrow(buffer);
}

} // namespace

Status checkPlan(const Plan& plan) {
    options record = toOptions(plan, 1);
    if (updater::Status valid = validate(record, systemFileSystem(), PlanUse::update); !valid)
        return std::unexpected(fromCore(valid.error()));
    return {};
}

Result<Helper> startUpdate(const Plan& plan, const StartOptions& options) {
    if (Status valid = checkPlan(plan); !valid)
        return std::unexpected(valid.error());
    Result<std::string> log = logFor(plan, options);
    if (!log)
        return std::unexpected(log.error());
    Result<bool> underWay = updateUnderWay(plan);
    if (!underWay)
        return std::unexpected(underWay.error());
    if (*underWay)
        return std::unexpected(Error::message("update already under way"));
    // The last update's record stays until this helper runs (set_aside.h). A start that was
    // killed part way left its set-aside copies; no helper runs now (the run lock is free), so
    // they are settled first.
    FileSystem& files = systemFileSystem();
    std::vector<std::string> records = {plan.statusPath};
    if (!log->empty())
        records.push_back(*log);
    settleSetAside(files, records);
    Result<Prepared> prepared = prepare(plan, options, *log);
    if (!prepared)
        return std::unexpected(prepared.error());
    // A marker of the last update would read as this helper's answer, and the helper appends to
    // a log it finds: both move aside. (writeLog false leaves the old log alone.)
    updater::Result<std::vector<SetAsideFile>> setAsideFiles =
        setAside(files, plan.statusPath, *log);
    if (!setAsideFiles) {
        removeUnusedCopy(*prepared);
        return std::unexpected(fromCore(setAsideFiles.error()));
    }
    const std::uint32_t processId =
        options.processId != 0 ? options.processId : ::GetCurrentProcessId();
    Result<Helper> helper = launch(plan, *prepared, updateArguments(plan, processId, *log), *log);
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

Result<Helper> startRecovery(const Plan& plan, const StartOptions& options) {
    // The recovery's lines follow the interrupted run's, which tell what it had done.
    Result<std::string> log = logFor(plan, options);
    if (!log)
        return std::unexpected(log.error());
    // A start killed part way may have left the last record set aside (set_aside.h), and the
    // recovery reads the status file (a failed clean-up keeps the new version): while no helper
    // runs, it is settled first, as startUpdate does.
    Result<bool> underWay = updateUnderWay(plan);
    if (!underWay)
        return std::unexpected(underWay.error());
    if (!*underWay) {
        std::vector<std::string> records = {plan.statusPath};
        if (!log->empty())
            records.push_back(*log);
        settleSetAside(systemFileSystem(), records);
    }
    // The status file is the recovery's: it removes a stale ready marker itself, under the run
    // lock, and writes its own failed marker after a restore.
    return start(plan, options, recoveryArguments(plan, *log), *log);
}

Result<WaitResult> Helper::waitForReady(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Whether the helper has ended: its exit code then.
    const auto ended = [this]() -> Result<std::optional<std::uint32_t>> {
        const DWORD waited = ::WaitForSingleObject(state_->process.get(), 0);
        if (waited == WAIT_FAILED)
            return std::unexpected(Error::win32(::GetLastError()));
        if (waited != WAIT_OBJECT_0)
            return std::optional<std::uint32_t>();
        DWORD code = 0;
        if (!::GetExitCodeProcess(state_->process.get(), &code))
            return std::unexpected(Error::win32(::GetLastError()));
        return std::optional<std::uint32_t>(code);
    };
    for (;;) {
        // Whether it ended first, then the marker: a helper that ended has written its last.
        Result<std::optional<std::uint32_t>> exitCode = ended();
        if (!exitCode)
            return std::unexpected(exitCode.error());
        // A marker being replaced may be unreadable for a moment (a sharing violation): the
        // next round reads it.
        std::optional<FileIdentity> identity;
        Result<std::optional<StatusMarker>> marker = readMarker(state_->statusPath, &identity);
        // A marker left by an earlier helper (one that died while ready) is no answer of this
        // one's, whatever its version.
        if (marker && identity && identity == state_->earlierMarker)
            marker->reset();
        std::optional<WaitResult> answer =
            readinessOf(marker ? std::move(*marker) : std::nullopt, state_->version, *exitCode);
        if (answer && answer->readiness == Readiness::ready) {
            // Ready counts while the helper runs: one that ended after the first look (killed,
            // or held off while a stale marker stood there) is answered by the next round.
            Result<std::optional<std::uint32_t>> endedSince = ended();
            if (!endedSince)
                return std::unexpected(endedSince.error());
            if (*endedSince)
                continue;
        }
        if (answer)
            return std::move(*answer);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return WaitResult{Readiness::timedOut, "", std::nullopt};
        // Sleeps in the process's own wait, so an exit ends the pause at once.
        if (::WaitForSingleObject(state_->process.get(), static_cast<DWORD>(std::min<long long>(
                                                             left.count(), 50))) == WAIT_FAILED)
            return std::unexpected(Error::win32(::GetLastError()));
    }
}

Result<std::uint32_t> Helper::waitForExit(std::chrono::milliseconds limit) {
    const auto milliseconds = static_cast<DWORD>(
        std::min<long long>(limit.count(), static_cast<long long>(INFINITE) - 1));
    switch (::WaitForSingleObject(state_->process.get(), milliseconds)) {
    case WAIT_OBJECT_0: {
        DWORD code = 0;
        if (!::GetExitCodeProcess(state_->process.get(), &code))
            return std::unexpected(Error::win32(::GetLastError()));
        return code;
    }
    case WAIT_TIMEOUT:
        return std::unexpected(Error::message("helper still running"));
    default:
        return std::unexpected(Error::win32(::GetLastError()));
    }
}

Result<LastUpdate> inspectLastUpdate(const Plan& plan, std::string_view runningVersion) {
    Evidence evidence;
    Result<bool> underWay = updateUnderWay(plan);
    if (!underWay)
        return std::unexpected(underWay.error());
    evidence.lockHeld = *underWay;
    Result<std::optional<StatusMarker>> marker = readMarker(plan.statusPath);
    if (!marker)
        return std::unexpected(marker.error());
    evidence.marker = std::move(*marker);
    // The helper's own rule for what counts as a version, at the backup path and at the install
    // directory.
    const std::string backup = backupDirectory(plan);
    for (auto [directory, state] :
         {std::pair{std::string_view(backup), &evidence.backup},
          std::pair{std::string_view(plan.installDirectory), &evidence.install}}) {
        const updater::Result<BackupState> found =
            examineBackup(directory, plan.executableName, systemFileSystem());
        if (!found)
            return std::unexpected(fromCore(found.error()));
        *state = *found;
    }
    Result<bool> fromBackup = runsFrom(backup);
    if (!fromBackup)
        return std::unexpected(fromBackup.error());
    evidence.runsFromBackup = *fromBackup;
    LastUpdate last = decideLastUpdate(evidence, plan.version, runningVersion);
    const std::string log = defaultLogPath(plan);
    const DWORD logAttributes = ::GetFileAttributesW(platform::extendedPath(log).c_str());
    if (logAttributes != INVALID_FILE_ATTRIBUTES && (logAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        last.logPath = log;
    return last;
}

Result<std::string> readLog(std::string_view path) {
    return readShared(path, std::numeric_limits<std::size_t>::max());
}

namespace detail {

ForegroundRightPasser passForegroundRight = platform::passForegroundRight;

namespace {

Result<void*> shellExecuteRunas(std::string_view program, std::string_view parameters,
                                std::string_view directory) {
    const std::wstring programWide = widen(program);
    const std::wstring parametersWide = widen(parameters);
    const std::wstring directoryWide = widen(directory);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS: the process handle is what the start follows. NOASYNC: the call is done
    // when it returns, for callers that exit right after. FLAG_NO_UI: a failure comes back as an
    // error, never as a message box of the shell's.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = programWide.c_str();
    info.lpParameters = parametersWide.c_str();
    info.lpDirectory = directoryWide.c_str();
    info.nShow = SW_SHOWNORMAL;
    // ERROR_CANCELLED (1223) when the user declines the consent prompt.
    if (!::ShellExecuteExW(&info))
        return std::unexpected(Error::win32(::GetLastError()));
    return static_cast<void*>(info.hProcess);
}

} // namespace

ElevatedStarter startElevated = shellExecuteRunas;

Result<Helper> startDetached(std::string_view program, const std::vector<std::string>& arguments,
                             bool elevated, bool copied, std::string_view statusPath,
                             std::string_view version, std::string_view logPath) {
    // Never a directory of the application: a working directory inside the install directory
    // would keep the helper from moving it.
    Result<std::string> directory = systemDirectory();
    if (!directory)
        return std::unexpected(directory.error());
    const std::wstring directoryWide = widen(*directory);
    const std::wstring programWide = widen(program);

    auto state = std::make_unique<Helper::State>();
    state->executablePath = std::string(program);
    state->elevated = elevated;
    state->copied = copied;
    state->statusPath = std::string(statusPath);
    state->version = std::string(version);
    state->logPath = std::string(logPath);
    // Looked at before the start: a helper that starts quickly may replace it at once.
    (void)readMarker(statusPath, &state->earlierMarker);

    if (elevated) {
        // The shipped helper relocates itself before anything else and hands its copy's process
        // to this one.
        std::vector<std::string> relocating = arguments;
        relocating.emplace_back("--relocate-for-process-id");
        relocating.emplace_back(std::to_string(::GetCurrentProcessId()));
        // The arguments alone: the elevated start puts the program's quoted path in front.
        std::string parameters = commandLine("", relocating);
        parameters.erase(0, parameters.find(' ') + 1);
        Result<void*> first = startElevated(program, parameters, *directory);
        if (!first)
            return std::unexpected(first.error());
        if (*first == nullptr)
            return std::unexpected(startedWithoutHandle);
        Result<KernelHandle> relocated = followRelocatedHelper(KernelHandle(*first));
        if (!relocated)
            return std::unexpected(relocated.error());
        state->process = std::move(*relocated);
        state->processId = ::GetProcessId(state->process.get());
        state->copied = true;
        if (std::optional<std::string> image = imagePathOf(state->process.get()))
            state->executablePath = std::move(*image);
        // The application is about to exit and take its foreground right with it: the helper
        // passes it on to the new version. Ignored when refused (this process is not in front).
        (void)passForegroundRight(state->processId);
        return Helper(std::move(state));
    }

    const std::wstring line = widen(commandLine(program, arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // bInheritHandles FALSE: no handle of the application (a log file, a socket, its own lock)
    // reaches the helper, or through it the new version, which would outlive the application.
    // The start's error, 0 once started.
    const auto create = [&](DWORD flags) -> DWORD {
        std::wstring writable = line; // CreateProcessW writes into it
        return ::CreateProcessW(programWide.c_str(), writable.data(), nullptr, nullptr, FALSE,
                                flags, nullptr, directoryWide.c_str(), &startup, &started)
                   ? 0
                   : ::GetLastError();
    };
    // The helper leaves the application's job where the job allows it: a job that ends its
    // processes when it closes (an installer's, a launcher's) would otherwise end the helper
    // together with the application, in the middle of the update. Where the job refuses that
    // (access denied), the helper starts inside it, as any program the application starts.
    DWORD error = create(CREATE_BREAKAWAY_FROM_JOB);
    if (error == ERROR_ACCESS_DENIED)
        error = create(0);
    if (error != 0)
        return std::unexpected(Error::win32(error));
    KernelHandle(started.hThread).reset();
    state->process.reset(started.hProcess);
    state->processId = started.dwProcessId;
    (void)passForegroundRight(state->processId); // as above
    return Helper(std::move(state));
}

Result<HelperLocation> locateHelper(const Plan& plan, std::string_view helperPath) {
    Result<std::string> helper = normalForm(helperPath);
    if (!helper)
        return std::unexpected(helper.error());
    FileSystem& files = systemFileSystem();
    // The helper's own rule for what lies outside the update's directories, so the library and
    // the helper agree on every spelling of a place. (An unresolvable directory of the plan
    // counts as holding the path: the copy is the safe side.)
    const options record = toOptions(plan, 0);
    if (pathOutsideThePlan(record, *helper, files))
        return HelperLocation{*helper, false};

    // A running program's file cannot be moved, so a helper inside the install directory would
    // hold off its own update; inside the staged directory it would keep that from being removed.
    // The copy goes under the user's temporary directory, unless that lies inside a directory of
    // the update too (TEMP set into the install directory): it would be installed into the new
    // version or hold the old one's removal open. Then beside the status file, which the plan's
    // checks keep outside all three.
    std::vector<std::string> parents;
    std::wstring temporary(MAX_PATH + 1, L'\0');
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
    if (length != 0 && length <= temporary.size()) {
        temporary.resize(length);
        parents.push_back(platform::narrow(temporary));
    }
    parents.push_back(parentPath(plan.statusPath));
    static std::atomic<unsigned> counter{0};
    for (const std::string& candidate : parents) {
        const std::optional<std::string> parent = pathOutsideThePlan(record, candidate, files);
        if (!parent)
            continue;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string directory = joinPath(
                *parent, "updater-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64()) + "-" + std::to_string(counter++));
            if (updater::Status made = files.createDirectories(parentPath(directory)); !made)
                return std::unexpected(fromCore(made.error()));
            if (!::CreateDirectoryW(platform::extendedPath(directory).c_str(), nullptr)) {
                const DWORD error = ::GetLastError();
                if (error == ERROR_ALREADY_EXISTS)
                    continue;
                return std::unexpected(Error::win32(error));
            }
            // Checked again as the directory it now is: its own name could be a directory of the
            // plan's (an install directory named like one).
            if (!pathOutsideThePlan(record, directory, files)) {
                (void)files.removePath(directory);
                break;
            }
            const std::string copy = joinPath(directory, lastElement(*helper));
            if (!::CopyFileW(platform::extendedPath(*helper).c_str(),
                             platform::extendedPath(copy).c_str(), TRUE)) {
                const DWORD error = ::GetLastError();
                // A partial copy and its fresh directory are nobody's: they go.
                (void)files.removeTree(directory);
                return std::unexpected(Error::win32(error));
            }
            return HelperLocation{copy, true};
        }
    }
    return std::unexpected(Error::message("no place for the helper's copy"));
}

updater::Status probeWritable(std::string_view directory) {
    const std::string probe =
        joinPath(directory, ".updater-probe-" + std::to_string(::GetCurrentProcessId()));
    // DELETE access and FILE_FLAG_DELETE_ON_CLOSE: creating it proves the right to delete it,
    // and it is gone on close, even if this process dies in between.
    const platform::FileHandle file(::CreateFileW(
        platform::extendedPath(probe).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.valid())
        return updater::failWin32(::GetLastError());
    return {};
}

} // namespace detail
} // namespace updater::client
