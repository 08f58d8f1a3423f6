// The real updater.exe under Wine (in silent mode but for the windowed run at the end), with
// sample_app playing the main application and the new version: what lands on disk, in the status
// file, and what the new version was started with. The 5-second startup watch and the 1.2-second
// pause after a rollback are real here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plan_fixture.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_screen.h"
#include "support/win_test_support.h"

namespace updater::testing::update_e2e_cases {
namespace {

using namespace std::chrono_literals;

// The updater's own run: a few seconds of Wine start-up, the 5 s watch or the 1.2 s pause.
constexpr auto updaterLimit = 30s;

// Byte-for-byte equality of two trees; on a difference, names the paths (not the bytes).
::testing::AssertionResult sameTree(const Tree& actual, const Tree& expected) {
    ::testing::Message differences;
    bool differ = false;
    for (const auto& [path, bytes] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end())
            differences << "\n  missing: " << path;
        else if (found->second != bytes)
            differences << "\n  differs: " << path << " (" << found->second.size()
                        << " bytes, expected " << bytes.size() << ")";
        differ = differ || found == actual.end() || found->second != bytes;
    }
    for (const auto& entry : actual) {
        if (!expected.contains(entry.first)) {
            differences << "\n  unexpected: " << entry.first;
            differ = true;
        }
    }
    if (!differ)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trees differ:" << differences;
}

// Polls every 20 ms, at most `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Whether the executable's PE header names the console subsystem (IMAGE_SUBSYSTEM_WINDOWS_CUI).
bool isConsoleProgram(const std::string& path) {
    const std::optional<std::string> image = readWholeFile(path);
    if (!image || image->size() < 0x40)
        return false;
    const auto byteAt = [&](std::size_t at) {
        return at < image->size() ? static_cast<unsigned char>((*image)[at]) : 0u;
    };
    const std::size_t header = byteAt(0x3C) | byteAt(0x3D) << 8 | byteAt(0x3E) << 16;
    if (header + 94 > image->size())
        return false;
    // The PE signature (4 bytes), the file header (20), then Subsystem at 68 in the optional one.
    const unsigned subsystem = byteAt(header + 92) | byteAt(header + 93) << 8;
    return image->compare(header, 4, std::string("PE\0\0", 4)) == 0 &&
           subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

bool isRunning(const std::string& id) {
    platform::KernelHandle process(
        ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(id))));
    return process.valid() && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// An install directory with an old version and a staged new version whose executable is
// sample_app; the new version's settings file says where it reports, where it marks that it ran
// and how long it runs.
struct Update {
    explicit Update(std::string_view label, std::string_view installName = "App",
                    std::string_view newVersionSettings = "sleep=forever\n")
        : root(label), current(root / installName), staged(root / "Staged"),
          backup(current + ".update-backup-2.0.0"), statusPath(root / "Data\\update-result.json"),
          newVersionReport(root / "new-version.txt"), newVersionRan(root / "new-version-ran") {
        makeDirectories(current + "\\data");
        writeWholeFile(current + "\\Tool.exe", "old version");
        writeWholeFile(current + "\\data\\settings.ini", "old settings");
        makeDirectories(staged + "\\lib");
        EXPECT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                                platform::extendedPath(staged + "\\Tool.exe").c_str(), FALSE));
        writeWholeFile(staged + "\\lib\\新.dll", "new library");
        makeDirectories(statusPath.substr(0, statusPath.rfind('\\')));
        writeWholeFile(statusPath, "not yet written");
        oldTree = treeOf(current);
        setNewVersionSettings(newVersionSettings);
    }

    // Settings that name paths of this update are given once it exists.
    void setNewVersionSettings(std::string_view settings) {
        EXPECT_TRUE(writeWholeFile(staged + "\\Tool.exe.cfg", "report=" + newVersionReport +
                                                                  "\nran=" + newVersionRan + "\n" +
                                                                  std::string(settings)));
        stagedTree = treeOf(staged);
    }

    std::string arguments(std::string_view pid = noSuchProcess) const {
        return std::string(" --current-process-id ") + std::string(pid) + " --current-directory " +
               inQuotes(current) + " --staged-directory " + inQuotes(staged) +
               " --backup-directory " + inQuotes(backup) +
               " --executable-name Tool.exe --version 2.0.0 --status-path " + inQuotes(statusPath) +
               (silent ? " --silent" : "") + extraArguments;
    }

    // With `withoutConsole`, the helper is started as a GUI application starts it: with no
    // console of its own to pass on. Wine then gives a console program that the helper starts a
    // console host of its own, which starts in the program's working directory (the install
    // directory) and outlives the program for a moment. Started from this console test program
    // instead, the helper passes the test's console on and no host is started.
    StartedProcess startUpdater(std::string_view pid = noSuchProcess,
                                std::string_view workingDirectory = {}) const {
        const std::string exe = updaterExecutable();
        return startProgram(exe, inQuotes(exe) + arguments(pid), workingDirectory,
                            withoutConsole ? DETACHED_PROCESS : 0);
    }

    std::optional<std::uint32_t> runUpdater() const {
        const std::string exe = updaterExecutable();
        return runProgram(exe, inQuotes(exe) + arguments(), updaterLimit, {},
                          withoutConsole ? DETACHED_PROCESS : 0);
    }

    std::optional<std::string> marker() const { return readWholeFile(statusPath); }

    std::optional<Report> newVersion() const { return waitForReport(newVersionReport); }

    void expectOldVersionBack() const {
        EXPECT_TRUE(sameTree(treeOf(current), oldTree));
        EXPECT_FALSE(pathExists(backup));
        EXPECT_FALSE(pathExists(backup + ".removing"));
        EXPECT_TRUE(sameTree(treeOf(staged), stagedTree)) << "the staged tree is only ever read";
    }

    // After a successful update: the staged tree in place, the rest gone, the new version up.
    void expectUpdatedAndRunning(std::string_view expectedCommandLine) {
        EXPECT_TRUE(sameTree(treeOf(current), stagedTree));
        EXPECT_FALSE(pathExists(backup));
        EXPECT_FALSE(pathExists(staged));
        EXPECT_FALSE(pathExists(statusPath));
        const std::optional<Report> report = newVersion();
        ASSERT_TRUE(report);
        ASSERT_TRUE(isRunning(report->at("pid"))) << "the new version keeps running";
        reaper.add(static_cast<std::uint32_t>(std::stoul(report->at("pid"))));
        EXPECT_EQ(report->at("cwd"), current);
        EXPECT_EQ(report->at("commandLine"), expectedCommandLine);
        EXPECT_EQ(report->at("stdout"), "char");
    }

    ScratchDirectory root;
    std::string current, staged, backup, statusPath, newVersionReport, newVersionRan;
    Tree oldTree, stagedTree;
    bool silent = true;
    std::string extraArguments; // appended to the command line as they are
    bool withoutConsole = false;
    ProcessReaper reaper; // declared after root: processes end before their directories go
};

constexpr const char* readyMarker = R"({"status":"ready","version":"2.0.0"})";

std::string failedMarker(std::string_view reason) {
    std::string out = R"({"status":"failed","version":"2.0.0","reason":")";
    out += reason;
    out += R"("})";
    return out;
}

TEST(update, replacesTheInstallOnceTheMainApplicationHasEndedAndLeavesTheNewVersionRunning) {
    Update update("update-success");
    const std::string mainReport = update.root / "main-application.txt";
    const std::string sampleApp = fixtureExecutable("sample_app");
    StartedProcess mainApplication =
        startProgram(sampleApp, inQuotes(sampleApp) + " report=" + mainReport + " sleep=forever");
    ASSERT_TRUE(mainApplication.process.valid());
    update.reaper.add(mainApplication.id);

    StartedProcess updater = update.startUpdater(std::to_string(mainApplication.id));
    ASSERT_TRUE(updater.process.valid());
    ASSERT_TRUE(eventually([&] { return update.marker() == readyMarker; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(waitForExit(updater, 0ms)) << "the helper waits for the main application";
    EXPECT_TRUE(sameTree(treeOf(update.current), update.oldTree)) << "nothing moves while it waits";

    terminate(mainApplication);
    EXPECT_EQ(waitForExit(updater, updaterLimit), 0u);
    update.expectUpdatedAndRunning(update.current + "\\Tool.exe");
}

TEST(update, anInstallPathWithABlankGivesTheNewVersionAQuotedCommandLine) {
    Update update("update-blank", "My App");
    EXPECT_EQ(update.runUpdater(), 0u);
    update.expectUpdatedAndRunning(inQuotes(update.current + "\\Tool.exe"));
}

// Wine makes 8.3 names as Windows does. Given by its short name, the install directory is moved
// aside and made again under its real name: it is never left gone with the new version copied
// into a new folder that bears the short name as its long one. The backup path may be built from
// either name, as the rules say (the install directory's text and the suffix): the short name's
// is its own text, which names no folder, and the folder goes aside under the real name's.
TEST(update, anInstallDirectoryGivenByItsShortNameIsUpdatedInPlaceUnderItsRealName) {
    for (const bool backupFromShortName : {false, true}) {
        SCOPED_TRACE(backupFromShortName ? "backup from the short name" : "from the real name");
        Update update(backupFromShortName ? "update-short-name-rule" : "update-short-name",
                      "ApplicationInstall");
        const std::string realName = update.current;
        const std::string shortName = shortPathOf(realName);
        ASSERT_NE(shortName, realName) << "Wine gives the folder a short name";
        update.current = shortName;
        const std::string realBackup = update.backup;
        if (backupFromShortName)
            update.backup = shortName + ".update-backup-2.0.0";
        const std::string arguments = update.arguments();
        update.current = realName;
        update.backup = realBackup;
        const std::string exe = updaterExecutable();
        EXPECT_EQ(runProgram(exe, inQuotes(exe) + arguments, updaterLimit), 0u);
        update.expectUpdatedAndRunning(realName + "\\Tool.exe");
        Tree names;
        for (const auto& [path, bytes] : treeOf(update.root.path()))
            if (path.find('\\') == std::string::npos && bytes == "<dir>")
                names[path] = bytes;
        EXPECT_EQ(names, (Tree{{"ApplicationInstall", "<dir>"}, {"Data", "<dir>"}}));
    }
}

// --recover through the prefix's second drive letter while an update watches its new version:
// the run lock of the folder holds it off, and it touches nothing (it would otherwise put the
// backup back over the running new version's files).
TEST(update, aRecoveryByAnotherSpellingDuringTheWatchTouchesNothing) {
    Update update("update-recover-during-watch");
    StartedProcess updater = update.startUpdater();
    ASSERT_TRUE(updater.process.valid());
    ASSERT_TRUE(update.newVersion()) << "the new version runs and is watched";
    const Tree during = treeOf(update.root.path());
    const std::string exe = updaterExecutable();
    const std::string recovery = " --current-directory " + inQuotes(onSecondDrive(update.current)) +
                                 " --staged-directory " + inQuotes(onSecondDrive(update.staged)) +
                                 " --backup-directory " + inQuotes(onSecondDrive(update.backup)) +
                                 " --executable-name Tool.exe --version 2.0.0 --status-path " +
                                 inQuotes(onSecondDrive(update.statusPath)) + " --silent --recover";
    EXPECT_EQ(runProgram(exe, inQuotes(exe) + recovery, updaterLimit), 3u) << "touched nothing";
    EXPECT_TRUE(sameTree(treeOf(update.root.path()), during));
    EXPECT_EQ(waitForExit(updater, updaterLimit), 0u) << "the update completes";
    update.expectUpdatedAndRunning(update.current + "\\Tool.exe");
}

// Files deep below the install directory, past the classic 260-character limit, with names
// outside ASCII: moved aside, copied, and removed with the backup and the staged tree.
TEST(update, longNonAsciiPathsInsideTheInstallAreMovedCopiedAndRemoved) {
    Update update("update-long", "安装目录 Ünïcödé");
    std::string deep;
    while (deep.size() < 300)
        deep += "\\目录-ü-long-directory-name";
    ASSERT_TRUE(makeDirectories(update.current + deep));
    ASSERT_TRUE(writeWholeFile(update.current + deep + "\\旧.txt", "old deep file"));
    ASSERT_TRUE(makeDirectories(update.staged + deep));
    ASSERT_TRUE(writeWholeFile(update.staged + deep + "\\新.txt", "new deep file"));
    ASSERT_GT(platform::widen(update.current + deep).size(), 300u);
    update.oldTree = treeOf(update.current);
    update.stagedTree = treeOf(update.staged);

    EXPECT_EQ(update.runUpdater(), 0u);
    update.expectUpdatedAndRunning(inQuotes(update.current + "\\Tool.exe"));
}

// A process cannot be given a working directory past MAX_PATH - 2 characters (Windows refuses
// it to programs that have not opted into long paths), so the new version cannot start from
// such an install directory. Everything before the start works at that length, and the
// rollback puts the old version back.
TEST(update, anInstallDirectoryTooLongToStartFromGetsTheOldVersionBack) {
    std::string installName = "安装目录";
    while (installName.size() < 300)
        installName += "\\Ünïcödé-目录-long-directory-name";
    Update update("update-too-long", installName);
    ASSERT_GT(platform::widen(update.current).size(), 260u);
    EXPECT_EQ(update.runUpdater(), 1u);
    update.expectOldVersionBack();
    EXPECT_EQ(update.marker(), failedMarker("helper_restart"));
    EXPECT_FALSE(pathExists(update.newVersionReport)) << "nothing was started";
}

// A new version that ends within the watch, with any code and however soon (from main's first
// lines included), is rolled back and the old version is back byte for byte. The helper is
// started without a console, as a GUI application starts it: Wine then gives the new version, a
// console program, a console host of its own that works in the install directory and outlives
// it for a moment, so the first attempts to move the backup back are refused.
TEST(update, aNewVersionThatEndsDuringTheWatchBringsTheOldOneBackHoweverSoonAndWithAnyCode) {
    struct Case {
        const char* label;
        const char* settings;
        bool atOnce; // ends from main's first lines: no report, only the "ran" mark
    };
    const Case cases[] = {
        {"at once, code 0", "exitAtOnce=0\n", true},
        {"at once, code 3", "exitAtOnce=3\n", true},
        {"after its report, code 0", "exit=0\n", false},
        {"after a second, code 0", "sleep=1000\nexit=0\n", false},
    };
    ASSERT_TRUE(isConsoleProgram(fixtureExecutable("sample_app")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Update update("update-exits", "App", c.settings);
        update.withoutConsole = true;
        EXPECT_EQ(update.runUpdater(), 1u);
        update.expectOldVersionBack();
        EXPECT_EQ(update.marker(), failedMarker("helper_restart"));
        if (c.atOnce) {
            EXPECT_TRUE(pathExists(update.newVersionRan)) << "the new version did run";
            EXPECT_FALSE(pathExists(update.newVersionReport)) << "and ended before its report";
        } else {
            const std::optional<Report> report = update.newVersion();
            ASSERT_TRUE(report) << "the new version did run";
            EXPECT_EQ(report->at("cwd"), update.current);
        }
    }
}

// The new version ends at once but leaves a child running from the install directory for 3 s.
// The restore touches nothing there while the child runs (just before it exits, the child still
// finds a file of the new version in place), and brings the old version back once it has ended.
TEST(update, theRestoreWaitsForAProgramStillRunningFromTheInstallDirectory) {
    Update update("update-child");
    const std::string checkReport = update.root / "child-check.txt";
    update.withoutConsole = true;
    update.setNewVersionSettings("child=3000\ncheck=" + update.current + "\\lib\\新.dll\n" +
                                 "checkReport=" + checkReport + "\n");
    StartedProcess updater = update.startUpdater();
    ASSERT_TRUE(updater.process.valid());
    update.reaper.add(updater.id);
    const std::optional<Report> child = update.newVersion(); // only the child reports
    ASSERT_TRUE(child) << "the new version started its child";
    // Opened while it sleeps, and checked to be the child running from the install directory,
    // so that a reused id cannot mislead. The test never ends it: it ends by itself after 3 s.
    const platform::KernelHandle childProcess(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                      static_cast<DWORD>(std::stoul(child->at("pid")))));
    ASSERT_TRUE(childProcess.valid());
    std::wstring image(1024, L'\0');
    auto imageSize = static_cast<DWORD>(image.size());
    ASSERT_TRUE(::QueryFullProcessImageNameW(childProcess.get(), 0, image.data(), &imageSize));
    image.resize(imageSize);
    ASSERT_EQ(platform::narrow(image), update.current + "\\Tool.exe");

    // The helper's run includes the child's 3 s, and one loaded test run took 21 s in all.
    EXPECT_EQ(waitForExit(updater, 2 * updaterLimit), 1u);
    EXPECT_EQ(readWholeFile(checkReport), "present")
        << "nothing of the new version was removed while the child ran";
    EXPECT_EQ(::WaitForSingleObject(childProcess.get(), 0), WAIT_OBJECT_0)
        << "the helper ended only after the child";
    update.expectOldVersionBack();
    EXPECT_EQ(update.marker(), failedMarker("helper_restart"));
}

TEST(update, anythingAtTheBackupPathStopsTheUpdateBeforeAnythingMoves) {
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a directory" : "a file");
        Update update("update-backup-exists");
        if (directory)
            ASSERT_TRUE(makeDirectories(update.backup));
        else
            ASSERT_TRUE(writeWholeFile(update.backup, "left over"));
        const Tree backupBefore = directory ? treeOf(update.backup) : Tree{};

        EXPECT_EQ(update.runUpdater(), 1u);
        EXPECT_TRUE(sameTree(treeOf(update.current), update.oldTree));
        EXPECT_TRUE(sameTree(treeOf(update.staged), update.stagedTree));
        if (directory)
            EXPECT_TRUE(sameTree(treeOf(update.backup), backupBefore));
        else
            EXPECT_EQ(readWholeFile(update.backup), "left over");
        EXPECT_EQ(update.marker(), failedMarker("helper_replace"));
        EXPECT_FALSE(pathExists(update.newVersionReport)) << "nothing was started";
    }
}

// Two staged names that differ only in case cannot both be created on a case-insensitive file
// system: the second fails with ERROR_FILE_EXISTS after the first has been copied. Windows
// programs cannot make such a pair under Wine, so a Linux shell does; Wine runs it, but its
// process cannot be waited on, hence the "done" file.
TEST(update, aCopyThatFailsPartWayBringsTheOldVersionBack) {
    Update update("update-copy-fails");
    const std::string unixStaged = [&] {
        std::string path = update.staged.substr(2); // after "Z:"
        for (char& c : path)
            c = c == '\\' ? '/' : c;
        return path;
    }();
    const std::string script =
        "cd '" + unixStaged + "' && printf one > Case.txt && printf two > case.txt && touch done";
    const std::string command = "/bin/sh -c \"" + script + "\"";
    std::wstring commandLine = platform::widen(command);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION shell{};
    ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &shell));
    ::CloseHandle(shell.hThread);
    ::CloseHandle(shell.hProcess);
    ASSERT_TRUE(eventually([&] { return pathExists(update.staged + "\\done"); }, 10s));
    update.stagedTree = treeOf(update.staged);
    ASSERT_EQ(update.stagedTree.count("Case.txt") + update.stagedTree.count("case.txt"), 2u);

    EXPECT_EQ(update.runUpdater(), 1u);
    update.expectOldVersionBack();
    EXPECT_EQ(update.marker(), failedMarker("helper_replace"));
    EXPECT_FALSE(pathExists(update.newVersionReport)) << "nothing was started";
}

// With --copy-before-swap the new version is copied beside the install directory first: the
// install path, watched throughout the run, holds the old tree whole, then (for the moment
// between the two renames) nothing, then the new tree whole, and never anything in between.
TEST(update, copiedBeforeTheSwapTheInstallPathIsNeverPartial) {
    Update update("update-copy-before-swap");
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(writeWholeFile(update.staged + "\\lib\\part-" + std::to_string(i) + ".dll",
                                   std::string(64 * 1024, static_cast<char>('a' + i % 26))));
    update.stagedTree = treeOf(update.staged);
    update.extraArguments = " --copy-before-swap";
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            const Tree now = pathExists(update.current) ? treeOf(update.current) : Tree{};
            const std::string state = now.empty()                        ? "nothing"
                                      : sameTree(now, update.oldTree)    ? "old"
                                      : sameTree(now, update.stagedTree) ? "new"
                                                                         : "partial";
            if (seen.empty() || seen.back() != state)
                seen.push_back(state);
            std::this_thread::sleep_for(2ms);
        }
    });
    const std::optional<std::uint32_t> code = update.runUpdater();
    done = true;
    watcher.join();
    EXPECT_EQ(code, 0u);
    update.expectUpdatedAndRunning(update.current + "\\Tool.exe");
    EXPECT_FALSE(pathExists(update.current + ".update-new-2.0.0"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "old");
    EXPECT_EQ(seen.back(), "new");
    for (const std::string& state : seen)
        EXPECT_NE(state, "partial");
}

// A staged file another program holds without sharing fails the copy before the swap: nothing
// has moved, the prepared part goes, and the failure is the files' stage.
TEST(update, aCopyBeforeTheSwapThatFailsLeavesEverythingAsItWas) {
    Update update("update-copy-before-swap-fails");
    update.extraArguments = " --copy-before-swap";
    platform::FileHandle held(
        ::CreateFileW(platform::extendedPath(update.staged + "\\lib\\新.dll").c_str(), GENERIC_READ,
                      0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(update.runUpdater(), 1u);
    held.reset();
    update.expectOldVersionBack();
    EXPECT_EQ(update.marker(), failedMarker("helper_replace"));
    EXPECT_FALSE(pathExists(update.current + ".update-new-2.0.0"));
    EXPECT_FALSE(pathExists(update.newVersionReport)) << "nothing was started";
}

// Wine refuses to rename a directory that is some process's working directory, as Windows does;
// the helper started inside the install directory must step out of it before the move.
TEST(update, aHelperStartedInsideTheInstallDirectoryStillMovesIt) {
    Update update("update-helper-cwd");
    {
        // The fault it guards against is real here: our own working directory cannot move.
        const std::string probe = update.root / "cwd-probe";
        ASSERT_TRUE(makeDirectories(probe));
        std::vector<wchar_t> saved(::GetCurrentDirectoryW(0, nullptr));
        ::GetCurrentDirectoryW(static_cast<DWORD>(saved.size()), saved.data());
        ASSERT_TRUE(::SetCurrentDirectoryW(platform::widen(probe).c_str()));
        const BOOL moved = ::MoveFileExW(platform::extendedPath(probe).c_str(),
                                         platform::extendedPath(probe + "-moved").c_str(),
                                         MOVEFILE_REPLACE_EXISTING);
        const DWORD error = ::GetLastError();
        ::SetCurrentDirectoryW(saved.data());
        ASSERT_FALSE(moved);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    StartedProcess updater = update.startUpdater(noSuchProcess, update.current);
    ASSERT_TRUE(updater.process.valid());
    EXPECT_EQ(waitForExit(updater, updaterLimit), 0u);
    update.expectUpdatedAndRunning(update.current + "\\Tool.exe");
}

TEST(update, anotherProcessInsideTheInstallDirectoryHoldsTheMoveOffUntilItEnds) {
    Update update("update-retry");
    const std::string holderReport = update.root / "holder.txt";
    const std::string sampleApp = fixtureExecutable("sample_app");
    StartedProcess holder =
        startProgram(sampleApp, inQuotes(sampleApp) + " report=" + holderReport + " sleep=forever",
                     update.current);
    ASSERT_TRUE(holder.process.valid());
    update.reaper.add(holder.id);
    ASSERT_TRUE(waitForReport(holderReport));

    StartedProcess updater = update.startUpdater();
    ASSERT_TRUE(updater.process.valid());
    ASSERT_TRUE(eventually([&] { return update.marker() == readyMarker; }, 10s));
    // A second of attempts: every one is refused while the holder sits in the directory.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(waitForExit(updater, 0ms));
    EXPECT_FALSE(pathExists(update.backup));
    EXPECT_TRUE(sameTree(treeOf(update.current), update.oldTree));

    terminate(holder);
    EXPECT_EQ(waitForExit(updater, updaterLimit), 0u);
    update.expectUpdatedAndRunning(update.current + "\\Tool.exe");
}

// The top-level window of `processId` with this class (and title, when given): the helpers of
// other tests running meanwhile show theirs on the same display, some with the same class and
// title.
HWND windowOf(std::uint32_t processId, const wchar_t* className, const wchar_t* title = nullptr) {
    HWND found = nullptr;
    while ((found = ::FindWindowExW(nullptr, found, className, title)) != nullptr) {
        DWORD owner = 0;
        (void)::GetWindowThreadProcessId(found, &owner);
        if (owner == processId)
            return found;
    }
    return nullptr;
}

// The default, windowed run: while the helper waits for the application, its window stands
// centred on the screen with the design's colours and the Chinese texts drawn as glyphs; once
// the application has ended, the update completes as in silent mode.
TEST(update, windowedRunShowsTheProgressWindowWhileWaitingAndCompletes) {
    ScreenLock screen; // the only window at the centre of the shared display
    ASSERT_TRUE(screen.held());
    Update update("update-windowed");
    update.silent = false;
    const std::string sampleApp = fixtureExecutable("sample_app");
    StartedProcess mainApplication =
        startProgram(sampleApp, inQuotes(sampleApp) + " sleep=forever");
    ASSERT_TRUE(mainApplication.process.valid());
    update.reaper.add(mainApplication.id);
    StartedProcess updater = update.startUpdater(std::to_string(mainApplication.id));
    ASSERT_TRUE(updater.process.valid());

    HWND window = nullptr;
    ASSERT_TRUE(eventually(
        [&] { return (window = windowOf(updater.id, L"BrivaxonUpdaterWindow")) != nullptr; }, 10s));
    std::this_thread::sleep_for(300ms); // a few passes of the progress loop
    EXPECT_EQ(update.marker(), readyMarker);
    RECT area{};
    ASSERT_TRUE(::GetWindowRect(window, &area));
    EXPECT_EQ(area.left, (::GetSystemMetrics(SM_CXSCREEN) - 440) / 2);
    EXPECT_EQ(area.top, (::GetSystemMetrics(SM_CYSCREEN) - 190) / 2);
    EXPECT_EQ(area.right - area.left, 440);
    EXPECT_EQ(area.bottom - area.top, 190);

    const ScreenCapture shot(area.left, area.top, 440, 190);
    ASSERT_TRUE(shot.ok());
    shot.save(std::string(UPDATER_BUILD_DIR) + "/windowed-update.bmp");
    namespace colour = windowColours;
    // The track's row holds the track and the moving segment, and nothing else.
    const int trackPixels = shot.count({28, 158, 412, 159}, colour::track, 0);
    const int segmentPixels = shot.count({28, 158, 412, 159}, colour::segment, 0);
    EXPECT_GE(segmentPixels, 29);
    EXPECT_EQ(trackPixels + segmentPixels, 412 - 28);
    // Heading and status line: glyphs in their colours, spread as six and seven characters are.
    EXPECT_GE(shot.count({28, 88, 412, 116}, colour::title, 24), 40);
    EXPECT_GE(shot.count({28, 119, 412, 142}, colour::status, 24), 20);
    const int headingEnd = shot.lastColumnDifferingFrom({28, 88, 412, 116}, colour::background);
    EXPECT_GT(headingEnd, 28 + 5 * 17);
    EXPECT_LT(headingEnd, 28 + 7 * 17 + 8);

    terminate(mainApplication);
    EXPECT_EQ(waitForExit(updater, updaterLimit), 0u);
    EXPECT_FALSE(::IsWindow(window)) << "the window is gone when the helper ends";
    update.expectUpdatedAndRunning(update.current + "\\Tool.exe");
}

// An application's title given on the command line is the window's caption, so tools find the
// helper's window by it.
TEST(update, windowedRunWithTheApplicationsTitleCanBeFoundByIt) {
    ScreenLock screen;
    ASSERT_TRUE(screen.held());
    Update update("update-branded");
    update.silent = false;
    update.extraArguments = R"( --window-title "Acme Notes 更新" --window-monogram AN)";
    const std::string sampleApp = fixtureExecutable("sample_app");
    StartedProcess mainApplication =
        startProgram(sampleApp, inQuotes(sampleApp) + " sleep=forever");
    ASSERT_TRUE(mainApplication.process.valid());
    update.reaper.add(mainApplication.id);
    StartedProcess updater = update.startUpdater(std::to_string(mainApplication.id));
    ASSERT_TRUE(updater.process.valid());

    HWND window = nullptr;
    EXPECT_TRUE(eventually(
        [&] { return (window = windowOf(updater.id, nullptr, L"Acme Notes 更新")) != nullptr; },
        10s));
    wchar_t className[64] = {};
    if (window != nullptr)
        ::GetClassNameW(window, className, 64);
    EXPECT_EQ(std::wstring(className), L"BrivaxonUpdaterWindow");
    EXPECT_EQ(windowOf(updater.id, L"BrivaxonUpdaterWindow", L"渚匣更新"), nullptr);

    terminate(mainApplication);
    EXPECT_EQ(waitForExit(updater, updaterLimit), 0u);
    update.expectUpdatedAndRunning(update.current + "\\Tool.exe");
}

// Started elevated from the install directory it ships in (started plainly here: Wine shows no
// consent prompt), the helper runs nothing from there: it copies itself into a fresh folder under
// the Windows directory's Temp folder, starts the copy with the same plan, ends at once, and its
// exit code is the copy's process handle, duplicated into the process it was given. The copy
// completes the update while the first process is long gone: the install directory is moved
// aside, the helper's shipped file with it.
TEST(update, aRelocatedHelperRunsTheSamePlanFromItsOwnFolderOnceTheFirstHasEnded) {
    Update update("update-relocated", "App 安装");
    const std::string shipped = update.current + "\\updater.exe";
    ASSERT_TRUE(::CopyFileW(platform::extendedPath(updaterExecutable()).c_str(),
                            platform::extendedPath(shipped).c_str(), TRUE));
    update.oldTree = treeOf(update.current);
    const std::string sleeper = fixtureExecutable("sleeper");
    const StartedProcess application = startProgram(sleeper, inQuotes(sleeper) + " forever");
    ASSERT_TRUE(application.process.valid());
    update.reaper.add(application.id);

    const StartedProcess first = startProgram(
        shipped, inQuotes(shipped) + update.arguments(std::to_string(application.id)) +
                     " --relocate-for-process-id " + std::to_string(::GetCurrentProcessId()));
    ASSERT_TRUE(first.process.valid());
    const std::optional<std::uint32_t> handed = waitForExit(first, updaterLimit);
    ASSERT_TRUE(handed) << "the first process ends at once";
    ASSERT_NE(*handed, 0u);
    ASSERT_EQ(*handed % 4, 0u) << "a handle's value: " << *handed;
    const platform::KernelHandle copy(
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*handed)));
    const DWORD copyId = ::GetProcessId(copy.get());
    ASSERT_NE(copyId, 0u) << "a process handle of this process's";
    EXPECT_NE(copyId, first.id);
    update.reaper.add(copyId);
    std::wstring image(32768, L'\0');
    auto size = static_cast<DWORD>(image.size());
    ASSERT_TRUE(::QueryFullProcessImageNameW(copy.get(), 0, image.data(), &size));
    image.resize(size);
    const std::string copyPath = platform::narrow(image);
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    const std::string folders =
        platform::narrow(std::wstring_view(windows, length)) + "\\temp\\updater-relocated-";
    EXPECT_EQ(::CompareStringOrdinal(platform::widen(copyPath.substr(0, folders.size())).c_str(),
                                     -1, platform::widen(folders).c_str(), -1, TRUE),
              CSTR_EQUAL)
        << copyPath;
    EXPECT_EQ(readWholeFile(copyPath), readWholeFile(shipped)) << "a copy of the shipped helper";

    ASSERT_TRUE(eventually([&] { return update.marker() == readyMarker; }, 10s));
    EXPECT_TRUE(sameTree(treeOf(update.current), update.oldTree)) << "nothing moved yet";
    terminate(application);
    ASSERT_EQ(::WaitForSingleObject(copy.get(), 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    ASSERT_TRUE(::GetExitCodeProcess(copy.get(), &code));
    EXPECT_EQ(code, 0u);
    update.expectUpdatedAndRunning(inQuotes(update.current + "\\Tool.exe"));
}

// Before it relocates the helper reads only its command line: a malformed one ends it with 2, as
// any helper, and a caller it cannot hand the copy to (no such process) with 1. Neither leaves a
// copy running, a folder, a marker or anything else behind.
TEST(update, aHelperThatCannotRelocateStartsNothingAndLeavesNothing) {
    Update update("update-relocation-refused");
    const Tree before = treeOf(update.root.path());
    const std::string exe = updaterExecutable();
    struct Case {
        const char* relocation;
        std::uint32_t code;
    } cases[] = {
        {" --relocate-for-process-id 0", 2},
        {" --relocate-for-process-id x", 2},
        {" --relocate-for-process-id 2147483632", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relocation);
        EXPECT_EQ(runProgram(exe, inQuotes(exe) + update.arguments() + c.relocation, updaterLimit),
                  c.code);
        EXPECT_TRUE(sameTree(treeOf(update.root.path()), before));
    }
}

} // namespace
} // namespace updater::testing::update_e2e_cases
