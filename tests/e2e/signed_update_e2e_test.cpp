// Signed versions under Wine, for real: an installation of 1.0.0 that ships
// updater-trusted-keys.txt, a staged 2.0.0, both signed by updater-manifest.exe with a key it
// made, and the real updater.exe between them. A signed version installs, manifest and all, and
// an installation without the trust file updates as it always did. A version the installation
// does not trust is refused before anything moves ("helper_validation"); a staged tree that is
// not the bytes its manifest names is refused by the copy ("helper_replace") and the old version
// is put back: either way the old version stays, whole, and the new one never starts. And a
// forged clean-up marker after a copy cut short never costs the old version.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/plan_fixture.h"
#include "e2e/publisher_tool.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/step_names.h"
#include "support/win_test_support.h"

namespace updater::testing::signed_update_e2e_cases {
namespace {

using namespace std::chrono_literals;

// A key pair made by `updater-manifest keygen`, once per name and test program.
struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};

// The directory of the test program's keys, where the tool's output files go too.
const ScratchDirectory& publisherScratch() {
    static const ScratchDirectory scratch("signed-keys");
    return scratch;
}

const KeyPair& keyPair(const std::string& name) {
    static std::map<std::string, KeyPair> made;
    if (const auto found = made.find(name); found != made.end())
        return found->second;
    const ScratchDirectory& scratch = publisherScratch();
    KeyPair pair{scratch / (name + ".key"), scratch / (name + ".pub")};
    const ToolRun run =
        runTool(scratch, " keygen " + inQuotes(pair.privateKey) + " " + inQuotes(pair.publicKey));
    EXPECT_EQ(run.exitCode, 0u) << run.errors;
    return made.emplace(name, pair).first->second;
}

const KeyPair& publisherKey() {
    return keyPair("publisher");
}

const std::string& sampleAppBytes() {
    static const std::string bytes = readWholeFile(fixtureExecutable("sample_app")).value_or("");
    return bytes;
}

std::string failedMarker(std::string_view version, std::string_view reason) {
    return R"({"status":"failed","version":")" + std::string(version) + R"(","reason":")" +
           std::string(reason) + R"("})";
}

// Whether two trees are the same; the message names the paths that differ (their bytes are too
// many to print).
::testing::AssertionResult sameTree(const Tree& actual, const Tree& expected) {
    std::string paths;
    for (const auto& [path, bytes] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end() || found->second != bytes)
            paths += (found == actual.end() ? "\n  missing " : "\n  differs ") + path;
    }
    for (const auto& entry : actual)
        if (!expected.contains(entry.first))
            paths += "\n  unexpected " + entry.first;
    if (paths.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trees differ:" << paths;
}

// Bytes that differ throughout, from a seed.
std::string patterned(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// An installation of 1.0.0 and a staged 2.0.0 in a scratch directory. Opted in, both versions
// ship the trust file with the publisher's key and both are signed with it; otherwise neither
// carries a trust file or a manifest. The new version's Tool.exe is sample_app: started, it
// reports and runs on. `extraFiles` go into the new version before it is signed.
struct Scene {
    explicit Scene(std::string_view label, bool optedIn = true, const Tree& extraFiles = {})
        : root(label), current(root / "App"), staged(root / "Staged"), data(root / "Data"),
          statusPath(data + "\\update-result.json"), log(data + "\\update-log.txt"),
          newVersionReport(root / "new-version.txt") {
        Tree installed{{"Tool.exe", "old version"},
                       {"data", directoryInTree},
                       {"data\\settings.ini", "old settings"},
                       {"version.txt", "1.0.0"}};
        Tree next{{"Tool.exe", sampleAppBytes()},
                  {"Tool.exe.cfg", "report=" + newVersionReport + "\nsleep=forever\n"},
                  {"lib", directoryInTree},
                  {"lib\\core.dll", "new library"},
                  {"version.txt", "2.0.0"}};
        next.insert(extraFiles.begin(), extraFiles.end());
        if (optedIn) {
            const std::string keys = readWholeFile(publisherKey().publicKey).value_or("");
            installed["updater-trusted-keys.txt"] = keys;
            next["updater-trusted-keys.txt"] = keys;
        }
        writeTree(current, installed);
        writeTree(staged, next);
        makeDirectories(data);
        if (optedIn) {
            sign(current, "1.0.0", publisherKey());
            sign(staged, "2.0.0", publisherKey());
        }
        oldVersion = treeOf(current);
        newVersion = treeOf(staged);
    }

    // Signs the tree at `tree` as it stands, as `version` of `product`.
    void sign(const std::string& tree, std::string_view version, const KeyPair& key,
              std::string_view product = "Tool") const {
        const ToolRun run =
            runTool(publisherScratch(), " sign " + inQuotes(key.privateKey) + " " + inQuotes(tree) +
                                            " " + std::string(version) + " Tool.exe --product " +
                                            std::string(product));
        EXPECT_EQ(run.exitCode, 0u) << run.errors;
    }

    std::string backup(std::string_view version) const {
        return current + ".update-backup-" + std::string(version);
    }
    // The plan for `version`, silent, with the diagnostic log beside the status file; no process
    // id (for --recover).
    std::string plan(std::string_view version = "2.0.0") const {
        return " --current-directory " + inQuotes(current) + " --staged-directory " +
               inQuotes(staged) + " --backup-directory " + inQuotes(backup(version)) +
               " --executable-name Tool.exe --version " + std::string(version) + " --status-path " +
               inQuotes(statusPath) + " --log-file " + inQuotes(log) + " --silent";
    }
    std::string arguments(std::string_view version = "2.0.0") const {
        return " --current-process-id " + std::string(noSuchProcess) + plan(version);
    }
    std::string logText() const { return readWholeFile(log).value_or("no log"); }

    // The new version, when it was started (also where it should not have been), ends with the
    // test, before its folder goes.
    ~Scene() {
        if (const std::optional<std::string> report = readWholeFile(newVersionReport))
            reaper.add(parseReport(*report));
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    ScratchDirectory root;
    std::string current, staged, data, statusPath, log, newVersionReport;
    Tree oldVersion, newVersion;
    ProcessReaper reaper;
};

// The helper's run to its end: the 5 s watch of a new version, or a rollback's 1.2 s pause.
// `options` (each with its leading blank) follow the plan.
std::optional<std::uint32_t> runUpdate(const Scene& scene, std::string_view version = "2.0.0",
                                       std::string_view options = {}) {
    return runUpdater(scene.arguments(version) + std::string(options));
}

// The order of the update: the copy after the move aside, or, as the client library starts the
// helper, into a folder beside the installation before it (--copy-before-swap).
constexpr const char* copyOrders[] = {"", " --copy-before-swap"};

TEST(signedUpdate, aSignedVersionInstallsWithItsManifestAndWithoutATrustFileAnyVersionDoes) {
    struct Case {
        const char* label;
        bool optedIn;
        const char* options;
    };
    for (const Case c : {Case{"signed, into an installation that ships the trust file", true, ""},
                         Case{"the same, copied before the swap", true, " --copy-before-swap"},
                         Case{"unsigned, into one that ships none", false, ""}}) {
        SCOPED_TRACE(c.label);
        Scene scene("signed-installs", c.optedIn);
        ASSERT_EQ(scene.newVersion.contains("updater-manifest.json"), c.optedIn);
        EXPECT_EQ(runUpdate(scene, "2.0.0", c.options), 0u) << scene.logText();
        const std::optional<Report> started = waitForReport(scene.newVersionReport);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->at("module"), scene.current + "\\Tool.exe");
        // The installed tree is the staged one, byte for byte: the new manifest and trust file
        // are what the next update is checked against.
        EXPECT_TRUE(sameTree(treeOf(scene.current), scene.newVersion));
        EXPECT_FALSE(pathExists(scene.backup("2.0.0")));
        EXPECT_FALSE(pathExists(scene.staged));
        EXPECT_FALSE(pathExists(scene.statusPath));
    }
}

// A version the installation does not take: refused before the backup is made, with nothing
// but the status file and the log written.
TEST(signedUpdate, aVersionTheInstallationDoesNotTrustIsRefusedBeforeAnythingMoves) {
    struct Case {
        const char* label;
        std::function<void(Scene&)> spoil;
        const char* version; // --version
        const char* message; // the refusal, as the log names it
    };
    const Case cases[] = {
        {"signed by a key the installation does not list",
         [](Scene& s) { s.sign(s.staged, "2.0.0", keyPair("other")); }, "2.0.0",
         "manifest not signed by a trusted key"},
        {"unsigned", [](Scene& s) { removeEverything(s.staged + "\\updater-manifest.json"); },
         "2.0.0", "staged version has no manifest"},
        {"signed as another version than --version",
         [](Scene& s) { s.sign(s.staged, "2.0.1", publisherKey()); }, "2.0.0",
         "manifest is of another version"},
        {"an older version", [](Scene& s) { s.sign(s.staged, "0.9.0", publisherKey()); }, "0.9.0",
         "staged version is not newer than the installed"},
        {"the installed version again", [](Scene& s) { s.sign(s.staged, "1.0.0", publisherKey()); },
         "1.0.0", "staged version is not newer than the installed"},
        {"another product of the same publisher",
         [](Scene& s) { s.sign(s.staged, "2.0.0", publisherKey(), "Other"); }, "2.0.0",
         "manifest is of another product"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene("signed-untrusted");
        c.spoil(scene);
        const Tree before = treeOf(scene.root.path());
        EXPECT_EQ(runUpdate(scene, c.version), 1u);
        EXPECT_EQ(readWholeFile(scene.statusPath), failedMarker(c.version, "helper_validation"));
        const std::string logged = scene.logText();
        EXPECT_NE(logged.find(std::string("plan refused: ") + c.message), std::string::npos)
            << logged;
        Tree after = treeOf(scene.root.path());
        for (const char* written : {"Data\\update-result.json", "Data\\update-log.txt"})
            after.erase(written);
        EXPECT_TRUE(sameTree(after, before));
    }
}

// A signed version whose staged tree is not what its manifest names: the copy finds the
// difference in the bytes it copies, fails, and the old version goes back.
TEST(signedUpdate, aStagedTreeThatIsNotItsManifestsFailsTheCopyAndTheOldVersionGoesBack) {
    struct Case {
        const char* label;
        std::function<void(const Scene&)> spoil;
        const char* difference; // what the log says of it
    };
    const Case cases[] = {
        {"one byte changed",
         [](const Scene& s) { writeWholeFile(s.staged + "\\lib\\core.dll", "new librarz"); },
         R"(at "lib/core.dll": other bytes than the manifest names (SHA-256 differs))"},
        {"a planted version.dll",
         [](const Scene& s) { writeWholeFile(s.staged + "\\version.dll", "MZ planted"); },
         R"(at "version.dll": not in the manifest)"},
        {"one file missing", [](const Scene& s) { removeEverything(s.staged + "\\version.txt"); },
         R"(at "version.txt": missing)"},
    };
    for (const Case& c : cases) {
        for (const char* order : copyOrders) {
            SCOPED_TRACE(std::string(c.label) + order);
            Scene scene("signed-differs");
            c.spoil(scene);
            const Tree staged = treeOf(scene.staged);
            EXPECT_EQ(runUpdate(scene, "2.0.0", order), 1u);
            EXPECT_EQ(readWholeFile(scene.statusPath), failedMarker("2.0.0", "helper_replace"));
            const std::string logged = scene.logText();
            EXPECT_NE(logged.find(std::string("the staged tree is not its signed manifest's ") +
                                  c.difference),
                      std::string::npos)
                << logged;
            EXPECT_NE(
                logged.find("stage helper_replace failed: staged tree differs from its signed "
                            "manifest"),
                std::string::npos)
                << logged;
            EXPECT_TRUE(sameTree(treeOf(scene.current), scene.oldVersion));
            EXPECT_FALSE(pathExists(scene.backup("2.0.0")));
            EXPECT_FALSE(pathExists(scene.current + ".update-new-2.0.0"));
            EXPECT_TRUE(sameTree(treeOf(scene.staged), staged)) << "the staged tree is only read";
            EXPECT_FALSE(pathExists(scene.newVersionReport)) << "the new version never started";
        }
    }
}

// A staged file replaced by a rename once the old version has been moved aside, that is after the
// manifest was admitted and as the copy begins. The file lies in a folder the copy reaches only
// after a large file, so the replacement, made as soon as the backup appears, lands before the
// copy lists that folder: the copy reads the replacement, and only its SHA-256 tells it from the
// signed file. The update then fails and the old version goes back. A replacement that comes only
// once the copy holds the file is refused until the copy has closed it (its handle does not share
// deletion), and the signed bytes are installed. Whichever happens, the replacement is never
// installed; the attempts go on until one has raced, four at most.
TEST(signedUpdate, aStagedFileReplacedDuringTheCopyIsNeverInstalled) {
    constexpr std::size_t lastFileSize = 1 << 20;
    const Tree extraFiles{{"a-large.pak", patterned(16 << 20, 1)},
                          {"zz", directoryInTree},
                          {"zz\\last.pak", patterned(lastFileSize, 2)}};
    int attempts = 0;
    int raced = 0;
    while (attempts < 4 && raced == 0) {
        ++attempts;
        SCOPED_TRACE("attempt " + std::to_string(attempts));
        Scene scene("signed-swap", true, extraFiles);
        const std::string target = scene.staged + "\\zz\\last.pak";
        const std::string replacement = scene.root / "replacement";
        ASSERT_TRUE(writeWholeFile(replacement, patterned(lastFileSize, 3)));
        const std::string backup = scene.backup("2.0.0");

        // Polls the backup path without a pause, then renames until the rename is taken (a
        // handle the copy holds refuses it); 60 s at most.
        std::atomic<bool> helperEnded = false;
        std::atomic<bool> replaced = false;
        std::thread replacer([&] {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (!helperEnded && !pathExists(backup) && std::chrono::steady_clock::now() < end)
                ::Sleep(0);
            while (!helperEnded && std::chrono::steady_clock::now() < end &&
                   !(replaced = ::MoveFileExW(platform::extendedPath(replacement).c_str(),
                                              platform::extendedPath(target).c_str(),
                                              MOVEFILE_REPLACE_EXISTING) != FALSE))
                ::Sleep(1);
        });
        const std::optional<std::uint32_t> exitCode = runUpdate(scene);
        helperEnded = true;
        replacer.join();
        const std::string logged = scene.logText();
        const bool caught =
            logged.find(R"(the staged tree is not its signed manifest's at "zz/last.pak": other )"
                        R"(bytes than the manifest names (SHA-256 differs))") != std::string::npos;
        std::printf("attempt %d: exit code %d, %s\n", attempts,
                    exitCode ? static_cast<int>(*exitCode) : -1,
                    !replaced        ? "never replaced"
                    : caught         ? "replaced before the copy read it, which found it not signed"
                    : exitCode == 0u ? "replaced once the copy had read it"
                                     : "replaced as the copy opened it");
        EXPECT_TRUE(replaced);

        const Tree installed = treeOf(scene.current);
        if (exitCode == 0u) {
            EXPECT_FALSE(caught);
            EXPECT_TRUE(sameTree(installed, scene.newVersion)) << "only the signed bytes";
            continue;
        }
        // A rename at the very moment the copy lists or opens the file is met by the copy's own
        // checks of what it opened: refused as well, though not by the manifest.
        raced += caught;
        EXPECT_TRUE(caught ||
                    logged.find("stage helper_replace failed: staged tree changed during the "
                                "copy") != std::string::npos ||
                    logged.find("stage helper_replace failed: win32 error 32") != std::string::npos)
            << logged;
        EXPECT_EQ(exitCode, 1u);
        EXPECT_EQ(readWholeFile(scene.statusPath), failedMarker("2.0.0", "helper_replace"));
        EXPECT_TRUE(sameTree(installed, scene.oldVersion));
        EXPECT_FALSE(pathExists(backup));
        EXPECT_FALSE(pathExists(scene.newVersionReport)) << "the new version never started";
    }
    std::printf("%d attempts, %d raced\n", attempts, raced);
    EXPECT_EQ(raced, 1) << "no replacement landed before the copy read the file";
}

// A helper ended part way through the copy, or at its end, as a power cut ends it (the test
// build updater_stepped ends itself at the step named), then a failed marker "helper_cleanup"
// written into the status file, as any user who may write the status folder can, and --recover. The
// marker claims the new version ran through its watch; recovery takes its word only when the
// whole new version, every byte its manifest names, stands at the install path, and otherwise
// puts the old version back: the backup, the only whole copy, is never removed for a tree that
// is half the new version.
TEST(signedUpdate, aForgedCleanUpMarkerAfterACopyCutShortStillGetsTheOldVersionBack) {
    struct Case {
        const char* label;
        const char* stopAt;
        std::size_t installedFiles; // what the copy had made when it stopped
        const char* lostBytes;      // a copied file whose bytes turn to zeros, or nullptr
        bool newVersionWhole;
    };
    // The new version's files in the copy's order: Tool.exe, Tool.exe.cfg, lib\core.dll,
    // updater-manifest.json, updater-trusted-keys.txt, version.txt.
    const Case cases[] = {
        {"stopped after 3 files: no trust file at the install path yet", "file-copied:3", 3,
         nullptr, false},
        {"stopped after 5 files: the trust file and a manifest that verifies, not every file",
         "file-copied:5", 5, nullptr, false},
        // A power cut can keep a file's length and lose its data: only the bytes tell.
        {"stopped with every file copied, one file's bytes lost", "copied", 6, "lib\\core.dll",
         false},
        {"stopped with every file copied", "copied", 6, nullptr, true},
    };
    const std::string forged = failedMarker("2.0.0", "helper_cleanup");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene scene("signed-recover");
        {
            const ScopedVariable stopAt(stopAtVariable, c.stopAt);
            const std::string stepped = windowsPathOf(UPDATER_BUILD_DIR "/updater_stepped.exe");
            ASSERT_EQ(runProgram(stepped, inQuotes(stepped) + scene.arguments(), 60s),
                      stoppedAtStepExitCode);
        }
        std::size_t files = 0;
        for (const auto& [path, bytes] : treeOf(scene.current)) {
            files += bytes != directoryInTree;
            const auto staged = scene.newVersion.find(path);
            EXPECT_TRUE(staged != scene.newVersion.end() && staged->second == bytes) << path;
        }
        EXPECT_EQ(files, c.installedFiles);
        ASSERT_TRUE(sameTree(treeOf(scene.backup("2.0.0")), scene.oldVersion));
        if (c.lostBytes) {
            const std::string lost = scene.current + "\\" + c.lostBytes;
            ASSERT_TRUE(
                writeWholeFile(lost, std::string(scene.newVersion.at(c.lostBytes).size(), '\0')));
        }
        ASSERT_TRUE(writeWholeFile(scene.statusPath, forged));

        const std::string exe = updaterExecutable();
        const std::optional<std::uint32_t> recovered =
            runProgram(exe, inQuotes(exe) + scene.plan() + " --recover", 60s);
        EXPECT_EQ(recovered, c.newVersionWhole ? 0u : 1u) << scene.logText();
        EXPECT_TRUE(sameTree(treeOf(scene.current),
                             c.newVersionWhole ? scene.newVersion : scene.oldVersion));
        EXPECT_FALSE(pathExists(scene.backup("2.0.0")));
        EXPECT_EQ(readWholeFile(scene.statusPath),
                  c.newVersionWhole ? forged : failedMarker("2.0.0", "helper_replace"));
        EXPECT_TRUE(sameTree(treeOf(scene.staged), scene.newVersion)) << "never touched";
        if (!c.newVersionWhole) {
            const std::string logged = scene.logText();
            EXPECT_NE(logged.find("recovery: the status file tells of a failed clean-up, but the "
                                  "new version does not stand whole at the install path"),
                      std::string::npos)
                << logged;
        }
    }
}

} // namespace
} // namespace updater::testing::signed_update_e2e_cases
