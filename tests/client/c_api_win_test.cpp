// The library as applications take it: updater_client.dll through its C API and the C++20
// wrapper, under Wine. This file is compiled as C++20 against the public headers only: what it
// uses, an application can. Each error keeps the helper's message or the Win32 code exactly as
// they came, and says which step failed on which path (and for a refused plan, which option).

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/win_outcome_record.h"
#include "updater_client/updater_client.hpp"

// For the test's own doings only (a file held without sharing, the temporary directory's
// variable); the library is reached through its public headers.
#include <windows.h>

namespace {

using namespace std::chrono_literals;
namespace uc = updater::client;

// A Linux path as Windows programs see it under Wine: the root is drive Z:.
std::string windowsPathOf(std::string_view unixPath) {
    std::string path = "Z:" + std::string(unixPath);
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// A fresh directory of the build's scratch tree, removed afterwards.
struct Scratch {
    explicit Scratch(std::string_view label)
        : unix(std::string(UPDATER_BUILD_DIR "/test-scratch/c-api-") + std::string(label)) {
        std::filesystem::remove_all(unix);
        std::filesystem::create_directories(unix);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(unix, ignored);
    }
    std::string operator/(std::string_view name) const {
        return windowsPathOf(unix) + "\\" + std::string(name);
    }
    std::string unix;
};

void writeFile(const std::string& unixPath, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(unixPath).parent_path());
    std::ofstream(unixPath, std::ios::binary) << text;
}

// What a record must name to be this program's: an outcome record is evidence only for the
// installation its reader runs from, and the application a test plays here is this very program.
struct OwnProgram {
    std::string directory;
    std::string executable;
};
OwnProgram ownProgram() {
    wchar_t buffer[MAX_PATH];
    const int length = static_cast<int>(::GetModuleFileNameW(nullptr, buffer, MAX_PATH));
    std::string path(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, buffer, length,
                                                                    nullptr, 0, nullptr, nullptr)),
                     '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, buffer, length, path.data(), static_cast<int>(path.size()),
                          nullptr, nullptr);
    const std::size_t slash = path.find_last_of('\\');
    return OwnProgram{path.substr(0, slash), path.substr(slash + 1)};
}

// An installation of 1.0.0 with a staged 2.0.0 (executables that are never run).
struct Installation {
    explicit Installation(std::string_view label) : scratch(label) {
        writeFile(scratch.unix + "/App/Tool.exe", "old");
        writeFile(scratch.unix + "/Staged/Tool.exe", "new");
        plan = uc::Plan{scratch / "App",
                        scratch / "Staged",
                        "2.0.0",
                        "Tool.exe",
                        scratch / "Data\\update-result.json",
                        true};
    }
    Scratch scratch;
    uc::Plan plan;
};

TEST(clientApi, errorsKeepTheHelpersMessageOrTheSystemsCodeWithTheStepAndPath) {
    Installation installation("errors");
    struct Case {
        const char* name;
        uc::Status (*call)(Installation&);
        uc::Errc code;
        std::uint32_t systemCode;
        std::string message; // empty: the system's, which must not be empty
        std::string step;
        std::string path;
        std::string option = {};
    };
    const std::string log = installation.scratch / "Data\\missing-log.txt";
    const Case cases[] = {
        {"staged executable missing",
         [](Installation& i) {
             std::filesystem::remove(i.scratch.unix + "/Staged/Tool.exe");
             uc::Status checked = uc::checkPlan(i.plan);
             writeFile(i.scratch.unix + "/Staged/Tool.exe", "new");
             return checked;
         },
         uc::Errc::planRefused, 0, "staged application is incomplete", "checking the plan",
         installation.plan.stagedDirectory, "--staged-directory"},
        {"an invalid version through an update's start",
         [](Installation& i) {
             uc::Plan plan = i.plan;
             plan.version = "2.0";
             uc::Result<uc::Helper> started = uc::startUpdate(plan, uc::StartOptions{});
             return started ? uc::Status() : uc::Status(started.error());
         },
         uc::Errc::planRefused, 0, "invalid version", "checking the plan", "", "--version"},
        {"a log inside the install directory",
         [](Installation& i) {
             uc::StartOptions options;
             options.helperPath = i.scratch / "updater.exe";
             options.logPath = i.plan.installDirectory + "\\log.txt";
             uc::Result<uc::Helper> started = uc::startUpdate(i.plan, options);
             return started ? uc::Status() : uc::Status(started.error());
         },
         uc::Errc::unsafeLog, 0, "unsafe log", "checking the log's path",
         installation.plan.installDirectory + "\\log.txt"},
        {"a log that is not there",
         [](Installation& i) {
             uc::Result<std::string> text = uc::readLog(i.scratch / "Data\\missing-log.txt");
             return text ? uc::Status() : uc::Status(text.error());
         },
         uc::Errc::system, 3, "", "reading the log", log},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uc::Status status = c.call(installation);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code(), c.code);
        EXPECT_EQ(status.error().systemCode(), c.systemCode);
        if (c.message.empty())
            EXPECT_EQ(status.error().message(), uc::systemMessage(c.systemCode));
        else
            EXPECT_EQ(status.error().message(), c.message);
        EXPECT_FALSE(status.error().message().empty());
        EXPECT_EQ(status.error().step(), c.step);
        EXPECT_EQ(status.error().path(), c.path);
        EXPECT_EQ(status.error().option(), c.option);
    }
}

// Memory that ends where the second of two pages begins, which no one may touch: a struct placed
// right before it faults on any read or write past its end.
class BeforeAGuardPage {
  public:
    BeforeAGuardPage() {
        SYSTEM_INFO system{};
        ::GetSystemInfo(&system);
        page_ = system.dwPageSize;
        base_ = static_cast<char*>(
            ::VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        EXPECT_TRUE(base_ && ::VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old));
    }
    ~BeforeAGuardPage() { ::VirtualFree(base_, 0, MEM_RELEASE); }
    // `size` bytes of zero that end at the guard page.
    void* last(std::size_t size) {
        std::memset(base_ + page_ - size, 0, size);
        return base_ + page_ - size;
    }

  private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
};

// The size a struct of version 1 has in its caller: its members up to the last of version 1, and
// the padding after them.
constexpr std::size_t sizeOfVersion1(std::size_t members, std::size_t alignment) {
    return (members + alignment - 1) / alignment * alignment;
}

// A caller built against a later header passes a version this library does not know, and one
// that never initialised its struct passes 0: both are refused before anything is read or done.
// Of a version the library knows, no byte past the caller's struct is read or written: each
// struct here is the size version 1 had.
TEST(clientApi, versionedStructsAreReadAsFarAsTheirVersionAndAnUnknownVersionIsRefused) {
    Installation installation("versions");
    const uc::Plan& given = installation.plan;
    const updater_plan plan = uc::detail::cPlan(given);
    updater_start_options options = UPDATER_START_OPTIONS_INIT;
    options.helper_path = "Z:\\no such helper.exe";
    updater_helper* helper = nullptr;
    char* text = nullptr;
    for (const std::uint32_t unknown : {0u, UPDATER_PLAN_VERSION + 1u}) {
        SCOPED_TRACE(unknown);
        updater_plan other = plan;
        other.version = unknown;
        EXPECT_EQ(updater_check_plan(&other), UPDATER_E_INVALID_ARGUMENT);
        EXPECT_NE(std::string(updater_last_error()->message).find("UPDATER_PLAN_INIT"),
                  std::string::npos)
            << updater_last_error()->message;
        EXPECT_EQ(updater_backup_directory(&other, &text), UPDATER_E_INVALID_ARGUMENT);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(updater_plan_init(&other, unknown), UPDATER_E_INVALID_ARGUMENT);
        updater_start_options otherOptions = options;
        otherOptions.version = unknown;
        EXPECT_EQ(updater_start_update(&plan, &otherOptions, &helper), UPDATER_E_INVALID_ARGUMENT);
        EXPECT_NE(std::string(updater_last_error()->message).find("UPDATER_START_OPTIONS_INIT"),
                  std::string::npos)
            << updater_last_error()->message;
        EXPECT_EQ(helper, nullptr);
        EXPECT_EQ(updater_start_options_init(&otherOptions, unknown), UPDATER_E_INVALID_ARGUMENT);
    }

    // The _init functions give what the _INIT macros give.
    updater_plan initialised;
    std::memset(&initialised, 0xA5, sizeof initialised);
    ASSERT_EQ(updater_plan_init(&initialised, UPDATER_PLAN_VERSION), UPDATER_OK);
    // Member by member: the padding between them is nobody's.
    const updater_plan macro = UPDATER_PLAN_INIT;
    EXPECT_TRUE(initialised.version == macro.version &&
                initialised.install_directory == macro.install_directory &&
                initialised.staged_directory == macro.staged_directory &&
                initialised.new_version == macro.new_version &&
                initialised.executable_name == macro.executable_name &&
                initialised.status_path == macro.status_path && initialised.silent == macro.silent);
    updater_start_options initialisedOptions;
    std::memset(&initialisedOptions, 0xA5, sizeof initialisedOptions);
    ASSERT_EQ(updater_start_options_init(&initialisedOptions, UPDATER_START_OPTIONS_VERSION),
              UPDATER_OK);
    const updater_start_options macroOptions = UPDATER_START_OPTIONS_INIT;
    const updater_window_texts& texts = initialisedOptions.window_texts;
    EXPECT_TRUE(initialisedOptions.version == macroOptions.version &&
                initialisedOptions.helper_path == macroOptions.helper_path &&
                initialisedOptions.process_id == macroOptions.process_id &&
                initialisedOptions.elevation == macroOptions.elevation &&
                initialisedOptions.no_log == macroOptions.no_log &&
                initialisedOptions.log_path == macroOptions.log_path && !texts.title &&
                !texts.monogram && !texts.product_name && !texts.subtitle && !texts.heading &&
                !texts.closing_text && !texts.updating_text && !texts.starting_text &&
                !texts.rollback_text && !texts.session_end_text &&
                initialisedOptions.relaunch_after_rollback ==
                    macroOptions.relaunch_after_rollback &&
                initialisedOptions.relaunch_argument == macroOptions.relaunch_argument);

    BeforeAGuardPage memory;
    constexpr std::size_t planVersion1 =
        sizeOfVersion1(offsetof(updater_plan, silent) + sizeof(int32_t), alignof(updater_plan));
    auto* shortPlan = static_cast<updater_plan*>(memory.last(planVersion1));
    std::memcpy(shortPlan, &plan, planVersion1);
    ASSERT_EQ(updater_backup_directory(shortPlan, &text), UPDATER_OK);
    EXPECT_EQ(std::string(text), given.installDirectory + ".update-backup-2.0.0");
    updater_free(text);
    constexpr std::size_t optionsVersion1 =
        sizeOfVersion1(offsetof(updater_start_options, relaunch_argument) + sizeof(const char*),
                       alignof(updater_start_options));
    auto* shortOptions = static_cast<updater_start_options*>(memory.last(optionsVersion1));
    std::memcpy(shortOptions, &options, optionsVersion1);
    EXPECT_EQ(updater_start_update(&plan, shortOptions, &helper), UPDATER_E_SYSTEM)
        << "read as far as the helper's path, which is not there";
    EXPECT_STREQ(updater_last_error()->path, options.helper_path);

    // The plan a record keeps, handed out into a struct of version 1.
    updater::testing::OutcomeForTest record;
    record.state = "ended";
    record.installDirectory = ownProgram().directory;
    record.stagedDirectory = given.stagedDirectory;
    record.executableName = ownProgram().executable;
    record.version = "2.0.0";
    record.statusPath = given.statusPath;
    ASSERT_EQ(updater::testing::writeOutcomeForTest(record), 0u);
    updater_last_update* last = nullptr;
    ASSERT_EQ(updater_inspect_last_update_at(given.statusPath.c_str(), "1.0.0", &last), UPDATER_OK)
        << updater_last_error()->message;
    shortPlan = static_cast<updater_plan*>(memory.last(planVersion1));
    shortPlan->version = 1;
    ASSERT_NE(updater_last_update_plan(last, shortPlan), 0);
    EXPECT_STREQ(shortPlan->status_path, given.statusPath.c_str());
    updater_plan unknownPlan = UPDATER_PLAN_INIT;
    unknownPlan.version = UPDATER_PLAN_VERSION + 1;
    EXPECT_EQ(updater_last_update_plan(last, &unknownPlan), 0);
    EXPECT_EQ(unknownPlan.status_path, nullptr) << "nothing written into a struct not understood";
    updater_last_update_free(last);
}

// Wine enforces no access lists: the status folder is writable, so an elevated start is warned
// of, by the C API and the wrapper alike, and a start with the user's rights is not.
TEST(clientApi, planWarningsTellOfAUserWritableStatusFolderUnderAnElevatedStart) {
    Installation installation("warnings");
    std::filesystem::create_directories(installation.scratch.unix + "/Data");
    const uc::Result<uc::PlanWarnings> elevated =
        uc::planWarnings(installation.plan, uc::Elevation::always);
    ASSERT_TRUE(elevated) << elevated.error().message();
    EXPECT_TRUE(elevated->statusFolderUserWritable);
    const uc::Result<uc::PlanWarnings> own =
        uc::planWarnings(installation.plan, uc::Elevation::never);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->statusFolderUserWritable);
    std::uint32_t bits = 7;
    EXPECT_EQ(updater_plan_warnings(nullptr, UPDATER_ELEVATION_ALWAYS, &bits),
              UPDATER_E_INVALID_ARGUMENT);
}

// A status path that no status file can have is refused, by the wrapper and the C API alike,
// rather than read as "no update".
TEST(clientApi, aStatusPathThatNamesNoStatusFileIsRefusedAsAnInvalidArgument) {
    Installation installation("status-path");
    const std::string misspelt = installation.scratch / "Data\\update-results.json";
    const uc::Result<uc::LastUpdate> last = uc::inspectLastUpdate(misspelt, "1.0.0");
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().code(), uc::Errc::invalidArgument);
    EXPECT_EQ(last.error().message(), "status path must be absolute and named update-result.json");
    EXPECT_EQ(last.error().step(), "checking the status path");
    EXPECT_EQ(last.error().path(), misspelt);
    updater_outcome_wait result{};
    EXPECT_EQ(updater_wait_for_outcome("Data\\update-result.json", 1000, nullptr, nullptr, &result),
              UPDATER_E_INVALID_ARGUMENT);
    EXPECT_STREQ(updater_last_error()->path, "Data\\update-result.json");
    EXPECT_EQ(result.details, nullptr);
}

TEST(clientApi, nullArgumentsAreRefusedAndASuccessClearsTheLastError) {
    updater_helper* helper = nullptr;
    EXPECT_EQ(updater_start_update(nullptr, nullptr, &helper), UPDATER_E_INVALID_ARGUMENT);
    EXPECT_EQ(updater_last_error()->code, UPDATER_E_INVALID_ARGUMENT);
    EXPECT_EQ(helper, nullptr);
    updater_wait_result result{};
    EXPECT_EQ(updater_helper_wait_for_ready(nullptr, 10, &result), UPDATER_E_INVALID_ARGUMENT);
    EXPECT_EQ(updater_check_plan(nullptr), UPDATER_E_INVALID_ARGUMENT);
    // A plan of NULL texts is an empty plan, refused by the plan's checks, not a crash.
    const updater_plan empty = UPDATER_PLAN_INIT;
    EXPECT_EQ(updater_check_plan(&empty), UPDATER_E_PLAN_REFUSED);
    EXPECT_STREQ(updater_last_error()->message, "paths must be absolute");
    char* text = nullptr;
    EXPECT_EQ(updater_backup_directory(&empty, &text), UPDATER_OK);
    updater_free(text);
    EXPECT_EQ(updater_last_error()->code, UPDATER_OK);
    EXPECT_STREQ(updater_last_error()->message, "");
    EXPECT_EQ(updater_helper_process_id(nullptr), 0u);
    EXPECT_STREQ(updater_helper_log_path(nullptr), "");
    EXPECT_STREQ(updater_version(), UPDATER_VERSION);
    EXPECT_EQ(uc::version(), UPDATER_VERSION);
}

// A real helper through the DLL: a recovery of an installation that is neither there nor backed
// up, which the helper leaves alone (exit code 3). The wrapper's Helper moves; the moved-from one
// is empty, and what it is asked fails or reads empty, never crashes.
TEST(clientApi, aHelperStartedThroughTheDllMovesAndTheEmptyOneAnswersHarmlessly) {
    Installation installation("recovery");
    uc::Plan plan = installation.plan;
    plan.installDirectory = installation.scratch / "Gone";
    uc::StartOptions options;
    options.helperPath = windowsPathOf(UPDATER_BUILD_DIR "/updater.exe");
    options.elevation = uc::Elevation::never;
    uc::Result<uc::Helper> started = uc::startRecovery(plan, options);
    ASSERT_TRUE(started) << started.error().message() << " at " << started.error().step();
    uc::Helper helper = std::move(*started);
    EXPECT_FALSE(*started);
    EXPECT_TRUE(helper.valid());
    EXPECT_NE(helper.processId(), 0u);
    EXPECT_FALSE(helper.copied()) << "the built helper lies outside the plan's directories";
    EXPECT_EQ(started->processId(), 0u);
    EXPECT_EQ(started->executablePath(), "");
    EXPECT_EQ(started->waitForExit(1s).error().code(), uc::Errc::invalidArgument);
    EXPECT_EQ(started->waitForReady(1s).error().code(), uc::Errc::invalidArgument);

    const uc::Result<std::uint32_t> code = helper.waitForExit(60s);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 3u);
    const uc::Result<std::string> log = uc::readLog(helper.logPath());
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_NE(log->find("exit code 3"), std::string::npos) << *log;
}

TEST(clientApi, onlyValueThrowsAndOnlyWhenAskedOnAnError) {
    const uc::Plan plan{R"(C:\Program Files\Tool\)",
                        R"(C:\Staged)",
                        "2.4.10",
                        "Tool.exe",
                        R"(C:\ProgramData\Tool\update-result.json)",
                        false};
    const uc::Result<std::string> backup = uc::backupDirectory(plan);
    ASSERT_TRUE(backup);
    EXPECT_EQ(*backup, R"(C:\Program Files\Tool.update-backup-2.4.10)");
    EXPECT_EQ(uc::defaultLogPath(plan).valueOr(""), R"(C:\ProgramData\Tool\update-log.txt)");
    const uc::Result<std::string> line =
        uc::updateCommandLine(R"(C:\Program Files\Tool\updater.exe)", plan, 42);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(R"("C:\Program Files\Tool\updater.exe" --current-process-id 42)"))
        << *line;

    uc::Result<std::string> missing = uc::readLog(R"(Z:\no such directory\log.txt)");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.valueOr("fallback"), "fallback");
    EXPECT_THROW((void)missing.value(), uc::BadResultAccess);
    try {
        (void)missing.value();
    } catch (const uc::BadResultAccess& thrown) {
        EXPECT_EQ(thrown.error().code(), uc::Errc::system);
        EXPECT_EQ(thrown.error().systemCode(), 3u);
    }
    EXPECT_FALSE(uc::systemMessage(5).empty());
}

// A record written by the helper's own writer beside a failed marker: the status path alone gives
// the plan, the outcome and every detail, through the wrapper and the C accessors alike.
TEST(clientApi, theStatusPathAloneGivesTheRecordsPlanAndDetails) {
    Installation installation("record");
    const std::string dataUnix = installation.scratch.unix + "/Data";
    const std::string statusPath = installation.plan.statusPath;
    {
        // Nothing at all yet: no update.
        const uc::Result<uc::LastUpdate> none = uc::inspectLastUpdate(statusPath, "1.0.0");
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_EQ(none->outcome, uc::Outcome::none);
        EXPECT_FALSE(none->details);
    }
    writeFile(dataUnix + "/update-result.json",
              R"({"status":"failed","version":"2.0.0","reason":"helper_start"})");
    {
        // A status file without a record: the plan is unknown.
        const uc::Result<uc::LastUpdate> unknown = uc::inspectLastUpdate(statusPath, "1.0.0");
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().code(), uc::Errc::planUnknown);
    }
    // A recovery's record, which keeps the update's members: the C API tells that a recovery
    // ran, and its exit code, from the record's run and helper's exit code.
    updater::testing::OutcomeForTest record;
    record.run = "recovery";
    record.state = "ended";
    record.status = "failed";
    record.reason = "helper_start";
    record.helperExitCode = 1;
    record.failedStep = "starting the new version";
    record.systemError = 193;
    record.message = "not a valid application";
    record.relaunched = true;
    record.installDirectory = ownProgram().directory;
    record.stagedDirectory = installation.plan.stagedDirectory;
    record.backupDirectory = ownProgram().directory + ".update-backup-2.0.0";
    record.executableName = ownProgram().executable;
    record.version = "2.0.0";
    record.statusPath = statusPath;
    record.silent = true;
    ASSERT_EQ(updater::testing::writeOutcomeForTest(record), 0u);

    const uc::Result<uc::LastUpdate> last = uc::inspectLastUpdate(statusPath, "1.0.0");
    ASSERT_TRUE(last) << last.error().message() << " at " << last.error().step();
    EXPECT_EQ(last->outcome, uc::Outcome::failed);
    EXPECT_EQ(last->reason, "helper_start");
    ASSERT_TRUE(last->details);
    const uc::OutcomeDetails& details = *last->details;
    EXPECT_EQ(details.run, "recovery");
    EXPECT_EQ(details.state, "ended");
    EXPECT_EQ(details.status, "failed");
    EXPECT_EQ(details.helperExitCode, std::optional<std::uint32_t>(1));
    EXPECT_EQ(details.failedStep, "starting the new version");
    EXPECT_EQ(details.systemError, std::optional<std::uint32_t>(193));
    EXPECT_EQ(details.message, "not a valid application");
    EXPECT_FALSE(details.newVersionExitCode);
    EXPECT_TRUE(details.recoveryRan);
    EXPECT_EQ(details.recoveryExitCode, std::optional<std::uint32_t>(1));
    EXPECT_TRUE(details.relaunched);
    EXPECT_EQ(details.plan.installDirectory, ownProgram().directory);
    EXPECT_EQ(details.plan.stagedDirectory, installation.plan.stagedDirectory);
    EXPECT_EQ(details.plan.version, "2.0.0");
    EXPECT_EQ(details.plan.executableName, ownProgram().executable);
    EXPECT_EQ(details.plan.statusPath, statusPath);
    EXPECT_TRUE(details.plan.silent);

    // The same through the C accessors, the plan's texts pointing into the handle.
    updater_last_update* handle = nullptr;
    ASSERT_EQ(updater_inspect_last_update_at(statusPath.c_str(), "1.0.0", &handle), UPDATER_OK);
    updater_plan plan = UPDATER_PLAN_INIT;
    ASSERT_NE(updater_last_update_plan(handle, &plan), 0);
    EXPECT_STREQ(plan.install_directory, ownProgram().directory.c_str());
    std::uint32_t code = 0;
    EXPECT_EQ(updater_last_update_new_version_exit_code(handle, &code), 0);
    ASSERT_NE(updater_last_update_system_error(handle, &code), 0);
    EXPECT_EQ(code, 193u);
    updater_last_update_free(handle);

    // The new version's wait: the record says "ended", so it answers at once.
    const uc::Result<uc::OutcomeWait> waited = uc::waitForOutcome(statusPath, 10s);
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_EQ(waited->end, uc::RunEnd::ended);
    ASSERT_TRUE(waited->details);
    EXPECT_EQ(waited->details->failedStep, "starting the new version");
}

// A record that says "running" while no helper holds the status file or the installation: the
// helper died, whatever the caller's stop callback would say.
TEST(clientApi, aRunningRecordWithoutItsHelperIsAnInterruptedRun) {
    Installation installation("interrupted");
    updater::testing::OutcomeForTest record;
    record.state = "running";
    record.installDirectory = ownProgram().directory;
    record.stagedDirectory = installation.plan.stagedDirectory;
    record.executableName = ownProgram().executable;
    record.version = "2.0.0";
    record.statusPath = installation.plan.statusPath;
    ASSERT_EQ(updater::testing::writeOutcomeForTest(record), 0u);
    int asked = 0;
    updater_outcome_wait result{};
    ASSERT_EQ(updater_wait_for_outcome(
                  installation.plan.statusPath.c_str(), 5000,
                  [](void* context) -> int { return ++*static_cast<int*>(context), 0; }, &asked,
                  &result),
              UPDATER_OK)
        << updater_last_error()->message;
    EXPECT_EQ(result.end, UPDATER_RUN_INTERRUPTED);
    ASSERT_NE(result.details, nullptr);
    EXPECT_STREQ(updater_last_update_run_state(result.details), "running");
    EXPECT_EQ(updater_last_update_outcome(result.details), UPDATER_OUTCOME_INTERRUPTED);
    updater_last_update_free(result.details);
    EXPECT_EQ(asked, 0) << "no pause, so no ask";
    EXPECT_EQ(updater_wait_for_outcome(nullptr, 0, nullptr, nullptr, &result),
              UPDATER_E_INVALID_ARGUMENT);
}

// A real staged tree with a file another program holds without sharing: the check names it and
// the rest of the tree passes.
TEST(clientApi, checkStagedTreeNamesAFileHeldWithoutSharingAndBeginStagingTheNormalForm) {
    Installation installation("staged");
    writeFile(installation.scratch.unix + "/Staged/data/strings.txt", "hello");
    writeFile(installation.scratch.unix + "/Staged/data/held.bin", "held");
    const std::string held = installation.plan.stagedDirectory + "\\data\\held.bin";
    const std::wstring heldWide(held.begin(), held.end()); // ASCII scratch paths
    HANDLE handle = ::CreateFileW(heldWide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const uc::Result<std::vector<uc::StagedProblem>> problems =
        uc::checkStagedTree(installation.plan);
    ::CloseHandle(handle);
    ASSERT_TRUE(problems) << problems.error().message();
    ASSERT_EQ(problems->size(), 1u);
    EXPECT_EQ((*problems)[0].path, held);
    EXPECT_EQ((*problems)[0].kind, uc::StagedProblemKind::unreadable);
    EXPECT_EQ((*problems)[0].systemCode, 32u);
    EXPECT_EQ((*problems)[0].message, uc::systemMessage(32));
    const uc::Result<std::vector<uc::StagedProblem>> after = uc::checkStagedTree(installation.plan);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());

    uc::Plan spelled = installation.plan;
    spelled.stagedDirectory = installation.scratch / "x\\..\\Staged\\";
    const uc::Result<std::string> staging = uc::beginStaging(spelled);
    ASSERT_TRUE(staging) << staging.error().message();
    EXPECT_EQ(*staging, installation.plan.stagedDirectory);
}

// This test's application (guide_caller, built with the library's public headers alone) copied
// into the installation as its executable, the library's DLL beside it, and run there to its end:
// the lines it wrote (see tests/fixtures/client/guide_caller.cpp).
std::vector<std::string> runFromInstallation(const Installation& installation,
                                             const std::vector<std::string>& arguments) {
    const std::string app = installation.scratch.unix + "/App";
    std::filesystem::remove(app + "/Tool.exe");
    std::filesystem::remove(app + "/updater_client.dll");
    std::filesystem::copy_file(UPDATER_BUILD_DIR "/fixtures/guide_caller.exe", app + "/Tool.exe");
    std::filesystem::copy_file(UPDATER_BUILD_DIR "/updater_client.dll",
                               app + "/updater_client.dll");
    const std::string output = installation.scratch / "caller-output.txt";
    std::wstring line = L"\"" + std::wstring(output.begin(), output.end()) + L"\"";
    for (const std::string& argument : arguments)
        line += L" \"" + std::wstring(argument.begin(), argument.end()) + L"\"";
    const std::string program = installation.scratch / "App\\Tool.exe";
    const std::wstring programWide(program.begin(), program.end());
    std::wstring commandLine = L"\"" + programWide + L"\" " + line;
    // Its temporary directory is the scratch tree's Temp, where the clean-up looks for the
    // library's helper copies: other tests' copies stay out of its count.
    std::filesystem::create_directories(installation.scratch.unix + "/Temp");
    const std::string temporary = installation.scratch / "Temp\\";
    const std::wstring temporaryWide(temporary.begin(), temporary.end());
    wchar_t saved[32768] = {};
    const DWORD savedLength = ::GetEnvironmentVariableW(L"TMP", saved, 32768);
    ::SetEnvironmentVariableW(L"TMP", temporaryWide.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(programWide.c_str(), commandLine.data(), nullptr, nullptr,
                                          FALSE, 0, nullptr, nullptr, &startup, &process);
    ::SetEnvironmentVariableW(L"TMP", savedLength ? saved : nullptr);
    if (!started) {
        ADD_FAILURE() << "the caller did not start: " << ::GetLastError();
        return {};
    }
    const DWORD waited = ::WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    if (waited != WAIT_OBJECT_0)
        ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u);
    std::vector<std::string> lines;
    std::ifstream in(installation.scratch.unix + "/caller-output.txt", std::ios::binary);
    for (std::string text; std::getline(in, text);)
        lines.push_back(text);
    return lines;
}

// What earlier runs left goes, and nothing that merely looks like it: the library's helper
// copies (in the temporary directory, pointed here into the scratch tree, and beside the status
// file) and the backup's removal leftover. The clean-up acts for the installation its caller runs
// from: run from elsewhere (this test program), it removes nothing.
TEST(clientApi, cleanUpRemovesTheLeftoversOfEarlierRunsAndNothingElse) {
    Installation installation("cleanup");
    const std::string& root = installation.scratch.unix;
    writeFile(root + "/Temp/updater-4242-1001-0/updater.exe", "helper");
    writeFile(root + "/Temp/updater-notes/keep.txt", "mine");
    writeFile(root + "/Data/updater-7-8-9/updater.exe", "helper");
    writeFile(root + "/App.update-backup-2.0.0.removing/Tool.exe", "old");
    const uc::Result<std::size_t> notOurs = uc::cleanUp(installation.plan);
    ASSERT_FALSE(notOurs);
    EXPECT_EQ(notOurs.error().code(), uc::Errc::refused);
    EXPECT_EQ(notOurs.error().message(), "the plan is not this application's installation");
    EXPECT_TRUE(std::filesystem::exists(root + "/App.update-backup-2.0.0.removing/Tool.exe"));

    const std::vector<std::string> said =
        runFromInstallation(installation, {installation.plan.statusPath, "1.0.0",
                                           installation.plan.stagedDirectory, "2.0.0"});
    EXPECT_EQ(said, (std::vector<std::string>{"outcome 0", "details 0", "ownCleanUp 3"}));
    EXPECT_FALSE(std::filesystem::exists(root + "/Temp/updater-4242-1001-0"));
    EXPECT_FALSE(std::filesystem::exists(root + "/Data/updater-7-8-9"));
    EXPECT_FALSE(std::filesystem::exists(root + "/App.update-backup-2.0.0.removing"));
    EXPECT_TRUE(std::filesystem::exists(root + "/Temp/updater-notes/keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(root + "/App/Tool.exe"));
    EXPECT_TRUE(std::filesystem::exists(root + "/Staged/Tool.exe")) << "no record of a success";
}

// Records lie in a folder users write. One planted beside the status file, naming another
// application's folders, is no evidence for the application that reads it: no outcome, no plan,
// nothing touched. One naming the reader's own installation with a folder of the user's as its
// staged directory hands out its plan, and the clean-up of that plan still removes nothing there.
TEST(clientApi, aPlantedOutcomeRecordLeadsTheApplicationToNoActionOnFoldersNotItsOwn) {
    struct Case {
        const char* what;
        bool ownInstallation; // else another application's folder
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"another application's installation",
         false,
         {"outcome " + std::to_string(static_cast<int>(uc::Outcome::untrusted)), "details 0"}},
        {"its own installation, the user's documents as staged directory",
         true,
         {"outcome " + std::to_string(static_cast<int>(uc::Outcome::succeeded)), "details 1",
          "recordCleanUp 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation("planted");
        const std::string& root = installation.scratch.unix;
        writeFile(root + "/Other/Other.exe", "another application");
        writeFile(root + "/Other.update-backup-2.0.0/Other.exe", "planted");
        writeFile(root + "/Documents/letter.txt", "mine");
        updater::testing::OutcomeForTest record;
        record.state = "ended";
        record.status = "succeeded";
        record.installDirectory =
            c.ownInstallation ? installation.plan.installDirectory : installation.scratch / "Other";
        record.stagedDirectory = installation.scratch / "Documents";
        record.executableName = c.ownInstallation ? "Tool.exe" : "Other.exe";
        record.version = "2.0.0";
        record.statusPath = installation.plan.statusPath;
        ASSERT_EQ(updater::testing::writeOutcomeForTest(record), 0u);
        EXPECT_EQ(runFromInstallation(installation, {installation.plan.statusPath, "2.0.0"}),
                  c.said);
        EXPECT_TRUE(std::filesystem::exists(root + "/Documents/letter.txt"));
        EXPECT_TRUE(std::filesystem::exists(root + "/Other/Other.exe"));
        EXPECT_TRUE(std::filesystem::exists(root + "/Other.update-backup-2.0.0/Other.exe"));
    }
}

// A real helper holding the installation (it waits for this very process, which never exits for
// it): the wait times out, stops when the callback says so, and once the helper is killed sees no
// run any more. The callback is asked at each pause, the limit bounds it all.
TEST(clientApi, theOutcomeWaitTimesOutOrStopsWhileAHelperWorksAndSeesItsDeath) {
    Installation installation("outcome-wait");
    uc::StartOptions options;
    options.helperPath = windowsPathOf(UPDATER_BUILD_DIR "/updater.exe");
    options.elevation = uc::Elevation::never;
    uc::Result<uc::Helper> helper = uc::startUpdate(installation.plan, options);
    ASSERT_TRUE(helper) << helper.error().message() << " at " << helper.error().step();
    const uc::Result<uc::WaitResult> ready = helper->waitForReady(30s);
    ASSERT_TRUE(ready) << ready.error().message();
    ASSERT_EQ(ready->readiness, uc::Readiness::ready);
    const char* status = installation.plan.statusPath.c_str();

    updater_outcome_wait result{};
    ASSERT_EQ(updater_wait_for_outcome(status, 300, nullptr, nullptr, &result), UPDATER_OK)
        << updater_last_error()->message;
    EXPECT_EQ(result.end, UPDATER_RUN_TIMED_OUT);
    updater_last_update_free(result.details);

    int asked = 0;
    const auto stopAtTheThirdAsk = [](void* context) -> int {
        return ++*static_cast<int*>(context) >= 3 ? 1 : 0;
    };
    ASSERT_EQ(updater_wait_for_outcome(status, 30000, stopAtTheThirdAsk, &asked, &result),
              UPDATER_OK);
    EXPECT_EQ(result.end, UPDATER_RUN_CANCELLED);
    EXPECT_EQ(asked, 3);
    updater_last_update_free(result.details);

    // The wrapper's stop token, already requested: the first ask stops it.
    std::stop_source stopping;
    stopping.request_stop();
    const uc::Result<uc::OutcomeWait> stopped =
        uc::waitForOutcome(installation.plan.statusPath, 30s, stopping.get_token());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->end, uc::RunEnd::cancelled);

    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, helper->processId());
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(::TerminateProcess(process, 9));
    ::CloseHandle(process);
    ASSERT_TRUE(helper->waitForExit(10s));
    const uc::Result<uc::OutcomeWait> after = uc::waitForOutcome(installation.plan.statusPath, 10s);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->end, uc::RunEnd::interrupted);
}

} // namespace
