// A helper ended part way, as a power cut ends it, never costs a working installation. Two ways
// to end it under Wine: the test build updater_stepped ends itself at each named step of the run
// (white box: every step is covered for certain), and the test ends the real updater.exe from
// outside at moments spread over a whole run of a large tree (black box). After each stop:
// whatever stands at the backup path is the whole old version (a plain directory holding the
// executable: what recovery trusts), the install path holds the old or the new version whole
// unless the backup does, a restore's set-aside path holds what stood at the install path (part
// of the new version, or all of it), the staged tree is untouched unless the run had succeeded,
// and the status file is a complete marker or absent. Then everything still running
// from the install directory is ended (the power cut ends the new version too), the real
// `updater.exe --recover` runs, and the install path must hold a whole version that runs, with
// the backup path and the set-aside path free.
//
//   UPDATER_CRASH_SEED   seed of the black-box kill moments (default 20240611), printed
//   UPDATER_CRASH_KILLS  how many kills (default 12, at most 240); without it the kills stop, once
//                        each phase has had one, when 75 s have gone by (a loaded machine)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/plan_fixture.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/step_names.h"
#include "support/win_test_support.h"
#include "update/recover.h"

#include <tlhelp32.h>

namespace updater::testing::crash_e2e_cases {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* readyMarker = R"({"status":"ready","version":"2.0.0"})";

std::string failedMarker(std::string_view reason) {
    return R"({"status":"failed","version":"2.0.0","reason":")" + std::string(reason) + R"("})";
}

// What a status file may hold whenever it is read: one of these, whole.
bool isCompleteMarker(std::string_view text) {
    if (text == readyMarker)
        return true;
    for (const char* reason : {"helper_wait", "helper_replace", "helper_restart", "helper_cleanup"})
        if (text == failedMarker(reason))
            return true;
    return false;
}

std::string steppedExecutable() {
    return windowsPathOf(UPDATER_BUILD_DIR "/updater_stepped.exe");
}

const std::string& sampleAppBytes() {
    static const std::string bytes = readWholeFile(fixtureExecutable("sample_app")).value_or("");
    return bytes;
}

// The two versions an update swaps, as trees (relative path -> bytes, "<dir>" for a directory).
// Both are runnable: Tool.exe is the sample_app fixture, told by Tool.exe.cfg what to do when
// started without arguments.
struct Versions {
    Tree oldVersion;
    Tree newVersion;
};

void addFile(Tree& tree, const std::string& path, std::string bytes) {
    for (std::size_t slash = path.find('\\'); slash != std::string::npos;
         slash = path.find('\\', slash + 1))
        tree[path.substr(0, slash)] = "<dir>";
    tree[path] = std::move(bytes);
}

Versions smallVersions() {
    Versions v;
    addFile(v.oldVersion, "Tool.exe", sampleAppBytes());
    addFile(v.oldVersion, "Tool.exe.cfg", "sleep=0\n");
    addFile(v.oldVersion, "version.txt", "old");
    addFile(v.oldVersion, "data\\settings.ini", "old settings");
    // Copied in this order: Tool.exe, Tool.exe.cfg, lib\新.dll, version.txt.
    addFile(v.newVersion, "Tool.exe", sampleAppBytes());
    addFile(v.newVersion, "version.txt", "new");
    addFile(v.newVersion, "lib\\新.dll", "new library");
    return v;
}

// Enough files, and files large enough, that copying the new version and removing the old one
// take a while under Wine. The same bytes for every seed, so runs compare.
Versions largeVersions() {
    std::mt19937_64 random(7);
    const auto bytes = [&random](std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t word = random();
            for (std::size_t j = 0; j < 8 && i + j < size; ++j)
                out[i + j] = static_cast<char>(word >> (8 * j));
        }
        return out;
    };
    const auto name = [](const char* prefix, std::size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%03zu", prefix, n);
        return std::string(text);
    };
    Versions v = smallVersions();
    for (std::size_t d = 0; d < 16; ++d)
        for (std::size_t f = 0; f < 20; ++f)
            addFile(v.newVersion, name("module", d) + "\\" + name("part", f) + ".bin",
                    bytes(1024 + random() % (24 * 1024)));
    for (std::size_t b = 0; b < 3; ++b)
        addFile(v.newVersion, "assets\\" + name("pack", b) + ".pak", bytes(4 << 20));
    for (std::size_t d = 0; d < 10; ++d)
        for (std::size_t f = 0; f < 20; ++f)
            addFile(v.oldVersion, name("module", d) + "\\" + name("old", f) + ".bin",
                    bytes(1024 + random() % (24 * 1024)));
    for (std::size_t b = 0; b < 2; ++b)
        addFile(v.oldVersion, "assets\\" + name("pack", b) + ".pak", bytes(3 << 20));
    return v;
}

std::size_t fileCount(const Tree& tree) {
    return static_cast<std::size_t>(
        std::ranges::count_if(tree, [](const auto& entry) { return entry.second != "<dir>"; }));
}

// Byte-for-byte equality of two trees; on a difference, names the first few paths.
::testing::AssertionResult sameTree(const Tree& actual, const Tree& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "trees differ:";
    int shown = 0;
    for (const auto& [path, bytes] : expected) {
        const auto found = actual.find(path);
        if ((found == actual.end() || found->second != bytes) && shown++ < 5)
            failure << "\n  " << (found == actual.end() ? "missing: " : "differs: ") << path;
    }
    for (const auto& entry : actual)
        if (!expected.contains(entry.first) && shown++ < 5)
            failure << "\n  unexpected: " << entry.first;
    return failure;
}

// Each entry of `part` is in `whole`, a file as a prefix of its bytes (a copy cut short).
bool isPartOf(const Tree& part, const Tree& whole) {
    return std::ranges::all_of(part, [&](const auto& entry) {
        const auto found = whole.find(entry.first);
        return found != whole.end() &&
               (entry.second == "<dir>" ? found->second == "<dir>"
                                        : found->second.starts_with(entry.second));
    });
}

void writeTree(const std::string& root, const Tree& tree) {
    makeDirectories(root);
    for (const auto& [path, bytes] : tree) {
        if (bytes == "<dir>")
            makeDirectories(root + "\\" + path);
        else
            writeWholeFile(root + "\\" + path, bytes);
    }
}

// An installation of the old version, a staged new version and no status file yet, in a scratch
// directory. The new version reports itself when started and then runs on (a succeeding run) or
// ends at once (a run that fails in the startup watch and rolls back).
enum class NewVersion { runsOn, endsAtOnce };

struct Scene {
    Scene(std::string_view label, Versions versions, NewVersion behaviour)
        : root(label), current(root / "App"), staged(root / "Staged"),
          backup(current + ".update-backup-2.0.0"), removing(backup + ".removing"),
          setAside(current + ".update-restore-2.0.0"), statusDirectory(root / "Data"),
          statusPath(statusDirectory + "\\update-result.json"),
          newVersionReport(root / "new-version.txt"), oldVersion(std::move(versions.oldVersion)),
          newVersion(std::move(versions.newVersion)) {
        addFile(newVersion, "Tool.exe.cfg",
                "report=" + newVersionReport + "\n" +
                    (behaviour == NewVersion::runsOn ? "sleep=forever\n" : "sleep=0\n"));
        writeTree(current, oldVersion);
        writeTree(staged, newVersion);
        makeDirectories(statusDirectory);
    }

    std::string plan() const {
        return " --current-directory " + inQuotes(current) + " --staged-directory " +
               inQuotes(staged) + " --backup-directory " + inQuotes(backup) +
               " --executable-name Tool.exe --version 2.0.0 --status-path " + inQuotes(statusPath);
    }
    std::string arguments(std::string_view pid = noSuchProcess) const {
        return " --current-process-id " + std::string(pid) + plan() + " --silent";
    }

    std::vector<std::string> temporaryStatusFiles() const {
        std::vector<std::string> out;
        for (const auto& entry : treeOf(statusDirectory))
            if (entry.first.starts_with("update-result.json.tmp-"))
                out.push_back(entry.first);
        return out;
    }

    ScratchDirectory root;
    std::string current, staged, backup, removing, setAside, statusDirectory, statusPath,
        newVersionReport;
    Tree oldVersion, newVersion;
};

// Ends every process whose executable lies in `directory` or below, as the power cut that
// stopped the helper ends the new version it had started. Returns how many it ended.
int endProgramsRunningFrom(const std::string& directory) {
    std::wstring prefix = platform::widen(directory + "\\");
    ::CharLowerW(prefix.data());
    int ended = 0;
    for (int round = 0; round < 100; ++round) {
        int found = 0;
        platform::FileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = snapshot.valid() && ::Process32FirstW(snapshot.get(), &entry); more;
             more = ::Process32NextW(snapshot.get(), &entry)) {
            platform::KernelHandle process(
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                              FALSE, entry.th32ProcessID));
            if (!process.valid())
                continue;
            std::wstring image(32768, L'\0');
            auto size = static_cast<DWORD>(image.size());
            if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size))
                continue;
            image.resize(size);
            ::CharLowerW(image.data());
            if (!image.starts_with(prefix))
                continue;
            ++found;
            ::TerminateProcess(process.get(), 0xDEAD);
            ::WaitForSingleObject(process.get(), 5000);
        }
        if (found == 0)
            return ended;
        ended += found;
    }
    ADD_FAILURE() << "programs keep running from " << directory;
    return ended;
}

// What a stop left, as found on disk.
enum class Found {
    untouched,      // the old version at the install path, nothing moved
    movedAside,     // the old version at the backup path, nothing at the install path
    copying,        // the old version at the backup path, part of the new one at the install path
    copied,         // the old version at the backup path, the new one whole at the install path
    removingBackup, // the new version installed, the backup renamed for removal
    cleaningUp,     // the new version installed, the backup gone, the run not over
    finished,       // the run was over
};

const char* foundName(Found found) {
    switch (found) {
    case Found::untouched:
        return "untouched";
    case Found::movedAside:
        return "moved-aside";
    case Found::copying:
        return "copying";
    case Found::copied:
        return "copied";
    case Found::removingBackup:
        return "removing-backup";
    case Found::cleaningUp:
        return "cleaning-up";
    case Found::finished:
        return "finished";
    }
    return "?";
}

struct Inspection {
    Found found = Found::untouched;
    bool backupStood = false;
    bool setAsideStood = false; // a restore's set-aside tree was left
    std::optional<std::string> status;
    bool stagedExists = false;
    Tree staged;
};

// Checks what a stop left against the invariants and says which state it is.
::testing::AssertionResult inspectStop(const Scene& scene, Inspection& out) {
    out.status = readWholeFile(scene.statusPath);
    if (out.status && !isCompleteMarker(*out.status))
        return ::testing::AssertionFailure()
               << "the status file is neither absent nor a complete marker: " << *out.status;
    out.stagedExists = pathExists(scene.staged);
    out.staged = treeOf(scene.staged);
    const bool stagedWhole = out.stagedExists && out.staged == scene.newVersion;
    const bool removalLeftover = pathExists(scene.removing);
    const bool installExists = pathExists(scene.current);
    const Tree install = treeOf(scene.current);

    // A restore sets aside only what stood at the install path, which during an update is the
    // new version or part of it; it is never the only copy of a version while a backup stands.
    out.setAsideStood = pathExists(scene.setAside);
    if (out.setAsideStood && !isPartOf(treeOf(scene.setAside), scene.newVersion))
        return ::testing::AssertionFailure()
               << "the set-aside path holds other than part of the new version";

    if (pathExists(scene.backup)) {
        out.backupStood = true;
        const Result<BackupState> trusted =
            examineBackup(scene.backup, "Tool.exe", systemFileSystem());
        if (!trusted || *trusted != BackupState::whole)
            return ::testing::AssertionFailure()
                   << "the backup path holds what recovery would not trust";
        if (::testing::AssertionResult whole = sameTree(treeOf(scene.backup), scene.oldVersion);
            !whole)
            return ::testing::AssertionFailure()
                   << "the backup path holds other than the whole old version: " << whole.message();
        if (!stagedWhole)
            return ::testing::AssertionFailure() << "the staged tree changed before the run ended";
        if (!installExists)
            out.found = Found::movedAside;
        else if (install == scene.newVersion)
            out.found = Found::copied;
        else if (isPartOf(install, scene.newVersion))
            out.found = Found::copying;
        else
            return ::testing::AssertionFailure()
                   << "the install path holds other than part of the new version";
        return ::testing::AssertionSuccess();
    }
    if (install == scene.oldVersion && installExists) {
        if (!stagedWhole || removalLeftover)
            return ::testing::AssertionFailure()
                   << "the old version is in place but the staged tree or a removal changed";
        out.found = Found::untouched;
        return ::testing::AssertionSuccess();
    }
    if (install == scene.newVersion && installExists) {
        if (removalLeftover) {
            if (!stagedWhole)
                return ::testing::AssertionFailure()
                       << "the staged tree changed while the backup was still being removed";
            out.found = Found::removingBackup;
        } else {
            out.found = out.status ? Found::cleaningUp : Found::finished;
        }
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "nothing at the backup path and neither version whole at the install path: "
           << (installExists ? sameTree(install, scene.oldVersion).message() : "nothing there");
}

// Starts the installed Tool.exe with settings of its own: it must run and report from there.
::testing::AssertionResult installationRuns(const Scene& scene) {
    const std::string report = scene.root / "run-check.txt";
    removeEverything(report);
    const std::string exe = scene.current + "\\Tool.exe";
    const std::optional<std::uint32_t> code =
        runProgram(exe, inQuotes(exe) + " report=" + report + " sleep=0", 30s);
    if (code != 0u)
        return ::testing::AssertionFailure() << "the installed Tool.exe did not run to exit 0";
    const std::optional<Report> ran = waitForReport(report);
    if (!ran || ran->at("module") != exe)
        return ::testing::AssertionFailure()
               << "the installed Tool.exe did not report from " << exe;
    return ::testing::AssertionSuccess();
}

struct Recovery {
    std::uint32_t exitCode = 0;
    bool newVersionInstalled = false;
};

// Runs the real `updater.exe --recover` over what a stop left (everything from the install
// directory already ended), and checks what it must leave: a whole version that runs at the
// install path, the backup path free, no leftovers, the staged tree as it was, the status file
// the recovery marker after a restore and otherwise as it was.
Recovery recoverAndCheck(const Scene& scene, const Inspection& stop) {
    const std::string exe = updaterExecutable();
    const std::optional<std::uint32_t> code =
        runProgram(exe, inQuotes(exe) + scene.plan() + " --recover", 60s);
    const bool oldVersionBack = stop.backupStood || stop.found == Found::untouched;
    EXPECT_EQ(code, stop.backupStood ? 1u : 0u);
    EXPECT_FALSE(pathExists(scene.setAside));
    EXPECT_TRUE(
        sameTree(treeOf(scene.current), oldVersionBack ? scene.oldVersion : scene.newVersion));
    EXPECT_FALSE(pathExists(scene.backup));
    EXPECT_FALSE(pathExists(scene.removing));
    EXPECT_EQ(scene.temporaryStatusFiles(), std::vector<std::string>{});
    EXPECT_EQ(pathExists(scene.staged), stop.stagedExists);
    EXPECT_TRUE(sameTree(treeOf(scene.staged), stop.staged)) << "recovery never touches it";
    // With no helper running, a ready marker is stale: recovery removes it.
    const std::optional<std::string> statusAfter =
        stop.backupStood             ? std::optional(failedMarker("helper_replace"))
        : stop.status == readyMarker ? std::nullopt
                                     : stop.status;
    EXPECT_EQ(readWholeFile(scene.statusPath), statusAfter);
    EXPECT_TRUE(installationRuns(scene));
    return Recovery{code.value_or(0xFFFFFFFF), !oldVersionBack};
}

std::optional<std::uint32_t> runStoppedAt(const Scene& scene, std::string_view step) {
    const ScopedVariable stopAt(stopAtVariable, step);
    const std::string exe = steppedExecutable();
    return runProgram(exe, inQuotes(exe) + scene.arguments(), 60s);
}

// ---------------------------------------------------------------------------------------------
// White box: the test build stops at each step.

struct StopCase {
    const char* at;           // UPDATER_STOP_AT
    NewVersion newVersion;    // runsOn: a succeeding run; endsAtOnce: a rolled-back one
    Found found;              // what the stop leaves
    const char* statusReason; // the status file then: nullptr for the ready marker
    bool stagedRemoved = false;
    bool setAside = false; // a restore's set-aside tree is left (the whole new version)
};

const StopCase stopCases[] = {
    {"ready-written", NewVersion::runsOn, Found::untouched, nullptr},
    {"waited", NewVersion::runsOn, Found::untouched, nullptr},
    {"moved-aside", NewVersion::runsOn, Found::movedAside, nullptr},
    {"file-copied:1", NewVersion::runsOn, Found::copying, nullptr},
    {"file-copied:2", NewVersion::runsOn, Found::copying, nullptr},
    {"file-copied:3", NewVersion::runsOn, Found::copying, nullptr},
    {"file-copied:4", NewVersion::runsOn, Found::copied, nullptr},
    {"copied", NewVersion::runsOn, Found::copied, nullptr},
    {"new-version-started", NewVersion::runsOn, Found::copied, nullptr},
    {"watch-passed", NewVersion::runsOn, Found::copied, nullptr},
    {"backup-renamed", NewVersion::runsOn, Found::removingBackup, nullptr},
    {"backup-removed", NewVersion::runsOn, Found::cleaningUp, nullptr},
    {"staged-removed", NewVersion::runsOn, Found::cleaningUp, nullptr, true},
    {"restore-set-aside", NewVersion::endsAtOnce, Found::movedAside, nullptr, false, true},
    {"restored", NewVersion::endsAtOnce, Found::untouched, nullptr, false, true},
    {"set-aside-removed", NewVersion::endsAtOnce, Found::untouched, nullptr},
    {"failed-marker-written", NewVersion::endsAtOnce, Found::untouched, "helper_restart"},
};

// Test names and failure messages show the step, not the bytes of the case.
void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.at;
}

class StoppedAtStep : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedAtStep, leavesTheBackupWholeAndRecoveryARunnableInstallation) {
    const StopCase& c = GetParam();
    Scene scene("crash-step", smallVersions(), c.newVersion);
    ASSERT_EQ(fileCount(scene.newVersion), 4u) << "the file-copied cases count on four files";

    ASSERT_EQ(runStoppedAt(scene, c.at), stoppedAtStepExitCode) << "the run never reached " << c.at;
    const int endedPrograms = endProgramsRunningFrom(scene.current);

    Inspection stop;
    ASSERT_TRUE(inspectStop(scene, stop));
    EXPECT_STREQ(foundName(stop.found), foundName(c.found));
    EXPECT_EQ(stop.status,
              c.statusReason ? failedMarker(c.statusReason) : std::string(readyMarker));
    EXPECT_EQ(stop.stagedExists, !c.stagedRemoved);
    EXPECT_EQ(stop.setAsideStood, c.setAside);
    if (c.setAside) {
        EXPECT_EQ(treeOf(scene.setAside), scene.newVersion);
    }
    const std::optional<StepPoint> point = parseStepLabel(c.at);
    ASSERT_TRUE(point);
    if (point->step == Step::fileCopied) {
        const Tree install = treeOf(scene.current);
        EXPECT_EQ(fileCount(install), point->count) << "each file counted once it is whole";
        for (const auto& [path, bytes] : install)
            EXPECT_EQ(bytes, scene.newVersion.at(path)) << path;
    }
    // The new version runs from the moment it is started until the power cut, unless it ends at
    // once; the steps are declared in the order a run reaches them.
    const bool newVersionRan =
        c.newVersion == NewVersion::runsOn && point->step >= Step::newVersionStarted;
    EXPECT_EQ(endedPrograms, newVersionRan ? 1 : 0);

    recoverAndCheck(scene, stop);
}

INSTANTIATE_TEST_SUITE_P(crash, StoppedAtStep, ::testing::ValuesIn(stopCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             std::string name = param.param.at;
                             std::ranges::replace(name, '-', '_');
                             std::ranges::replace(name, ':', '_');
                             return name;
                         });

TEST(crashSteppedBuild, onlyTheTestBuildCarriesTheStepNames) {
    const std::optional<std::string> shipped = readWholeFile(updaterExecutable());
    const std::optional<std::string> stepped = readWholeFile(steppedExecutable());
    ASSERT_TRUE(shipped && stepped);
    for (const StepName& entry : stepNames) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(shipped->find(entry.name), std::string::npos);
        EXPECT_NE(stepped->find(entry.name), std::string::npos);
    }
}

TEST(crashSteppedBuild, aNameOfNoStepEndsItBeforeAnythingIsTouched) {
    Scene scene("crash-unknown-step", smallVersions(), NewVersion::runsOn);
    const Tree before = treeOf(scene.root.path());
    for (const char* name : {"moved_aside", "file-copied:0", "copied:1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(runStoppedAt(scene, name), unknownStepExitCode);
        EXPECT_EQ(treeOf(scene.root.path()), before);
    }
}

// ---------------------------------------------------------------------------------------------
// Black box: the real updater.exe ended from outside.

// Moments of one run, in ms since the helper was started; -1 until seen.
struct Timeline {
    long ready = -1;     // the ready marker is in place
    long waitEnded = -1; // the main application has ended
    long moved = -1;     // something stands at the backup path
    long started = -1;   // the new version has reported
    long cleanup = -1;   // the backup path is free again
    long ended = -1;     // the helper has ended
};

// The helper's run against a main application that ends by itself after a while, watched from
// outside by polling the disk.
class WatchedRun {
  public:
    explicit WatchedRun(const Scene& scene) : scene_(scene) {
        const std::string sleeper = fixtureExecutable("sleeper");
        application_ = startProgram(sleeper, inQuotes(sleeper) + " 700");
        const std::string exe = updaterExecutable();
        start_ = Clock::now();
        helper_ =
            startProgram(exe, inQuotes(exe) + scene.arguments(std::to_string(application_.id)));
    }
    ~WatchedRun() {
        terminate(helper_);
        terminate(application_);
    }
    WatchedRun(const WatchedRun&) = delete;
    WatchedRun& operator=(const WatchedRun&) = delete;

    bool valid() const { return application_.process.valid() && helper_.process.valid(); }
    long elapsed() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

    // Looks once at what can be seen, and notes each moment the first time it is seen. A moment
    // once seen is not looked for again: every look is a round trip to Wine's server, and the
    // polls come every 2 ms.
    void poll() {
        const long now = elapsed();
        const auto note = [now](long& moment, auto seen) {
            if (moment < 0 && seen())
                moment = now;
        };
        note(timeline.ready, [&] { return readWholeFile(scene_.statusPath) == readyMarker; });
        note(timeline.waitEnded, [&] { return waitForExit(application_, 0ms).has_value(); });
        if (timeline.moved < 0 || timeline.cleanup < 0) {
            const bool backupThere = pathExists(scene_.backup);
            note(timeline.moved, [&] { return backupThere; });
            note(timeline.cleanup, [&] { return timeline.moved >= 0 && !backupThere; });
        }
        note(timeline.started, [&] { return pathExists(scene_.newVersionReport); });
        if (timeline.ended < 0 && (exitCode = waitForExit(helper_, 0ms)))
            timeline.ended = now;
    }

    // Polls until `condition` holds or the helper has ended, at most `limit`.
    template <typename Condition> void pollUntil(Condition condition, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        for (poll(); !condition() && timeline.ended < 0 && Clock::now() < deadline; poll())
            std::this_thread::sleep_for(2ms);
    }

    // Ends the helper and the main application as a power cut would; returns the moment.
    long cutPower() {
        const long now = elapsed();
        ::TerminateProcess(helper_.process.get(), 0xDEAD);
        ::TerminateProcess(application_.process.get(), 0xDEAD);
        EXPECT_TRUE(waitForExit(helper_, 10s));
        EXPECT_TRUE(waitForExit(application_, 10s));
        return now;
    }

    Timeline timeline;
    std::optional<std::uint32_t> exitCode;

  private:
    const Scene& scene_;
    StartedProcess application_;
    StartedProcess helper_;
    Clock::time_point start_;
};

// Where in a run a kill lands: each phase starts at a moment watched for in the run itself and
// lasts as long as it did in the measured run. The clean-up is placed from the new version's
// report on, not from the backup path's clearing, which depends on how the helper removes the
// backup (what is under test): it starts when the backup path was free again in the measured run,
// or at the latest 4.8 s after the report, as the 5 s startup watch starts a little before it.
enum class Phase { beforeReady, waiting, afterMove, copying, watching, cleaningUp };
constexpr Phase phases[] = {Phase::beforeReady, Phase::waiting,  Phase::afterMove,
                            Phase::copying,     Phase::watching, Phase::cleaningUp};

const char* phaseName(Phase phase) {
    switch (phase) {
    case Phase::beforeReady:
        return "before-ready";
    case Phase::waiting:
        return "waiting";
    case Phase::afterMove:
        return "after-move";
    case Phase::copying:
        return "copying";
    case Phase::watching:
        return "watching";
    case Phase::cleaningUp:
        return "cleaning-up";
    }
    return "?";
}

// From the new version's report to the start of the clean-up, in the measured run.
long cleanUpAfterReport(const Timeline& m) {
    return std::min(4800L, m.cleanup - m.started);
}

// The phase's start in `t` (-1 while unseen), given the measured run `m`.
long phaseStart(Phase phase, const Timeline& t, const Timeline& m) {
    switch (phase) {
    case Phase::beforeReady:
        return 0;
    case Phase::waiting:
        return t.ready;
    case Phase::afterMove:
    case Phase::copying:
        return t.moved;
    case Phase::watching:
        return t.started;
    case Phase::cleaningUp:
        return t.started < 0 ? -1 : t.started + cleanUpAfterReport(m);
    }
    return -1;
}

// The phase's length in the measured run.
long phaseLength(Phase phase, const Timeline& m) {
    switch (phase) {
    case Phase::beforeReady:
        return m.ready;
    case Phase::waiting:
        return std::max(0L, m.waitEnded - m.ready);
    case Phase::afterMove:
        return std::min(10L, m.started - m.moved);
    case Phase::copying:
        return m.started - m.moved;
    case Phase::watching:
        return cleanUpAfterReport(m);
    case Phase::cleaningUp:
        return m.ended - m.started - cleanUpAfterReport(m);
    }
    return 0;
}

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(crashKilledHelper,
     atMomentsSpreadOverARunNothingIsLostAndRecoveryLeavesARunnableInstallation) {
    const std::uint64_t seed = environmentNumber("UPDATER_CRASH_SEED", 20240611);
    const std::size_t kills =
        std::clamp<std::size_t>(environmentNumber("UPDATER_CRASH_KILLS", 12), 1, 240);
    const bool timeBound = std::getenv("UPDATER_CRASH_KILLS") == nullptr;
    std::printf("[ crash    ] seed %llu (UPDATER_CRASH_SEED), %zu kills (UPDATER_CRASH_KILLS)\n",
                static_cast<unsigned long long>(seed), kills);
    const Versions versions = largeVersions();
    std::printf(
        "[ crash    ] new version: %zu files, %zu bytes; old version: %zu files\n",
        fileCount(versions.newVersion),
        [&] {
            std::size_t total = 0;
            for (const auto& entry : versions.newVersion)
                total += entry.second.size();
            return total;
        }(),
        fileCount(versions.oldVersion));

    // One run to its end, to measure how long each phase lasts.
    Timeline measured;
    {
        Scene scene("crash-measure", versions, NewVersion::runsOn);
        WatchedRun run(scene);
        ASSERT_TRUE(run.valid());
        run.pollUntil([] { return false; }, 90s);
        measured = run.timeline;
        endProgramsRunningFrom(scene.current);
        ASSERT_EQ(run.exitCode, 0u);
        ASSERT_TRUE(measured.ready >= 0 && measured.moved >= 0 && measured.started >= 0 &&
                    measured.cleanup >= 0 && measured.ended >= 0)
            << "every phase of the run was seen";
        EXPECT_TRUE(sameTree(treeOf(scene.current), scene.newVersion));
        EXPECT_FALSE(pathExists(scene.staged));
        std::printf("[ crash    ] unkilled run (ms): ready %ld, wait ended %ld, moved %ld, new "
                    "version up %ld, clean-up %ld, end %ld\n",
                    measured.ready, measured.waitEnded, measured.moved, measured.started,
                    measured.cleanup, measured.ended);
    }

    // The phases in turn, each kill at a fraction of its phase drawn from the seed.
    std::mt19937_64 random(seed);
    const auto testStart = Clock::now();
    std::size_t done = 0;
    for (std::size_t i = 0; i < kills; ++i) {
        // Past a first kill in every phase, the default run stops when it has gone on long enough.
        if (timeBound && i >= std::size(phases) && Clock::now() - testStart > 75s) {
            std::printf("[ crash    ] time budget spent: stopped after %zu kills\n", done);
            break;
        }
        const Phase phase = phases[i % std::size(phases)];
        const double fraction = static_cast<double>(random() >> 11) * 0x1.0p-53;
        const long offset = static_cast<long>(
            fraction * static_cast<double>(std::max(0L, phaseLength(phase, measured))));
        SCOPED_TRACE(std::string("kill ") + std::to_string(i + 1) + " " + phaseName(phase));

        Scene scene("crash-kill", versions, NewVersion::runsOn);
        long killedAt = -1;
        long endedAt = -1;
        long plannedAt = -1;
        {
            WatchedRun run(scene);
            ASSERT_TRUE(run.valid());
            run.pollUntil(
                [&] {
                    const long start = phaseStart(phase, run.timeline, measured);
                    plannedAt = start < 0 ? -1 : start + offset;
                    return plannedAt >= 0 && run.elapsed() >= plannedAt;
                },
                90s);
            if (run.timeline.ended < 0) {
                killedAt = run.cutPower();
            } else {
                endedAt = run.timeline.ended;
                EXPECT_EQ(run.exitCode, 0u) << "a run that was not killed succeeds";
            }
        }
        endProgramsRunningFrom(scene.current);

        Inspection stop;
        const ::testing::AssertionResult held = inspectStop(scene, stop);
        EXPECT_TRUE(held);
        if (!held) {
            std::printf(
                "[ crash    ] kill %2zu %-12s planned %5ld ms, killed at %5ld ms: LOST (%s)\n",
                i + 1, phaseName(phase), plannedAt, killedAt, held.message());
            continue;
        }
        const Recovery recovery = recoverAndCheck(scene, stop);
        ++done;
        std::printf("[ crash    ] kill %2zu %-12s planned %5ld ms, %s %5ld ms: found %-15s "
                    "recover exit %u, %s version runs\n",
                    i + 1, phaseName(phase), plannedAt, killedAt >= 0 ? "killed at" : "ended at ",
                    killedAt >= 0 ? killedAt : endedAt, foundName(stop.found), recovery.exitCode,
                    recovery.newVersionInstalled ? "new" : "old");
        std::fflush(stdout);
    }
    if (!::testing::Test::HasFailure())
        std::printf("[ crash    ] seed %llu: %zu kills, nothing lost\n",
                    static_cast<unsigned long long>(seed), done);
}

} // namespace
} // namespace updater::testing::crash_e2e_cases
