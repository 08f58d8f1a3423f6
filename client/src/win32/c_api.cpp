// The C API (updater_client/updater_client.h) over the library's C++ core: texts in and out,
// errors turned into status codes with their details kept per thread, and nothing thrown across.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "step.h"
#include "updater_client/updater_client.h"

#ifndef UPDATER_CLIENT_VERSION
#error "the build gives UPDATER_CLIENT_VERSION (cmake/updater_version.cmake)"
#endif

struct updater_helper {
    updater::client::Helper helper;
    std::string reason; // the last wait's reason, which updater_wait_result points into
};

struct updater_last_update {
    updater::client::LastUpdate last;
};

struct updater_staged_problems {
    struct Item {
        std::string path;
        int32_t kind;
        uint32_t systemCode;
        std::string message;
    };
    std::vector<Item> items;
};

namespace {

using updater::Error;
namespace client = updater::client;

// This thread's last error: the record the caller sees and the texts it points into.
struct LastError {
    updater_error record{UPDATER_OK, 0, "", "", ""};
    std::string message;
    std::string step;
    std::string path;
};

LastError& lastError() {
    thread_local LastError last;
    return last;
}

std::string systemMessage(std::uint32_t code) {
    // FROM_SYSTEM alone: no inserts, since no arguments could be given for them.
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr)
        return std::string();
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
        view.remove_suffix(1);
    std::string narrow = updater::platform::narrow(view);
    ::LocalFree(text);
    return narrow;
}

updater_status codeOf(const Error& error, std::string_view step) {
    if (error.isWin32())
        return UPDATER_E_SYSTEM;
    if (error == client::updateAlreadyUnderWay)
        return UPDATER_E_UPDATE_UNDER_WAY;
    if (error == client::unsafeLog)
        return UPDATER_E_UNSAFE_LOG;
    if (error == client::noPlaceForHelperCopy)
        return UPDATER_E_NO_PLACE_FOR_HELPER_COPY;
    if (error == client::startedWithoutHandle)
        return UPDATER_E_STARTED_WITHOUT_HANDLE;
    if (error == client::helperStillRunning)
        return UPDATER_E_HELPER_STILL_RUNNING;
    if (error == client::relocationFailed)
        return UPDATER_E_RELOCATION_FAILED;
    if (error == client::relocationNotFollowed)
        return UPDATER_E_RELOCATION_NOT_FOLLOWED;
    if (error == client::lastPlanUnknown)
        return UPDATER_E_PLAN_UNKNOWN;
    return step == client::checkingThePlan ? UPDATER_E_PLAN_REFUSED : UPDATER_E_REFUSED;
}

updater_status fail(updater_status code, std::uint32_t systemCode, std::string message) {
    LastError& last = lastError();
    const client::Step& step = client::currentStep();
    last.message = std::move(message);
    last.step = step.name;
    last.path = step.path;
    last.record = {code, systemCode, last.message.c_str(), last.step.c_str(), last.path.c_str()};
    return code;
}

updater_status fail(const Error& error) {
    const client::Step& step = client::currentStep();
    return fail(codeOf(error, step.name), error.win32Code(),
                error.isWin32() ? systemMessage(error.win32Code()) : std::string(error.text()));
}

updater_status invalidArgument(const char* what) {
    client::beginStep("");
    return fail(UPDATER_E_INVALID_ARGUMENT, 0, what);
}

// Runs one call of the API: a fresh error record and step, and nothing thrown out of it.
template <typename Call> updater_status guarded(Call&& call) noexcept {
    try {
        lastError().record = {UPDATER_OK, 0, "", "", ""};
        client::beginStep("");
        return call();
    } catch (const std::bad_alloc&) {
        return fail(UPDATER_E_OUT_OF_MEMORY, 0, "out of memory");
    } catch (...) {
        return fail(UPDATER_E_INTERNAL, 0, "internal error");
    }
}

std::string textOf(const char* text) {
    return text ? std::string(text) : std::string();
}

client::Plan planOf(const updater_plan& plan) {
    return client::Plan{textOf(plan.install_directory), textOf(plan.staged_directory),
                        textOf(plan.version),           textOf(plan.executable_name),
                        textOf(plan.status_path),       plan.silent != 0};
}

client::StartOptions startOptionsOf(const updater_start_options& options) {
    client::StartOptions start;
    start.helperPath = textOf(options.helper_path);
    start.processId = options.process_id;
    start.elevation = options.elevation == UPDATER_ELEVATION_NEVER ? client::Elevation::never
                      : options.elevation == UPDATER_ELEVATION_ALWAYS
                          ? client::Elevation::always
                          : client::Elevation::whenNeeded;
    start.writeLog = options.no_log == 0;
    start.logPath = textOf(options.log_path);
    const updater_window_texts& texts = options.window_texts;
    start.windowTexts =
        client::WindowTexts{textOf(texts.title),         textOf(texts.monogram),
                            textOf(texts.product_name),  textOf(texts.subtitle),
                            textOf(texts.heading),       textOf(texts.closing_text),
                            textOf(texts.updating_text), textOf(texts.starting_text),
                            textOf(texts.rollback_text), std::string()};
    if (options.relaunch_after_rollback != 0)
        start.relaunchArgument = textOf(options.relaunch_argument);
    return start;
}

// The outcome a wait's details stand for, in the numbering of the last update's.
client::LastUpdate lastUpdateOf(const client::OutcomeWait& waited) {
    client::LastUpdate last;
    const client::OutcomeDetails& details = *waited.details;
    last.outcome =
        waited.end == client::RunEnd::ended
            ? (details.status == "succeeded" ? client::Outcome::succeeded : client::Outcome::failed)
        : waited.end == client::RunEnd::interrupted ? client::Outcome::interrupted
                                                    : client::Outcome::underWay;
    last.version = details.plan.version;
    last.reason = details.reason;
    last.details = details;
    return last;
}

const client::OutcomeDetails* detailsOf(const updater_last_update* last) {
    return last && last->last.details ? &*last->last.details : nullptr;
}

int32_t handOutCode(const std::optional<std::uint32_t>& value, uint32_t* code) {
    if (!value)
        return 0;
    if (code != nullptr)
        *code = *value;
    return 1;
}

const updater_staged_problems::Item* problemAt(const updater_staged_problems* problems,
                                               size_t index) {
    return problems && index < problems->items.size() ? &problems->items[index] : nullptr;
}

// A copy of `text` the caller frees with updater_free.
char* allocatedCopy(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

updater_status handOut(std::string_view text, char** out) {
    *out = allocatedCopy(text);
    return UPDATER_OK;
}

using StartFunction = updater::Result<client::Helper> (*)(const client::Plan&,
                                                          const client::StartOptions&);

updater_status start(StartFunction startFunction, const updater_plan* plan,
                     const updater_start_options* options, updater_helper** helper) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || options == nullptr || helper == nullptr)
            return invalidArgument("a plan, start options and a place for the helper are needed");
        *helper = nullptr;
        updater::Result<client::Helper> started =
            startFunction(planOf(*plan), startOptionsOf(*options));
        if (!started)
            return fail(started.error());
        *helper = new updater_helper{std::move(*started), {}};
        return UPDATER_OK;
    });
}

} // namespace

extern "C" {

const updater_error* updater_last_error(void) {
    return &lastError().record;
}

size_t updater_system_message(uint32_t system_code, char* buffer, size_t capacity) {
    try {
        const std::string message = systemMessage(system_code);
        if (capacity > 0) {
            const std::size_t copied = std::min(message.size(), capacity - 1);
            std::memcpy(buffer, message.data(), copied);
            buffer[copied] = '\0';
        }
        return message.size();
    } catch (...) {
        if (capacity > 0)
            buffer[0] = '\0';
        return 0;
    }
}

const char* updater_version(void) {
    return UPDATER_CLIENT_VERSION;
}

void updater_free(void* text) {
    std::free(text);
}

updater_status updater_backup_directory(const updater_plan* plan, char** out) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || out == nullptr)
            return invalidArgument("a plan and a place for the text are needed");
        return handOut(client::backupDirectory(planOf(*plan)), out);
    });
}

updater_status updater_default_log_path(const updater_plan* plan, char** out) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || out == nullptr)
            return invalidArgument("a plan and a place for the text are needed");
        return handOut(client::defaultLogPath(planOf(*plan)), out);
    });
}

updater_status updater_update_command_line(const char* helper_path, const updater_plan* plan,
                                           uint32_t process_id, const char* log_path, char** out) {
    return guarded([&]() -> updater_status {
        if (helper_path == nullptr || plan == nullptr || out == nullptr)
            return invalidArgument("the helper's path, a plan and a place for the text are needed");
        return handOut(
            client::commandLine(
                helper_path, client::updateArguments(planOf(*plan), process_id, textOf(log_path))),
            out);
    });
}

updater_status updater_recovery_command_line(const char* helper_path, const updater_plan* plan,
                                             const char* log_path, char** out) {
    return guarded([&]() -> updater_status {
        if (helper_path == nullptr || plan == nullptr || out == nullptr)
            return invalidArgument("the helper's path, a plan and a place for the text are needed");
        return handOut(client::commandLine(
                           helper_path, client::recoveryArguments(planOf(*plan), textOf(log_path))),
                       out);
    });
}

updater_status updater_check_plan(const updater_plan* plan) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr)
            return invalidArgument("a plan is needed");
        if (const updater::Status valid = client::checkPlan(planOf(*plan)); !valid)
            return fail(valid.error());
        return UPDATER_OK;
    });
}

updater_status updater_start_update(const updater_plan* plan, const updater_start_options* options,
                                    updater_helper** helper) {
    return start(client::startUpdate, plan, options, helper);
}

updater_status updater_start_recovery(const updater_plan* plan,
                                      const updater_start_options* options,
                                      updater_helper** helper) {
    return start(client::startRecovery, plan, options, helper);
}

void updater_helper_close(updater_helper* helper) {
    delete helper;
}

uint32_t updater_helper_process_id(const updater_helper* helper) {
    return helper ? helper->helper.processId() : 0;
}

const char* updater_helper_executable_path(const updater_helper* helper) {
    return helper ? helper->helper.executablePath().c_str() : "";
}

const char* updater_helper_log_path(const updater_helper* helper) {
    return helper ? helper->helper.logPath().c_str() : "";
}

int32_t updater_helper_copied(const updater_helper* helper) {
    return helper && helper->helper.copied() ? 1 : 0;
}

int32_t updater_helper_elevated(const updater_helper* helper) {
    return helper && helper->helper.elevated() ? 1 : 0;
}

updater_status updater_helper_wait_for_ready(updater_helper* helper, uint32_t limit_ms,
                                             updater_wait_result* result) {
    return guarded([&]() -> updater_status {
        if (helper == nullptr || result == nullptr)
            return invalidArgument("a helper and a place for the result are needed");
        updater::Result<client::WaitResult> waited =
            helper->helper.waitForReady(std::chrono::milliseconds(limit_ms));
        if (!waited)
            return fail(waited.error());
        helper->reason = std::move(waited->reason);
        result->readiness = static_cast<int32_t>(waited->readiness);
        result->has_exit_code = waited->exitCode ? 1 : 0;
        result->exit_code = waited->exitCode.value_or(0);
        result->reason = helper->reason.c_str();
        return UPDATER_OK;
    });
}

updater_status updater_helper_wait_for_exit(updater_helper* helper, uint32_t limit_ms,
                                            uint32_t* exit_code) {
    return guarded([&]() -> updater_status {
        if (helper == nullptr || exit_code == nullptr)
            return invalidArgument("a helper and a place for the exit code are needed");
        updater::Result<std::uint32_t> code =
            helper->helper.waitForExit(std::chrono::milliseconds(limit_ms));
        if (!code)
            return fail(code.error());
        *exit_code = *code;
        return UPDATER_OK;
    });
}

updater_status updater_inspect_last_update(const updater_plan* plan, const char* running_version,
                                           updater_last_update** last) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || running_version == nullptr || last == nullptr)
            return invalidArgument("a plan, the running version and a place for the result are "
                                   "needed");
        *last = nullptr;
        updater::Result<client::LastUpdate> found =
            client::inspectLastUpdate(planOf(*plan), running_version);
        if (!found)
            return fail(found.error());
        *last = new updater_last_update{std::move(*found)};
        return UPDATER_OK;
    });
}

int32_t updater_last_update_outcome(const updater_last_update* last) {
    return last ? static_cast<int32_t>(last->last.outcome) : UPDATER_OUTCOME_NONE;
}

const char* updater_last_update_version(const updater_last_update* last) {
    return last ? last->last.version.c_str() : "";
}

const char* updater_last_update_reason(const updater_last_update* last) {
    return last ? last->last.reason.c_str() : "";
}

int32_t updater_last_update_backup_present(const updater_last_update* last) {
    return last && last->last.backupPresent ? 1 : 0;
}

const char* updater_last_update_log_path(const updater_last_update* last) {
    return last ? last->last.logPath.c_str() : "";
}

updater_status updater_inspect_last_update_at(const char* status_path, const char* running_version,
                                              updater_last_update** last) {
    return guarded([&]() -> updater_status {
        if (status_path == nullptr || running_version == nullptr || last == nullptr)
            return invalidArgument("the status path, the running version and a place for the "
                                   "result are needed");
        *last = nullptr;
        updater::Result<client::LastUpdate> found =
            client::inspectLastUpdate(std::string_view(status_path), running_version);
        if (!found)
            return fail(found.error());
        *last = new updater_last_update{std::move(*found)};
        return UPDATER_OK;
    });
}

int32_t updater_last_update_has_details(const updater_last_update* last) {
    return detailsOf(last) ? 1 : 0;
}

const char* updater_last_update_run(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? details->run.c_str() : "";
}

const char* updater_last_update_run_state(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? details->state.c_str() : "";
}

const char* updater_last_update_run_status(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? details->status.c_str() : "";
}

int32_t updater_last_update_helper_exit_code(const updater_last_update* last, uint32_t* code) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? handOutCode(details->helperExitCode, code) : 0;
}

const char* updater_last_update_failed_step(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? details->failedStep.c_str() : "";
}

int32_t updater_last_update_system_error(const updater_last_update* last, uint32_t* code) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? handOutCode(details->systemError, code) : 0;
}

const char* updater_last_update_message(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? details->message.c_str() : "";
}

int32_t updater_last_update_new_version_exit_code(const updater_last_update* last, uint32_t* code) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? handOutCode(details->newVersionExitCode, code) : 0;
}

int32_t updater_last_update_recovery_ran(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details && details->recoveryRan ? 1 : 0;
}

int32_t updater_last_update_recovery_exit_code(const updater_last_update* last, uint32_t* code) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? handOutCode(details->recoveryExitCode, code) : 0;
}

int32_t updater_last_update_relaunched(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details && details->relaunched ? 1 : 0;
}

int32_t updater_last_update_plan(const updater_last_update* last, updater_plan* plan) {
    const client::OutcomeDetails* details = detailsOf(last);
    if (!details || plan == nullptr)
        return 0;
    const client::Plan& kept = details->plan;
    *plan = updater_plan{kept.installDirectory.c_str(), kept.stagedDirectory.c_str(),
                         kept.version.c_str(),          kept.executableName.c_str(),
                         kept.statusPath.c_str(),       kept.silent ? 1 : 0};
    return 1;
}

void updater_last_update_free(updater_last_update* last) {
    delete last;
}

updater_status updater_wait_for_outcome(const char* status_path, uint32_t limit_ms,
                                        updater_should_stop should_stop, void* context,
                                        updater_outcome_wait* result) {
    return guarded([&]() -> updater_status {
        if (status_path == nullptr || result == nullptr)
            return invalidArgument("the status path and a place for the result are needed");
        result->end = UPDATER_RUN_TIMED_OUT;
        result->details = nullptr;
        const client::StopPredicate stop = [should_stop, context] {
            return should_stop != nullptr && should_stop(context) != 0;
        };
        updater::Result<client::OutcomeWait> waited =
            client::waitForOutcome(status_path, std::chrono::milliseconds(limit_ms), stop);
        if (!waited)
            return fail(waited.error());
        if (waited->details)
            result->details = new updater_last_update{lastUpdateOf(*waited)};
        result->end = static_cast<int32_t>(waited->end);
        return UPDATER_OK;
    });
}

updater_status updater_begin_staging(const updater_plan* plan, char** staged_path) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || staged_path == nullptr)
            return invalidArgument("a plan and a place for the path are needed");
        *staged_path = nullptr;
        updater::Result<std::string> staged = client::beginStaging(planOf(*plan));
        if (!staged)
            return fail(staged.error());
        return handOut(*staged, staged_path);
    });
}

updater_status updater_check_staged_tree(const updater_plan* plan,
                                         updater_staged_problems** problems) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || problems == nullptr)
            return invalidArgument("a plan and a place for the problems are needed");
        *problems = nullptr;
        updater::Result<std::vector<client::StagedProblem>> found =
            client::checkStagedTree(planOf(*plan));
        if (!found)
            return fail(found.error());
        auto list = std::make_unique<updater_staged_problems>();
        for (const client::StagedProblem& problem : *found)
            list->items.push_back(updater_staged_problems::Item{
                problem.path, static_cast<int32_t>(problem.kind), problem.error.win32Code(),
                problem.error.isWin32() ? systemMessage(problem.error.win32Code())
                                        : std::string(problem.error.text())});
        *problems = list.release();
        return UPDATER_OK;
    });
}

size_t updater_staged_problems_count(const updater_staged_problems* problems) {
    return problems ? problems->items.size() : 0;
}

const char* updater_staged_problem_path(const updater_staged_problems* problems, size_t index) {
    const updater_staged_problems::Item* item = problemAt(problems, index);
    return item ? item->path.c_str() : "";
}

int32_t updater_staged_problem_kind(const updater_staged_problems* problems, size_t index) {
    const updater_staged_problems::Item* item = problemAt(problems, index);
    return item ? item->kind : -1;
}

uint32_t updater_staged_problem_system_code(const updater_staged_problems* problems, size_t index) {
    const updater_staged_problems::Item* item = problemAt(problems, index);
    return item ? item->systemCode : 0;
}

const char* updater_staged_problem_message(const updater_staged_problems* problems, size_t index) {
    const updater_staged_problems::Item* item = problemAt(problems, index);
    return item ? item->message.c_str() : "";
}

void updater_staged_problems_free(updater_staged_problems* problems) {
    delete problems;
}

updater_status updater_clean_up(const updater_plan* plan, size_t* removed) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr)
            return invalidArgument("a plan is needed");
        if (removed != nullptr)
            *removed = 0;
        updater::Result<std::vector<std::string>> gone = client::cleanUp(planOf(*plan));
        if (!gone)
            return fail(gone.error());
        if (removed != nullptr)
            *removed = gone->size();
        return UPDATER_OK;
    });
}

updater_status updater_read_log(const char* path, char** text, size_t* length) {
    return guarded([&]() -> updater_status {
        if (path == nullptr || text == nullptr)
            return invalidArgument("a path and a place for the text are needed");
        *text = nullptr;
        updater::Result<std::string> read = client::readLog(path);
        if (!read)
            return fail(read.error());
        *text = allocatedCopy(*read);
        if (length != nullptr)
            *length = read->size();
        return UPDATER_OK;
    });
}

} // extern "C"

// The numbering the header promises is the library's own.
static_assert(static_cast<int>(updater::client::Readiness::ready) == UPDATER_READY);
static_assert(static_cast<int>(updater::client::Readiness::failed) == UPDATER_FAILED);
static_assert(static_cast<int>(updater::client::Readiness::exited) == UPDATER_EXITED);
static_assert(static_cast<int>(updater::client::Readiness::timedOut) == UPDATER_TIMED_OUT);
static_assert(static_cast<int>(updater::client::Outcome::none) == UPDATER_OUTCOME_NONE);
static_assert(static_cast<int>(updater::client::Outcome::succeeded) == UPDATER_OUTCOME_SUCCEEDED);
static_assert(static_cast<int>(updater::client::Outcome::failed) == UPDATER_OUTCOME_FAILED);
static_assert(static_cast<int>(updater::client::Outcome::underWay) == UPDATER_OUTCOME_UNDER_WAY);
static_assert(static_cast<int>(updater::client::Outcome::interrupted) ==
              UPDATER_OUTCOME_INTERRUPTED);
static_assert(static_cast<int>(updater::client::Outcome::needsAttention) ==
              UPDATER_OUTCOME_NEEDS_ATTENTION);
static_assert(static_cast<int>(updater::client::RunEnd::ended) == UPDATER_RUN_ENDED);
static_assert(static_cast<int>(updater::client::RunEnd::interrupted) == UPDATER_RUN_INTERRUPTED);
static_assert(static_cast<int>(updater::client::RunEnd::timedOut) == UPDATER_RUN_TIMED_OUT);
static_assert(static_cast<int>(updater::client::RunEnd::cancelled) == UPDATER_RUN_CANCELLED);
static_assert(static_cast<int>(updater::client::StagedProblemKind::link) == UPDATER_STAGED_LINK);
static_assert(static_cast<int>(updater::client::StagedProblemKind::special) ==
              UPDATER_STAGED_SPECIAL);
static_assert(static_cast<int>(updater::client::StagedProblemKind::unsafeName) ==
              UPDATER_STAGED_UNSAFE_NAME);
static_assert(static_cast<int>(updater::client::StagedProblemKind::unreadable) ==
              UPDATER_STAGED_UNREADABLE);
static_assert(static_cast<int>(updater::client::StagedProblemKind::noSpace) ==
              UPDATER_STAGED_NO_SPACE);
