// The library as applications take it: updater_client.dll through its C API and the C++20
// wrapper, under Wine. This file is compiled as C++20 against the public headers only: what it
// uses, an application can. Each error keeps the helper's message or the Win32 code exactly as
// they came, and says which step failed on which path.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "updater_client/updater_client.hpp"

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
         installation.plan.installDirectory},
        {"an invalid version through an update's start",
         [](Installation& i) {
             uc::Plan plan = i.plan;
             plan.version = "2.0";
             uc::Result<uc::Helper> started = uc::startUpdate(plan, uc::StartOptions{});
             return started ? uc::Status() : uc::Status(started.error());
         },
         uc::Errc::planRefused, 0, "invalid version", "checking the plan",
         installation.plan.installDirectory},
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
    }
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
    const updater_plan empty{};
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

} // namespace
