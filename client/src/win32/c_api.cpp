// The C API (updater_client/updater_client.h) over the library's C++ core, which it runs over the
// real systems (clientFileSystem, clientSystem): texts in and out, the caller's versioned structs
// read as far as their version goes, errors turned into status codes with their details kept per
// thread, and nothing thrown across.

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
#include "client_system.h"
#include "plan/run_lock.h"
#include "startup.h"
#include "step.h"
#include "updater_client/updater_client.h"

#ifndef UPDATER_CLIENT_VERSION
#error "the build gives UPDATER_CLIENT_VERSION (cmake/updater_version.cmake)"
#endif

// The handle a start gives out, allocated by start() and deleted by updater_helper_close. It is
// the caller's from then on, and the text pointers read from it last no longer than it does.
struct updater_helper {
    updater::client::Helper helper;
    std::string reason; // the last wait's reason, which updater_wait_result points into
};

// One handle type for three sources: an inspection of the last update, the details of a wait for
// the outcome, and what a startup found. They all read through the same accessors and end in
// updater_last_update_free. The accessors hand out pointers into its strings, so those pointers
// end with it.
struct updater_last_update {
    updater::client::LastUpdate last;
};

// The list is filled once, by updater_check_staged_tree, and no call here changes it afterwards,
// so paths and messages read from it keep their addresses until updater_staged_problems_free.
struct updater_staged_problems {
    std::vector<updater::client::StagedProblem> items;
};

namespace {

using updater::Error;
namespace client = updater::client;

// The real systems every call runs over.
updater::FileSystem& realFiles() {
    return client::clientFileSystem();
}
client::ClientSystem& realSystem() {
    return client::clientSystem();
}

// This thread's last error: the record the caller sees and the texts it points into.
struct LastError {
    // The texts start as empty literals and not as null, so a caller may print every field even
    // before anything has failed on this thread.
    updater_error record{UPDATER_OK, 0, "", "", "", ""};
    std::string message;
    std::string step;
    std::string path;
};

// Thread-local, so a failure on one thread does not replace the details another thread is about to
// read. The object stays at one address for the thread's life; only its contents change.
LastError& lastError() {
    thread_local LastError last;
    return last;
}

// Chooses the status code in a fixed order: system errors first, then the library's fixed messages
// one by one, and the running step only for what is left. A message with a code of its own
// therefore keeps it in whatever step it appears. A new fixed message that callers should tell
// apart needs its own branch here, or it ends as one of the two general refusals.
updater_status codeOf(const Error& error, std::string_view step) {
    if (error.isWin32())
        return UPDATER_E_SYSTEM;
    if (error == client::invalidStatusPath)
        return UPDATER_E_INVALID_ARGUMENT;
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
    if (error == client::helperFailedBeforeTheSwap || error == client::helperEndedBeforeTheSwap ||
        error == client::helperNotReadyInTime)
        return UPDATER_E_HELPER_NOT_READY;
    // The lock's two messages come as plain texts from plan/run_lock.h, so each is wrapped in an
    // Error to be compared like the constants above.
    if (error == Error::message(updater::lockHeldByAnotherProgramMessage) ||
        error == Error::message(updater::notALockMessage))
        return UPDATER_E_LOCK_BLOCKED;
    // The comparison is by content, as both sides are string views. The same unlisted message
    // gives UPDATER_E_PLAN_REFUSED while the step is "checking the plan" and UPDATER_E_REFUSED in
    // any other, so renaming that step in one place only would change the code callers get.
    return step == client::checkingThePlan ? UPDATER_E_PLAN_REFUSED : UPDATER_E_REFUSED;
}

// Copies the step's name and path into strings this thread keeps, because the record holds bare
// pointers and the next beginStep rewrites the step. The option is stored as it stands, since it
// points to a fixed text. The code is returned so that callers can write "return fail(...)".
updater_status fail(updater_status code, std::uint32_t systemCode, std::string message) {
    LastError& last = lastError();
    const client::Step& step = client::currentStep();
    last.message = std::move(message);
    last.step = step.name;
    last.path = step.path;
    // The pointers are taken only after all three strings have their new values: assigning to a
    // string can move its buffer, which would leave an earlier c_str() dangling.
    last.record = {
        code, systemCode, last.message.c_str(), last.step.c_str(), last.path.c_str(), step.option};
    return code;
}

// A system error carries a number and no wording of its own, so its message is asked of the
// system; any other error brings its text along. The step must still be the one that failed when
// this runs, as both the code and the record are derived from it.
updater_status fail(const Error& error) {
    const client::Step& step = client::currentStep();
    return fail(codeOf(error, step.name), error.win32Code(),
                error.isWin32() ? realSystem().systemMessage(error.win32Code())
                                : std::string(error.text()));
}

// For arguments refused before any work begins. The step is cleared so that the record names no
// step, path or option, and the code is given directly without going through codeOf.
updater_status invalidArgument(const char* what) {
    client::beginStep("");
    return fail(UPDATER_E_INVALID_ARGUMENT, 0, what);
}

// Runs one call of the API: a fresh error record and step, and nothing thrown out of it.
template <typename Call> updater_status guarded(Call&& call) noexcept {
    try {
        // The reset comes before the call, so after a success updater_last_error shows UPDATER_OK
        // with empty texts. It also means that a caller has to read a failure before its next
        // guarded call on the same thread. The accessors and the closing and freeing functions do
        // not go through here and leave the record alone.
        lastError().record = {UPDATER_OK, 0, "", "", "", ""};
        client::beginStep("");
        return call();
    } catch (const std::bad_alloc&) {
        // The step is still the one that was running when the exception was thrown, so the record
        // says where memory ran out. The same holds for the internal error below.
        return fail(UPDATER_E_OUT_OF_MEMORY, 0, "out of memory");
    } catch (...) {
        return fail(UPDATER_E_INTERNAL, 0, "internal error");
    }
}

// Null and the empty text become the same thing here, which is how a C caller leaves a text out.
// The result is a copy, so the caller's buffer matters only until the call returns.
std::string textOf(const char* text) {
    return text ? std::string(text) : std::string();
}

// The size of each version of a struct the caller fills in, from version 1 on. The library reads
// no byte past the caller's version: a struct of an earlier version is shorter than this one.
// Each struct the caller fills in: the size of each of its versions from version 1 on, and what
// its _INIT macro sets. The library reads no byte past the caller's version: a struct of an
// earlier version is shorter than this one.
template <typename Struct, std::size_t versions> struct Versioned {
    // The size of version v stands at index v - 1. A new version adds its size at the end; the
    // earlier entries must stay, since callers built with those versions are still read by them.
    std::size_t sizes[versions];
    Struct defaults;

    // Version 0 is refused as well as versions that are too new: a struct that was merely zeroed
    // would otherwise index sizes at 0 - 1, outside the table.
    bool knows(std::uint32_t version) const { return version != 0 && version <= versions; }
};
constexpr Versioned<updater_plan, UPDATER_PLAN_VERSION> plans = {{sizeof(updater_plan)},
                                                                 UPDATER_PLAN_INIT};
constexpr Versioned<updater_start_options, UPDATER_START_OPTIONS_VERSION> startOptions = {
    {sizeof(updater_start_options)}, UPDATER_START_OPTIONS_INIT};

// The caller's struct as this library's version of it: the members of the caller's version, and
// those after them as the _INIT macro sets them; nothing for a version the library does not know.
template <typename Struct, std::size_t versions>
std::optional<Struct> currentForm(const Struct* given, const Versioned<Struct, versions>& kind) {
    // Only the first four bytes are read until the version is known, as nothing yet says how long
    // the caller's struct is. This relies on the version being the first member of each such
    // struct, in every version of it.
    std::uint32_t version = 0;
    std::memcpy(&version, given, sizeof version);
    if (!kind.knows(version))
        return std::nullopt;
    // The defaults go in first and the caller's bytes over them, so members the caller does not
    // know keep their defaults. Were the table {40, 48}, a version 1 struct would have 40 bytes
    // copied and the last 8 would stay as the _INIT macro sets them.
    Struct copy = kind.defaults;
    std::memcpy(&copy, given, kind.sizes[version - 1]);
    return copy;
}

// Copies `filled` into the caller's struct as far as the caller's version goes, that version kept.
template <typename Struct, std::size_t versions>
void handOutVersioned(Struct filled, Struct* out, const Versioned<Struct, versions>& kind) {
    // The filled struct carries this library's version. Copied as it is, it would tell an older
    // caller that its struct is longer than it is, and the next call to read it would go past its
    // end. The caller's version must already have been checked with knows(), because it indexes
    // the sizes below.
    filled.version = out->version;
    std::memcpy(out, &filled, kind.sizes[out->version - 1]);
}

// The _init function of a versioned struct: `*out` as its _INIT macro sets it, as far as the
// caller's version goes.
template <typename Struct, std::size_t versions>
updater_status initialise(Struct* out, std::uint32_t version,
                          const Versioned<Struct, versions>& kind, const char* refusal) {
    // The version comes as a parameter because the struct itself is not yet initialised and
    // nothing in it may be read. A null struct and an unknown version get the same refusal text.
    if (out == nullptr || !kind.knows(version))
        return invalidArgument(refusal);
    // Must come before handOutVersioned, which takes both the length to write and the version to
    // keep from the struct.
    out->version = version;
    handOutVersioned(kind.defaults, out, kind);
    return UPDATER_OK;
}

constexpr const char* unknownPlanVersion =
    "updater_plan of a version this library does not know: start it from UPDATER_PLAN_INIT";
constexpr const char* unknownStartOptionsVersion = "updater_start_options of a version this "
                                                   "library does not know: start it from "
                                                   "UPDATER_START_OPTIONS_INIT";

// Turns the caller's struct into a plan that owns its texts, so nothing later in the call depends
// on the caller's pointers. Null texts become empty ones and are not refused here; only an unknown
// version gives nothing. Any silent value other than 0 means silent.
std::optional<client::Plan> planOf(const updater_plan& given) {
    const std::optional<updater_plan> plan = currentForm(&given, plans);
    if (!plan)
        return std::nullopt;
    return client::Plan{textOf(plan->install_directory), textOf(plan->staged_directory),
                        textOf(plan->new_version),       textOf(plan->executable_name),
                        textOf(plan->status_path),       plan->silent != 0};
}

std::optional<client::StartOptions> startOptionsOf(const updater_start_options& given) {
    const std::optional<updater_start_options> read = currentForm(&given, startOptions);
    if (!read)
        return std::nullopt;
    const updater_start_options& options = *read;
    client::StartOptions start;
    start.helperPath = textOf(options.helper_path);
    start.processId = options.process_id;
    // Only the two named constants select never or always. Every other value, a mistaken one
    // included, falls to whenNeeded and is not refused; updater_plan_warnings reads its argument
    // the same way, and the two must stay alike for the warnings to match the start.
    start.elevation = options.elevation == UPDATER_ELEVATION_NEVER ? client::Elevation::never
                      : options.elevation == UPDATER_ELEVATION_ALWAYS
                          ? client::Elevation::always
                          : client::Elevation::whenNeeded;
    // The flag is turned round: the C struct says "no log", so that a 0 there leaves the log on.
    start.writeLog = options.no_log == 0;
    start.logPath = textOf(options.log_path);
    const updater_window_texts& texts = options.window_texts;
    start.windowTexts = client::WindowTexts{
        textOf(texts.title),           textOf(texts.monogram),      textOf(texts.product_name),
        textOf(texts.subtitle),        textOf(texts.heading),       textOf(texts.closing_text),
        textOf(texts.updating_text),   textOf(texts.starting_text), textOf(texts.rollback_text),
        textOf(texts.session_end_text)};
    // The argument is read only when the flag is set. With the flag set and a null argument the
    // option becomes an empty text; with the flag at 0 it keeps what StartOptions starts with,
    // whatever relaunch_argument points to.
    if (options.relaunch_after_rollback != 0)
        start.relaunchArgument = textOf(options.relaunch_argument);
    return start;
}

// The outcome a wait's details stand for, in the numbering of the last update's.
client::LastUpdate lastUpdateOf(const client::OutcomeWait& waited) {
    // The details must be there, as they are dereferenced unchecked; updater_wait_for_outcome
    // tests them first.
    client::LastUpdate last;
    const client::OutcomeDetails& details = *waited.details;
    // A run that ended counts as succeeded only with the status "succeeded"; any other status of
    // an ended run is a failure. Apart from an interrupted run, every other end is reported as
    // under way: a wait that timed out with details in hand says that the run is not over, not
    // that it failed.
    last.outcome =
        waited.end == client::RunEnd::ended
            ? (details.status == "succeeded" ? client::Outcome::succeeded : client::Outcome::failed)
        : waited.end == client::RunEnd::interrupted ? client::Outcome::interrupted
                                                    : client::Outcome::underWay;
    // Version and reason are taken out of the details so that the general accessors answer here
    // too. The backup flag and the log path are not filled in and keep their initial values, so a
    // result from a wait says nothing about either.
    last.version = details.plan.version;
    last.reason = details.reason;
    last.details = details;
    return last;
}

// The one place that deals with a null handle and with a last update without details, so the
// detail accessors below need a single test. The pointer leads into the handle and is not to be
// kept beyond it.
const client::OutcomeDetails* detailsOf(const updater_last_update* last) {
    return last && last->last.details ? &*last->last.details : nullptr;
}

// Keeps "no value" apart from a value of 0: a recorded exit code 0 answers 1 and writes 0, while a
// missing one answers 0 and leaves *code as it was. With a null code the caller merely asks
// whether there is a value.
int32_t handOutCode(const std::optional<std::uint32_t>& value, uint32_t* code) {
    if (!value)
        return 0;
    if (code != nullptr)
        *code = *value;
    return 1;
}

// The index is unsigned, so one comparison covers the range: with 3 problems, 0 to 2 give an item
// and anything above gives null. The null list is tested first, as its size cannot be read.
const client::StagedProblem* problemAt(const updater_staged_problems* problems, size_t index) {
    return problems && index < problems->items.size() ? &problems->items[index] : nullptr;
}

// A copy of `text` the caller frees with updater_free.
char* allocatedCopy(std::string_view text) {
    // Uses malloc and not new[], because updater_free releases the text with free. The extra byte
    // is for the terminator; a failed allocation is thrown as bad_alloc, which guarded turns into
    // UPDATER_E_OUT_OF_MEMORY.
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

// Runs `call` with the caller's plan in this library's form; a plan of a version this library
// does not know is refused.
template <typename Call> updater_status withPlan(const updater_plan& plan, Call&& call) {
    // The converted plan lives until call returns, so the callers' lambdas can take it by
    // reference but must not keep it.
    const std::optional<client::Plan> given = planOf(plan);
    if (!given)
        return invalidArgument(unknownPlanVersion);
    return call(*given);
}

using StartFunction = updater::Result<client::Helper> (*)(const client::Plan&,
                                                          const client::StartOptions&,
                                                          updater::FileSystem&,
                                                          client::ClientSystem&);

// Everything the two starts share: checking the arguments, reading the caller's structs and
// handing out the handle. The function pointer alone decides between an update and a recovery, so
// a change here affects both.
updater_status start(StartFunction startFunction, const updater_plan* plan,
                     const updater_start_options* options, updater_helper** helper) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || options == nullptr || helper == nullptr)
            return invalidArgument("a plan, start options and a place for the helper are needed");
        *helper = nullptr;
        // The options are read before the plan, so when both have an unknown version the error
        // names the options. *helper is already null by then, so a caller that closes it after a
        // failure does no harm.
        const std::optional<client::StartOptions> how = startOptionsOf(*options);
        if (!how)
            return invalidArgument(unknownStartOptionsVersion);
        return withPlan(*plan, [&](const client::Plan& given) -> updater_status {
            updater::Result<client::Helper> started =
                startFunction(given, *how, realFiles(), realSystem());
            if (!started)
                return fail(started.error());
            *helper = new updater_helper{std::move(*started), {}};
            return UPDATER_OK;
        });
    });
}

// Writes *last only on success. Both callers set it to null first, so after a failure the caller
// holds null and not an old pointer.
updater_status handOutLastUpdate(updater::Result<client::LastUpdate> found,
                                 updater_last_update** last) {
    if (!found)
        return fail(found.error());
    *last = new updater_last_update{std::move(*found)};
    return UPDATER_OK;
}

} // namespace

extern "C" {

// Answers the calling thread's own record, so it has to be called on the thread where the failure
// happened. The record is not the caller's to free, and its texts must be copied if they are
// needed after the next call.
const updater_error* updater_last_error(void) {
    return &lastError().record;
}

// Answers the full length of the message without the terminator, whatever was copied, so a result
// of capacity or more means it was cut. A message of 40 bytes with a capacity of 16 gives 15 bytes
// and a terminator and answers 40. With capacity 0 the buffer is not touched and may be null. It
// bypasses guarded, so asking for a message does not wipe the last error.
size_t updater_system_message(uint32_t system_code, char* buffer, size_t capacity) {
    try {
        const std::string message = realSystem().systemMessage(system_code);
        if (capacity > 0) {
            const std::size_t copied = std::min(message.size(), capacity - 1);
            std::memcpy(buffer, message.data(), copied);
            buffer[copied] = '\0';
        }
        return message.size();
    } catch (...) {
        // No exception may reach a C caller, so a failure becomes an empty text of length 0.
        if (capacity > 0)
            buffer[0] = '\0';
        return 0;
    }
}

// A literal built into the library: it stays valid while the library is loaded and must not go to
// updater_free.
const char* updater_version(void) {
    return UPDATER_CLIENT_VERSION;
}

// Only for texts made by allocatedCopy, whose malloc it matches. The handles are made with new and
// have closing functions of their own. Null is allowed, as free ignores it.
void updater_free(void* text) {
    std::free(text);
}

// The version is the one the caller was built with, so a caller with an older, shorter struct has
// only its own bytes written.
updater_status updater_plan_init(updater_plan* plan, uint32_t version) {
    return guarded([&] { return initialise(plan, version, plans, unknownPlanVersion); });
}

updater_status updater_start_options_init(updater_start_options* options, uint32_t version) {
    return guarded(
        [&] { return initialise(options, version, startOptions, unknownStartOptionsVersion); });
}

// Worked out from the plan alone, with no file system passed in. The text is the caller's to
// release with updater_free.
updater_status updater_backup_directory(const updater_plan* plan, char** out) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || out == nullptr)
            return invalidArgument("a plan and a place for the text are needed");
        return withPlan(*plan, [&](const client::Plan& given) {
            return handOut(client::backupDirectory(given), out);
        });
    });
}

updater_status updater_default_log_path(const updater_plan* plan, char** out) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || out == nullptr)
            return invalidArgument("a plan and a place for the text are needed");
        return withPlan(*plan, [&](const client::Plan& given) {
            return handOut(client::defaultLogPath(given), out);
        });
    });
}

// Only builds the text and starts nothing. The log path may be null, which counts as empty; the
// helper's path may not.
updater_status updater_update_command_line(const char* helper_path, const updater_plan* plan,
                                           uint32_t process_id, const char* log_path, char** out) {
    return guarded([&]() -> updater_status {
        if (helper_path == nullptr || plan == nullptr || out == nullptr)
            return invalidArgument("the helper's path, a plan and a place for the text are needed");
        return withPlan(*plan, [&](const client::Plan& given) {
            return handOut(
                client::commandLine(helper_path,
                                    client::updateArguments(given, process_id, textOf(log_path))),
                out);
        });
    });
}

// Unlike the update's command line this one takes no process id, as the recovery's arguments have
// no place for one.
updater_status updater_recovery_command_line(const char* helper_path, const updater_plan* plan,
                                             const char* log_path, char** out) {
    return guarded([&]() -> updater_status {
        if (helper_path == nullptr || plan == nullptr || out == nullptr)
            return invalidArgument("the helper's path, a plan and a place for the text are needed");
        return withPlan(*plan, [&](const client::Plan& given) {
            return handOut(client::commandLine(helper_path,
                                               client::recoveryArguments(given, textOf(log_path))),
                           out);
        });
    });
}

updater_status updater_check_plan(const updater_plan* plan) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr)
            return invalidArgument("a plan is needed");
        return withPlan(*plan, [&](const client::Plan& given) -> updater_status {
            if (const updater::Status valid = client::checkPlan(given, realFiles()); !valid)
                return fail(valid.error());
            return UPDATER_OK;
        });
    });
}

// The answer is a set of bits. It is cleared before the plan is even read, so it is 0 after a
// failure too, and 0 means "no warnings" only together with UPDATER_OK.
updater_status updater_plan_warnings(const updater_plan* plan, int32_t elevation,
                                     uint32_t* warnings) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || warnings == nullptr)
            return invalidArgument("a plan and a place for the warnings are needed");
        *warnings = 0;
        return withPlan(*plan, [&](const client::Plan& given) -> updater_status {
            const client::Elevation asked =
                elevation == UPDATER_ELEVATION_NEVER    ? client::Elevation::never
                : elevation == UPDATER_ELEVATION_ALWAYS ? client::Elevation::always
                                                        : client::Elevation::whenNeeded;
            const updater::Result<client::PlanWarnings> found =
                client::planWarnings(given, asked, realFiles(), realSystem());
            if (!found)
                return fail(found.error());
            if (found->statusFolderUserWritable)
                *warnings |= UPDATER_WARNING_STATUS_FOLDER_USER_WRITABLE;
            return UPDATER_OK;
        });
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

// Null is allowed, as delete ignores it. The paths read from the helper and the reason in an
// updater_wait_result point into it and end here.
void updater_helper_close(updater_helper* helper) {
    delete helper;
}

uint32_t updater_helper_process_id(const updater_helper* helper) {
    return helper ? helper->helper.processId() : 0;
}

// For a null helper the answer is an empty literal and not null, so the caller can use the text
// unchecked; the other text accessors keep to the same rule.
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
        // The reason moves into the handle because the wait's own result is gone when this
        // function returns, while the caller still holds the pointer set below. The next
        // successful wait on the same helper replaces the text, so a pointer from an earlier
        // result must not be used after it.
        helper->reason = std::move(waited->reason);
        // The enum's number goes out as it is, so the numbering is part of the C interface:
        // reordering the enumerators would change what existing callers read. The other enums cast
        // to int32_t in this API are bound in the same way.
        result->readiness = static_cast<int32_t>(waited->readiness);
        // The separate flag is needed because exit_code is 0 both for a helper that exited with 0
        // and when there is no exit code.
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
        // After a failure *exit_code keeps what the caller had in it, so only the returned status
        // tells whether it may be read.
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
        return withPlan(*plan, [&](const client::Plan& given) {
            return handOutLastUpdate(
                client::inspectLastUpdate(given, running_version, realFiles(), realSystem()), last);
        });
    });
}

// A null handle reads as UPDATER_OUTCOME_NONE, so a caller may pass on what a failed inspection
// left without testing it.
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
        // The explicit string_view picks the overload that works from the status path, for a
        // caller that has no plan at hand.
        return handOutLastUpdate(client::inspectLastUpdate(std::string_view(status_path),
                                                           running_version, realFiles(),
                                                           realSystem()),
                                 last);
    });
}

// Tells apart what the accessors below cannot: without details they answer empty texts and zeros,
// which a record with empty fields would give as well.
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

// The reason inside the outcome record, as against updater_last_update_reason, which reads the
// answer's own. For a handle from updater_wait_for_outcome the two are equal, since lastUpdateOf
// copies one from the other.
const char* updater_last_update_run_reason(const updater_last_update* last) {
    const client::OutcomeDetails* details = detailsOf(last);
    return details ? details->reason.c_str() : "";
}

// Answers 1 only if there are details and they hold an exit code; otherwise 0, with *code left
// alone. The other code accessors follow the same pattern.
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
    // The caller must set plan->version beforehand, as it decides how many bytes are written. An
    // unknown version answers 0 with the struct untouched and sets no last error, because this
    // function does not go through guarded.
    if (!details || plan == nullptr || !plans.knows(plan->version))
        return 0;
    const client::Plan& kept = details->plan;
    updater_plan filled = plans.defaults;
    // These pointers lead into the handle and are not copies: the plan can be used, and passed to
    // other calls, only until updater_last_update_free, and its texts must not be freed.
    filled.install_directory = kept.installDirectory.c_str();
    filled.staged_directory = kept.stagedDirectory.c_str();
    filled.new_version = kept.version.c_str();
    filled.executable_name = kept.executableName.c_str();
    filled.status_path = kept.statusPath.c_str();
    filled.silent = kept.silent ? 1 : 0;
    handOutVersioned(filled, plan, plans);
    return 1;
}

// Also ends the texts in every plan that updater_last_update_plan filled from this handle.
void updater_last_update_free(updater_last_update* last) {
    delete last;
}

updater_status updater_wait_for_outcome(const char* status_path, uint32_t limit_ms,
                                        updater_should_stop should_stop, void* context,
                                        updater_outcome_wait* result) {
    return guarded([&]() -> updater_status {
        if (status_path == nullptr || result == nullptr)
            return invalidArgument("the status path and a place for the result are needed");
        // Set before the wait, so that after an error the struct holds no stale pointer. It then
        // reads as timed out, which means something only when the status is UPDATER_OK.
        result->end = UPDATER_RUN_TIMED_OUT;
        result->details = nullptr;
        // A null should_stop means that nothing but the end of the run or the limit stops the
        // wait; otherwise any answer other than 0 stops it. The context goes back to the callback
        // unread.
        const client::StopPredicate stop = [should_stop, context] {
            return should_stop != nullptr && should_stop(context) != 0;
        };
        updater::Result<client::OutcomeWait> waited = client::waitForOutcome(
            status_path, std::chrono::milliseconds(limit_ms), stop, realFiles(), realSystem());
        if (!waited)
            return fail(waited.error());
        // Details can be there whatever the end is, a timeout included, so the caller tests the
        // pointer and not the end. When set, it has to be released with updater_last_update_free.
        if (waited->details)
            result->details = new updater_last_update{lastUpdateOf(*waited)};
        // Written after the allocation above: if that throws, the struct still says timed out and
        // without details, in step with each other.
        result->end = static_cast<int32_t>(waited->end);
        return UPDATER_OK;
    });
}

updater_status updater_begin_staging(const updater_plan* plan, char** staged_path) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || staged_path == nullptr)
            return invalidArgument("a plan and a place for the path are needed");
        *staged_path = nullptr;
        return withPlan(*plan, [&](const client::Plan& given) -> updater_status {
            // The path comes back as a malloc copy for updater_free. *staged_path was set to null
            // before, so it is null if the plan is refused or staging fails.
            updater::Result<std::string> staged =
                client::beginStaging(given, realFiles(), realSystem());
            if (!staged)
                return fail(staged.error());
            return handOut(*staged, staged_path);
        });
    });
}

updater_status updater_check_staged_tree(const updater_plan* plan,
                                         updater_staged_problems** problems) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr || problems == nullptr)
            return invalidArgument("a plan and a place for the problems are needed");
        *problems = nullptr;
        return withPlan(*plan, [&](const client::Plan& given) -> updater_status {
            updater::Result<std::vector<client::StagedProblem>> found =
                client::checkStagedTree(given, realFiles(), realSystem());
            // An error here means that the check itself could not be made. Problems found in the
            // tree are not errors: the call answers UPDATER_OK with a list, and the caller has to
            // look at its count, where 0 means none were found. updater_apply_update differs, as
            // the first problem makes it fail.
            if (!found)
                return fail(found.error());
            *problems = new updater_staged_problems{std::move(*found)};
            return UPDATER_OK;
        });
    });
}

// A null list counts as 0, so a loop over the problems needs no test of its own.
size_t updater_staged_problems_count(const updater_staged_problems* problems) {
    return problems ? problems->items.size() : 0;
}

const char* updater_staged_problem_path(const updater_staged_problems* problems, size_t index) {
    const client::StagedProblem* item = problemAt(problems, index);
    return item ? item->path.c_str() : "";
}

// Answers -1 for a null list or an index past the end, which keeps "no such problem" from reading
// as the kind numbered 0.
int32_t updater_staged_problem_kind(const updater_staged_problems* problems, size_t index) {
    const client::StagedProblem* item = problemAt(problems, index);
    return item ? static_cast<int32_t>(item->kind) : -1;
}

uint32_t updater_staged_problem_system_code(const updater_staged_problems* problems, size_t index) {
    const client::StagedProblem* item = problemAt(problems, index);
    return item ? item->systemCode : 0;
}

const char* updater_staged_problem_message(const updater_staged_problems* problems, size_t index) {
    const client::StagedProblem* item = problemAt(problems, index);
    return item ? item->message.c_str() : "";
}

void updater_staged_problems_free(updater_staged_problems* problems) {
    delete problems;
}

updater_status updater_clean_up(const updater_plan* plan, size_t* removed) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr)
            return invalidArgument("a plan is needed");
        // Cleared before the plan is read, so a failure of any sort leaves 0 and not an old count.
        // The pointer may be null for a caller that does not want the number; only the count of
        // the removed paths goes out, not their names.
        if (removed != nullptr)
            *removed = 0;
        return withPlan(*plan, [&](const client::Plan& given) -> updater_status {
            updater::Result<std::vector<std::string>> gone =
                client::cleanUp(given, realFiles(), realSystem());
            if (!gone)
                return fail(gone.error());
            if (removed != nullptr)
                *removed = gone->size();
            return UPDATER_OK;
        });
    });
}

updater_status updater_read_log(const char* path, char** text, size_t* length) {
    return guarded([&]() -> updater_status {
        if (path == nullptr || text == nullptr)
            return invalidArgument("a path and a place for the text are needed");
        *text = nullptr;
        updater::Result<std::string> read = client::readLog(path, realSystem());
        if (!read)
            return fail(read.error());
        *text = allocatedCopy(*read);
        // The length counts the bytes before the added terminator, so it is right even if the log
        // holds a zero byte, where strlen would stop early. It is written only on success; after a
        // failure the text is null and the length is unchanged.
        if (length != nullptr)
            *length = read->size();
        return UPDATER_OK;
    });
}

updater_status updater_handle_startup(const char* status_path, const char* running_version,
                                      const updater_start_options* recovery, uint32_t limit_ms,
                                      updater_startup* result) {
    return guarded([&]() -> updater_status {
        if (status_path == nullptr || running_version == nullptr || result == nullptr)
            return invalidArgument("the status path, the running version and a place for the "
                                   "result are needed");
        *result = updater_startup{UPDATER_STARTUP_NOTHING_NEW, 0, nullptr};
        // Null for the recovery options is allowed here and means the _INIT defaults. They go
        // through the same startOptionsOf as a caller's own, so there is one reading of the
        // options.
        const updater_start_options defaults = UPDATER_START_OPTIONS_INIT;
        const std::optional<client::StartOptions> how =
            startOptionsOf(recovery != nullptr ? *recovery : defaults);
        if (!how)
            return invalidArgument(unknownStartOptionsVersion);
        updater::Result<client::Startup> found =
            client::handleStartup(status_path, running_version, *how,
                                  std::chrono::milliseconds(limit_ms), realFiles(), realSystem());
        if (!found)
            return fail(found.error());
        result->outcome = static_cast<int32_t>(found->outcome);
        // Set whatever the outcome is, so the caller has to look at it even when there is nothing
        // new to report.
        result->exit_now = found->exitNow ? 1 : 0;
        // With nothing new the handle stays null, as set at the start. For every other outcome the
        // caller gets a handle to release with updater_last_update_free.
        if (found->outcome != client::StartupOutcome::nothingNew)
            result->last = new updater_last_update{std::move(found->last)};
        return UPDATER_OK;
    });
}

// UPDATER_OK tells the application to exit, as the helper is waiting for it; any other status
// means that it keeps running. No helper handle is handed out, so the status and the last error
// are all the caller learns. Null options mean the defaults, as in updater_handle_startup.
updater_status updater_apply_update(const updater_plan* plan, const updater_start_options* options,
                                    uint32_t limit_ms) {
    return guarded([&]() -> updater_status {
        if (plan == nullptr)
            return invalidArgument("a plan is needed");
        const updater_start_options defaults = UPDATER_START_OPTIONS_INIT;
        const std::optional<client::StartOptions> how =
            startOptionsOf(options != nullptr ? *options : defaults);
        if (!how)
            return invalidArgument(unknownStartOptionsVersion);
        return withPlan(*plan, [&](const client::Plan& given) -> updater_status {
            if (const updater::Status applied = client::applyUpdate(
                    given, *how, std::chrono::milliseconds(limit_ms), realFiles(), realSystem());
                !applied)
                return fail(applied.error());
            return UPDATER_OK;
        });
    });
}

// A start with no helper watching is not an error: it answers UPDATER_OK with *confirmed at 0. An
// application can therefore call this on every start, and may pass null for confirmed if it does
// not care which case it was.
updater_status updater_confirm_started(const char* status_path, int32_t* confirmed) {
    return guarded([&]() -> updater_status {
        if (status_path == nullptr)
            return invalidArgument("the status path is needed");
        // Cleared first, so that after a failure it does not read as confirmed.
        if (confirmed != nullptr)
            *confirmed = 0;
        const updater::Result<bool> told =
            client::confirmStarted(status_path, realFiles(), realSystem());
        if (!told)
            return fail(told.error());
        if (confirmed != nullptr)
            *confirmed = *told ? 1 : 0;
        return UPDATER_OK;
    });
}

} // extern "C"
