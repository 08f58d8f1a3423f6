#pragma once
// The client library's C++ API: a header-only layer over the C API (updater_client.h) that adds
// types, not behaviour. C++20 or later; no Windows header comes in. Errors are values: every
// fallible call returns a Result, and nothing here throws except Result::value() on an error,
// which the caller asks for (use operator*, valueOr or error() to stay without exceptions).
// Every call that waits or touches the disk blocks: make them off the UI thread. The value types
// (Plan, StartOptions, WaitResult, LastUpdate, ...) are those of updater_client/types.hpp.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "updater_client/types.hpp"
#include "updater_client/updater_client.h"

namespace updater::client {

// The value types' numbers are the C API's.
static_assert(static_cast<std::int32_t>(Elevation::whenNeeded) == UPDATER_ELEVATION_WHEN_NEEDED &&
              static_cast<std::int32_t>(Elevation::never) == UPDATER_ELEVATION_NEVER &&
              static_cast<std::int32_t>(Elevation::always) == UPDATER_ELEVATION_ALWAYS);
static_assert(static_cast<std::int32_t>(Readiness::ready) == UPDATER_READY &&
              static_cast<std::int32_t>(Readiness::failed) == UPDATER_FAILED &&
              static_cast<std::int32_t>(Readiness::exited) == UPDATER_EXITED &&
              static_cast<std::int32_t>(Readiness::timedOut) == UPDATER_TIMED_OUT);
static_assert(static_cast<std::int32_t>(Outcome::none) == UPDATER_OUTCOME_NONE &&
              static_cast<std::int32_t>(Outcome::succeeded) == UPDATER_OUTCOME_SUCCEEDED &&
              static_cast<std::int32_t>(Outcome::failed) == UPDATER_OUTCOME_FAILED &&
              static_cast<std::int32_t>(Outcome::underWay) == UPDATER_OUTCOME_UNDER_WAY &&
              static_cast<std::int32_t>(Outcome::interrupted) == UPDATER_OUTCOME_INTERRUPTED &&
              static_cast<std::int32_t>(Outcome::needsAttention) ==
                  UPDATER_OUTCOME_NEEDS_ATTENTION &&
              static_cast<std::int32_t>(Outcome::untrusted) == UPDATER_OUTCOME_UNTRUSTED);
static_assert(static_cast<std::int32_t>(RunEnd::ended) == UPDATER_RUN_ENDED &&
              static_cast<std::int32_t>(RunEnd::interrupted) == UPDATER_RUN_INTERRUPTED &&
              static_cast<std::int32_t>(RunEnd::timedOut) == UPDATER_RUN_TIMED_OUT &&
              static_cast<std::int32_t>(RunEnd::cancelled) == UPDATER_RUN_CANCELLED);
static_assert(
    static_cast<std::int32_t>(StartupOutcome::nothingNew) == UPDATER_STARTUP_NOTHING_NEW &&
    static_cast<std::int32_t>(StartupOutcome::updated) == UPDATER_STARTUP_UPDATED &&
    static_cast<std::int32_t>(StartupOutcome::rolledBack) == UPDATER_STARTUP_ROLLED_BACK &&
    static_cast<std::int32_t>(StartupOutcome::recovered) == UPDATER_STARTUP_RECOVERED &&
    static_cast<std::int32_t>(StartupOutcome::needsAttention) == UPDATER_STARTUP_NEEDS_ATTENTION &&
    static_cast<std::int32_t>(StartupOutcome::recovering) == UPDATER_STARTUP_RECOVERING &&
    static_cast<std::int32_t>(StartupOutcome::underWay) == UPDATER_STARTUP_UNDER_WAY);
static_assert(static_cast<std::int32_t>(StagedProblemKind::link) == UPDATER_STAGED_LINK &&
              static_cast<std::int32_t>(StagedProblemKind::special) == UPDATER_STAGED_SPECIAL &&
              static_cast<std::int32_t>(StagedProblemKind::unsafeName) ==
                  UPDATER_STAGED_UNSAFE_NAME &&
              static_cast<std::int32_t>(StagedProblemKind::unreadable) ==
                  UPDATER_STAGED_UNREADABLE &&
              static_cast<std::int32_t>(StagedProblemKind::noSpace) == UPDATER_STAGED_NO_SPACE &&
              static_cast<std::int32_t>(StagedProblemKind::notSigned) == UPDATER_STAGED_NOT_SIGNED);

// The wrapper's own functions and error types: apart from the library's internal ones of the same
// names, whatever an application links (the static library holds both).
inline namespace api {

// What a failed call came to; each library refusal has its own code.
enum class Errc : std::int32_t {
    invalidArgument = UPDATER_E_INVALID_ARGUMENT,
    system = UPDATER_E_SYSTEM, // Error::systemCode() holds the Win32 code as it came
    planRefused = UPDATER_E_PLAN_REFUSED,
    updateUnderWay = UPDATER_E_UPDATE_UNDER_WAY,
    unsafeLog = UPDATER_E_UNSAFE_LOG,
    noPlaceForHelperCopy = UPDATER_E_NO_PLACE_FOR_HELPER_COPY,
    startedWithoutHandle = UPDATER_E_STARTED_WITHOUT_HANDLE,
    helperStillRunning = UPDATER_E_HELPER_STILL_RUNNING,
    refused = UPDATER_E_REFUSED,
    outOfMemory = UPDATER_E_OUT_OF_MEMORY,
    internal = UPDATER_E_INTERNAL,
    relocationFailed = UPDATER_E_RELOCATION_FAILED,
    relocationNotFollowed = UPDATER_E_RELOCATION_NOT_FOLLOWED,
    planUnknown = UPDATER_E_PLAN_UNKNOWN,        // inspectLastUpdate(statusPath): no outcome record
    lockBlocked = UPDATER_E_LOCK_BLOCKED,        // a lock held or blocked by something not a helper
    helperNotReady = UPDATER_E_HELPER_NOT_READY, // applyUpdate: the helper gave up before the swap
};

class Error {
  public:
    Error(Errc code, std::uint32_t systemCode, std::string message, std::string step = {},
          std::string path = {}, std::string option = {})
        : code_(code), systemCode_(systemCode), message_(std::move(message)),
          step_(std::move(step)), path_(std::move(path)), option_(std::move(option)) {}
    // The details of this thread's last failed call of the C API.
    static Error last() {
        const updater_error* last = updater_last_error();
        return Error(static_cast<Errc>(last->code), last->system_code, last->message, last->step,
                     last->path, last->option);
    }

    Errc code() const { return code_; }
    // Errc::system: the Win32 error code (5 access denied, 1223 elevation declined, ...); else 0.
    std::uint32_t systemCode() const { return systemCode_; }
    // The fixed message, or the system's text for systemCode().
    const std::string& message() const { return message_; }
    // What the library was doing ("starting the helper") and the path it concerned; for a refused
    // plan, the path that failed the rule (empty for the version and the executable name).
    const std::string& step() const { return step_; }
    const std::string& path() const { return path_; }
    // A refused plan: the helper's option whose value failed the rule ("--staged-directory").
    const std::string& option() const { return option_; }

    friend bool operator==(const Error& error, Errc code) { return error.code_ == code; }

  private:
    Errc code_;
    std::uint32_t systemCode_;
    std::string message_, step_, path_, option_;
};

// What value() throws when the result holds an error.
class BadResultAccess : public std::exception {
  public:
    explicit BadResultAccess(Error error) : error_(std::move(error)) {}
    const char* what() const noexcept override { return "updater::client::Result holds an error"; }
    const Error& error() const { return error_; }

  private:
    Error error_;
};

// A value or an Error. operator* and operator-> require a value (check first); value() throws
// BadResultAccess on an error, the one place this API throws, and only when called.
template <typename T> class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool hasValue() const { return state_.index() == 0; }
    explicit operator bool() const { return hasValue(); }
    T& operator*() { return std::get<0>(state_); }
    const T& operator*() const { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    const Error& error() const { return std::get<1>(state_); }
    T& value() {
        if (!hasValue())
            throw BadResultAccess(error());
        return **this;
    }
    T valueOr(T fallback) const { return hasValue() ? **this : std::move(fallback); }

  private:
    std::variant<T, Error> state_;
};

template <> class Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    bool hasValue() const { return !error_; }
    explicit operator bool() const { return hasValue(); }
    const Error& error() const { return *error_; }
    void value() const {
        if (error_)
            throw BadResultAccess(*error_);
    }

  private:
    std::optional<Error> error_;
};
using Status = Result<void>;

namespace detail {

// A limit as the C API takes it: milliseconds, below INFINITE.
inline std::uint32_t milliseconds(std::chrono::milliseconds limit) {
    return static_cast<std::uint32_t>(
        std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 0xFFFFFFFEu));
}

// The C view of a plan, of this header's version; it points into `plan`, which must outlive it.
inline updater_plan cPlan(const Plan& plan) {
    updater_plan c = UPDATER_PLAN_INIT;
    c.install_directory = plan.installDirectory.c_str();
    c.staged_directory = plan.stagedDirectory.c_str();
    c.new_version = plan.version.c_str();
    c.executable_name = plan.executableName.c_str();
    c.status_path = plan.statusPath.c_str();
    c.silent = plan.silent ? 1 : 0;
    return c;
}

inline updater_start_options cOptions(const StartOptions& options) {
    updater_start_options c = UPDATER_START_OPTIONS_INIT;
    c.helper_path = options.helperPath.c_str();
    c.process_id = options.processId;
    c.elevation = static_cast<std::int32_t>(options.elevation);
    c.no_log = options.writeLog ? 0 : 1;
    c.log_path = options.logPath.c_str();
    const WindowTexts& t = options.windowTexts;
    c.window_texts = updater_window_texts{t.title.c_str(),        t.monogram.c_str(),
                                          t.productName.c_str(),  t.subtitle.c_str(),
                                          t.heading.c_str(),      t.closingText.c_str(),
                                          t.updatingText.c_str(), t.startingText.c_str(),
                                          t.rollbackText.c_str(), t.sessionEndText.c_str()};
    c.relaunch_after_rollback = options.relaunchArgument ? 1 : 0;
    c.relaunch_argument = options.relaunchArgument ? options.relaunchArgument->c_str() : nullptr;
    return c;
}

inline std::optional<std::uint32_t> code(int32_t (*read)(const updater_last_update*, uint32_t*),
                                         const updater_last_update* last) {
    std::uint32_t value = 0;
    if (read(last, &value) == 0)
        return std::nullopt;
    return value;
}

inline std::optional<OutcomeDetails> details(const updater_last_update* last) {
    if (updater_last_update_has_details(last) == 0)
        return std::nullopt;
    OutcomeDetails d;
    d.run = updater_last_update_run(last);
    d.state = updater_last_update_run_state(last);
    d.helperExitCode = code(updater_last_update_helper_exit_code, last);
    d.status = updater_last_update_run_status(last);
    d.reason = updater_last_update_run_reason(last);
    d.failedStep = updater_last_update_failed_step(last);
    d.systemError = code(updater_last_update_system_error, last);
    d.message = updater_last_update_message(last);
    d.newVersionExitCode = code(updater_last_update_new_version_exit_code, last);
    d.recoveryRan = updater_last_update_recovery_ran(last) != 0;
    d.recoveryExitCode = code(updater_last_update_recovery_exit_code, last);
    d.relaunched = updater_last_update_relaunched(last) != 0;
    updater_plan plan = UPDATER_PLAN_INIT;
    if (updater_last_update_plan(last, &plan) != 0)
        d.plan = Plan{plan.install_directory, plan.staged_directory, plan.new_version,
                      plan.executable_name,   plan.status_path,      plan.silent != 0};
    return d;
}

// Takes the handle over: its facts copied, the handle freed.
inline LastUpdate adopt(updater_last_update* found) {
    LastUpdate last{static_cast<Outcome>(updater_last_update_outcome(found)),
                    updater_last_update_version(found),
                    updater_last_update_reason(found),
                    updater_last_update_backup_present(found) != 0,
                    updater_last_update_log_path(found),
                    details(found)};
    updater_last_update_free(found);
    return last;
}

// A text the library allocated, taken over and freed.
inline std::string adopt(char* text) {
    std::string copy = text ? std::string(text) : std::string();
    updater_free(text);
    return copy;
}

// The text a call handed out through `out`, or its error.
inline Result<std::string> text(updater_status status, char*& out) {
    if (status != UPDATER_OK)
        return Error::last();
    return adopt(out);
}

} // namespace detail

// The library's version: the same as updater.exe's.
inline std::string_view version() {
    return updater_version();
}

// The system's message for a Win32 error code ("Access is denied."); empty when it has none.
inline std::string systemMessage(std::uint32_t code) {
    std::string message(256, '\0');
    std::size_t length = updater_system_message(code, message.data(), message.size() + 1);
    if (length > message.size()) {
        message.resize(length);
        length = updater_system_message(code, message.data(), message.size() + 1);
    }
    message.resize(std::min(length, message.size()));
    return message;
}

// The one backup path the helper accepts: the install directory followed by ".update-backup-"
// and the version.
inline Result<std::string> backupDirectory(const Plan& plan) {
    const updater_plan c = detail::cPlan(plan);
    char* out = nullptr;
    return detail::text(updater_backup_directory(&c, &out), out);
}
// update-log.txt beside the status file.
inline Result<std::string> defaultLogPath(const Plan& plan) {
    const updater_plan c = detail::cPlan(plan);
    char* out = nullptr;
    return detail::text(updater_default_log_path(&c, &out), out);
}
// The whole command line that starts the helper for an update of `processId` or for a recovery,
// with --log-file `logPath` unless empty: for starting the helper by hand.
inline Result<std::string> updateCommandLine(std::string_view helperPath, const Plan& plan,
                                             std::uint32_t processId, std::string logPath = {}) {
    const updater_plan c = detail::cPlan(plan);
    char* out = nullptr;
    return detail::text(updater_update_command_line(std::string(helperPath).c_str(), &c, processId,
                                                    logPath.c_str(), &out),
                        out);
}
inline Result<std::string> recoveryCommandLine(std::string_view helperPath, const Plan& plan,
                                               std::string logPath = {}) {
    const updater_plan c = detail::cPlan(plan);
    char* out = nullptr;
    return detail::text(
        updater_recovery_command_line(std::string(helperPath).c_str(), &c, logPath.c_str(), &out),
        out);
}

// The helper's own plan checks: Errc::planRefused with its refusal in message(), or
// Errc::system for a path that could not be resolved.
inline Status checkPlan(const Plan& plan) {
    const updater_plan c = detail::cPlan(plan);
    if (updater_check_plan(&c) != UPDATER_OK)
        return Error::last();
    return {};
}

// What a plan that passes the checks may still get wrong for a start with `elevation`.
inline Result<PlanWarnings> planWarnings(const Plan& plan, Elevation elevation) {
    const updater_plan c = detail::cPlan(plan);
    std::uint32_t bits = 0;
    if (updater_plan_warnings(&c, static_cast<std::int32_t>(elevation), &bits) != UPDATER_OK)
        return Error::last();
    PlanWarnings warnings;
    warnings.statusFolderUserWritable = (bits & UPDATER_WARNING_STATUS_FOLDER_USER_WRITABLE) != 0;
    return warnings;
}

class Helper;
Result<Helper> startUpdate(const Plan& plan, const StartOptions& options);
Result<Helper> startRecovery(const Plan& plan, const StartOptions& options);

// A started helper, made only by startUpdate and startRecovery. Dropping it closes the library's
// handle; the helper runs on. A moved-from Helper is empty (false): its waits fail with
// Errc::invalidArgument and its facts read 0 or "".
class Helper {
  public:
    Helper(Helper&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Helper& operator=(Helper&& other) noexcept {
        if (this != &other) {
            updater_helper_close(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { updater_helper_close(handle_); }

    bool valid() const { return handle_ != nullptr; }
    explicit operator bool() const { return valid(); }

    std::uint32_t processId() const { return updater_helper_process_id(handle_); }
    // The diagnostic log the helper writes; empty when none.
    std::string logPath() const { return updater_helper_log_path(handle_); }
    // Where it runs from: the one given, or its copy outside the update's directories.
    std::string executablePath() const { return updater_helper_executable_path(handle_); }
    bool copied() const { return updater_helper_copied(handle_) != 0; }
    bool elevated() const { return updater_helper_elevated(handle_) != 0; }

    // Polls until the ready marker while the helper runs, a failed marker or its end, at most
    // `limit`. Exit the application once it says ready.
    Result<WaitResult> waitForReady(std::chrono::milliseconds limit) {
        updater_wait_result result{};
        if (updater_helper_wait_for_ready(handle_, milliseconds(limit), &result) != UPDATER_OK)
            return Error::last();
        WaitResult waited{static_cast<Readiness>(result.readiness), result.reason, std::nullopt};
        if (result.has_exit_code)
            waited.exitCode = result.exit_code;
        return waited;
    }
    // Waits at most `limit` for the helper's end: its exit code, or Errc::helperStillRunning.
    Result<std::uint32_t> waitForExit(std::chrono::milliseconds limit) {
        std::uint32_t code = 0;
        if (updater_helper_wait_for_exit(handle_, milliseconds(limit), &code) != UPDATER_OK)
            return Error::last();
        return code;
    }

  private:
    friend Result<Helper> startUpdate(const Plan&, const StartOptions&);
    friend Result<Helper> startRecovery(const Plan&, const StartOptions&);
    explicit Helper(updater_helper* handle) : handle_(handle) {}
    static std::uint32_t milliseconds(std::chrono::milliseconds limit) {
        return detail::milliseconds(limit);
    }

    updater_helper* handle_ = nullptr;
};

// Checks the plan and the log's path, refuses while another update runs (Errc::updateUnderWay),
// decides on elevation, copies the helper out of the update's directories when needed, sets the
// last update's record aside and starts the helper. Call waitForReady next.
inline Result<Helper> startUpdate(const Plan& plan, const StartOptions& options) {
    const updater_plan c = detail::cPlan(plan);
    const updater_start_options o = detail::cOptions(options);
    updater_helper* handle = nullptr;
    if (updater_start_update(&c, &o, &handle) != UPDATER_OK)
        return Error::last();
    return Helper(handle);
}
// Starts the helper with --recover for an interrupted update. Its exit code (waitForExit): 0
// nothing needed restoring, 1 the old version was put back, 3 nothing restored or touched.
inline Result<Helper> startRecovery(const Plan& plan, const StartOptions& options) {
    const updater_plan c = detail::cPlan(plan);
    const updater_start_options o = detail::cOptions(options);
    updater_helper* handle = nullptr;
    if (updater_start_recovery(&c, &o, &handle) != UPDATER_OK)
        return Error::last();
    return Helper(handle);
}

// What became of the last update, read on the next start; `runningVersion` is this
// application's version.
inline Result<LastUpdate> inspectLastUpdate(const Plan& plan, std::string_view runningVersion) {
    const updater_plan c = detail::cPlan(plan);
    updater_last_update* found = nullptr;
    if (updater_inspect_last_update(&c, std::string(runningVersion).c_str(), &found) != UPDATER_OK)
        return Error::last();
    return detail::adopt(found);
}

// The same from the status file's path alone, with the plan the outcome record keeps. No record:
// Outcome::none when no status file is there either, else Errc::planUnknown.
inline Result<LastUpdate> inspectLastUpdate(std::string_view statusPath,
                                            std::string_view runningVersion) {
    updater_last_update* found = nullptr;
    if (updater_inspect_last_update_at(std::string(statusPath).c_str(),
                                       std::string(runningVersion).c_str(), &found) != UPDATER_OK)
        return Error::last();
    return detail::adopt(found);
}

// For the new version: waits until the helper's run has ended or was interrupted, at most
// `limit`, or until `stop` is requested (looked at every 50 ms). Blocks: off the UI thread.
inline Result<OutcomeWait> waitForOutcome(std::string_view statusPath,
                                          std::chrono::milliseconds limit,
                                          std::stop_token stop = {}) {
    updater_outcome_wait result{};
    const auto stopRequested = [](void* context) -> int {
        return static_cast<const std::stop_token*>(context)->stop_requested() ? 1 : 0;
    };
    if (updater_wait_for_outcome(std::string(statusPath).c_str(), detail::milliseconds(limit),
                                 stopRequested, &stop, &result) != UPDATER_OK)
        return Error::last();
    OutcomeWait waited{static_cast<RunEnd>(result.end), std::nullopt};
    if (result.details != nullptr) {
        waited.details = detail::details(result.details);
        updater_last_update_free(result.details);
    }
    return waited;
}

// Before staging: Errc::updateUnderWay while a helper holds the installation; else the staged
// directory's path in normal form.
inline Result<std::string> beginStaging(const Plan& plan) {
    const updater_plan c = detail::cPlan(plan);
    char* out = nullptr;
    return detail::text(updater_begin_staging(&c, &out), out);
}

// Every problem the helper's copy would meet in the staged tree (none: it would copy it all).
inline Result<std::vector<StagedProblem>> checkStagedTree(const Plan& plan) {
    const updater_plan c = detail::cPlan(plan);
    updater_staged_problems* found = nullptr;
    if (updater_check_staged_tree(&c, &found) != UPDATER_OK)
        return Error::last();
    std::vector<StagedProblem> problems;
    for (std::size_t i = 0; i < updater_staged_problems_count(found); ++i)
        problems.push_back(
            StagedProblem{updater_staged_problem_path(found, i),
                          static_cast<StagedProblemKind>(updater_staged_problem_kind(found, i)),
                          updater_staged_problem_system_code(found, i),
                          updater_staged_problem_message(found, i)});
    updater_staged_problems_free(found);
    return problems;
}

// Removes what earlier runs left (the staged directory after its success, the backup's removal
// leftover, unused helper copies): how many places went. Errc::updateUnderWay while a helper
// holds the installation.
inline Result<std::size_t> cleanUp(const Plan& plan) {
    const updater_plan c = detail::cPlan(plan);
    std::size_t removed = 0;
    if (updater_clean_up(&c, &removed) != UPDATER_OK)
        return Error::last();
    return removed;
}

// The diagnostic log's whole text, read while the helper may still append to it. No log:
// Errc::system with system code 2, or 3 when its directory is missing too.
inline Result<std::string> readLog(std::string_view path) {
    char* text = nullptr;
    std::size_t length = 0;
    if (updater_read_log(std::string(path).c_str(), &text, &length) != UPDATER_OK)
        return Error::last();
    std::string copy(text, length);
    updater_free(text);
    return copy;
}

// On every start, before anything else (off the UI thread): waits at most `limit` while a helper
// still works on this process's installation and this process may run beside it, inspects the
// last update from the status path alone, starts the recovery when a helper died part way
// (`recovery`: empty helperPath, the updater.exe beside this executable), removes what earlier
// runs left, and says what it found, each outcome to one start only. Exit when `exitNow` says so.
inline Result<Startup> handleStartup(std::string_view statusPath, std::string_view runningVersion,
                                     const StartOptions& recovery = {},
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const updater_start_options o = detail::cOptions(recovery);
    updater_startup found{};
    if (updater_handle_startup(std::string(statusPath).c_str(), std::string(runningVersion).c_str(),
                               &o, detail::milliseconds(limit), &found) != UPDATER_OK)
        return Error::last();
    Startup startup{static_cast<StartupOutcome>(found.outcome), found.exit_now != 0, {}};
    if (found.last != nullptr)
        startup.last = detail::adopt(found.last);
    return startup;
}

// Once the new version is staged: checks the staged tree, starts the helper, waits for its ready
// marker and for the new version to stand complete beside the installation. Success: exit now.
// An error: keep running. Empty installDirectory and executableName are this process's; an empty
// helperPath is the updater.exe beside this executable.
inline Status applyUpdate(const Plan& plan, const StartOptions& options = {},
                          std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const updater_plan c = detail::cPlan(plan);
    const updater_start_options o = detail::cOptions(options);
    if (updater_apply_update(&c, &o, detail::milliseconds(limit)) != UPDATER_OK)
        return Error::last();
    return {};
}

// In the new version, once it has started well: ends the helper's 5-second watch early. False
// when no run of this installation's helper waits for it.
inline Result<bool> confirmStarted(std::string_view statusPath) {
    std::int32_t confirmed = 0;
    if (updater_confirm_started(std::string(statusPath).c_str(), &confirmed) != UPDATER_OK)
        return Error::last();
    return confirmed != 0;
}

} // namespace api
} // namespace updater::client
