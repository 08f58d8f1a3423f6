// The helper's entry as it ships (runHelper), natively over the in-memory file system and the
// operating system in virtual time: what each kind of run leaves in the status file, the outcome
// record and the log, and what it exits with.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "marker/outcome.h"
#include "support/fake_cryptography.h"
#include "support/fake_helper_host.h"
#include "support/signed_tree.h"
#include "update/manifest_copy_check.h"
#include "update/run_helper.h"
#include "update/run_outcome.h"

namespace updater::testing {
namespace {

// Plays whole helper runs against fakes and reads the results back from the same fakes. Each test
// builds an EntryScene holding an installed and a staged tree, changes the files or the command
// line, and calls run or runHelper. A new host is made for each run, but files, system and locks
// belong to the scene, so a lock taken or a file moved through one host is met by the next. The
// outcome record is parsed from the file beside the status path, so a check on it also covers its
// written form.
const std::string install = R"(C:\Apps\Tool)";
const std::string staged = R"(C:\Data\staged-2.0.0)";
const std::string backup = R"(C:\Apps\Tool.update-backup-2.0.0)";
const std::string statusPath = R"(C:\Data\update-result.json)";

// The staged tree replaces Tool.exe and adds lib\new.dll, so a test can tell a replaced file from
// an added one, and can tell from the text of Tool.exe which version stands in the install path.
struct EntryScene {
    EntryScene() {
        files.addFile(install + R"(\Tool.exe)", "old exe");
        files.addFile(staged + R"(\Tool.exe)", "new exe");
        files.addFile(staged + R"(\lib\new.dll)", "new dll");
    }
    // Only the value after --version follows the parameter; the staged and backup paths keep 2.0.0
    // in their names. The first options come in pairs, which puts the install directory at index
    // 3, the staged one at 5 and the backup at 7. Tests overwrite those by index, so a new option
    // belongs after them.
    std::vector<std::string> arguments(std::string version = "2.0.0") const {
        return {"--current-process-id",
                "4242",
                "--current-directory",
                install,
                "--staged-directory",
                staged,
                "--backup-directory",
                backup,
                "--executable-name",
                "Tool.exe",
                "--version",
                version,
                "--status-path",
                statusPath,
                "--silent",
                "--write-outcome",
                "--log-file",
                R"(C:\Data\update-log.txt)"};
    }
    unsigned run(const std::vector<std::string>& given) {
        FakeHelperHost host(files, system, locks);
        const unsigned code = runHelper(given, host);
        // The host ends with this call, so the log path it was given is copied out for the test to
        // read.
        logFile = host.logFile;
        return code;
    }
    // A missing file gives nullopt instead of a failure, which lets a test assert that a run wrote
    // no record.
    std::optional<outcomeRecord> record() const {
        const std::string path = outcomePathOf(statusPath);
        if (!files.exists(path))
            return std::nullopt;
        return parseOutcome(files.contentOf(path));
    }
    const std::vector<std::string>& logLines() const { return system.logged.lines; }

    // system is built from events, and members are initialised in the order of their declaration,
    // so events must stay above it.
    std::vector<std::string> events;
    FakeFileSystem files;
    FakeUpdateSystem system{events};
    HeldLocks locks;
    std::string logFile;
};

TEST(entry, aMalformedCommandLineExitsTwoAndTouchesNothing) {
    // In turn: no arguments, a flag without any plan, a process id of zero, and an option whose
    // value is missing at the end of the line.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{},
          {"--silent"},
          {"--current-process-id", "0"},
          {"--current-process-id", "42", "--version"}}) {
        // The sizes are 0, 1, 2 and 3, so the number alone names the failing case. A further case
        // of the same size would blur that.
        SCOPED_TRACE(arguments.size());
        EntryScene scene;
        EXPECT_EQ(scene.run(arguments), 2u);
        // The files the scene adds while it is built leave no entry in the journal, so an empty
        // journal speaks for the run alone.
        EXPECT_TRUE(scene.files.journal.empty());
        EXPECT_TRUE(scene.logLines().empty());
    }
}

TEST(entry, aRefusedPlanLeavesTheFailedMarkerAndAnEndedRecordAndExitsOne) {
    EntryScene scene;
    EXPECT_EQ(scene.run(scene.arguments("1.2")), 1u);
    EXPECT_EQ(scene.files.contentOf(statusPath),
              R"({"status":"failed","version":"1.2","reason":"helper_validation"})");
    const std::optional<outcomeRecord> record = scene.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, "ended");
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->reason, "helper_validation");
    // The status file carries only the broad reason; the record's message tells which check
    // refused the plan.
    EXPECT_EQ(record->message, "invalid version");
    EXPECT_EQ(record->helperExitCode, 1u);
    EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "old exe");
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
    // logged.
    ASSERT_FALSE(scene.logLines().empty());
    EXPECT_EQ(scene.logLines().back(), "exit code 1");
}

TEST(entry, aSilentUpdateInstallsTheNewVersionAndLeavesOnlyItsRecord) {
    EntryScene scene;
    EXPECT_EQ(scene.run(scene.arguments()), 0u);
    EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "new exe");
    EXPECT_EQ(scene.files.contentOf(install + R"(\lib\new.dll)"), "new dll");
    EXPECT_FALSE(scene.files.exists(backup));
    EXPECT_FALSE(scene.files.exists(staged));
    // After a silent success no status file remains, and the outcome is told by the record and the
    // exit code. A failed run leaves the file with its reason in it.
    EXPECT_FALSE(scene.files.exists(statusPath));
    const std::optional<outcomeRecord> record = scene.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run, "update");
    EXPECT_EQ(record->state, "ended");
    EXPECT_EQ(record->status, "succeeded");
    EXPECT_EQ(record->helperExitCode, 0u);
    EXPECT_EQ(record->installDirectory, install);
    EXPECT_EQ(scene.logFile, R"(C:\Data\update-log.txt)");
    EXPECT_EQ(scene.logLines().back(), "exit code 0");
}

// Up to the ready marker, with the library's arguments and the install directory given by its
// short name: the locks, the plan's checks and the log's place ask the file system for each
// path's long name, index and identity once, however many checks need them. Only a place that is
// not there is asked again once a lock has been made (it might be the lock).
TEST(entry, theStartAsksForEachPlaceOnceBeforeTheReadyMarker) {
    EntryScene scene;
    // C:\APPS~1\Tool now names the same directory as install. The backup path keeps the long
    // spelling, so the two agree only once the short name has been resolved.
    scene.files.shortNames[R"(C:\APPS~1)"] = R"(C:\Apps)";
    std::vector<std::string> arguments = scene.arguments();
    arguments[3] = R"(C:\APPS~1\Tool)";
    for (const char* option : {"--copy-before-swap", "--arm-repair", "--confirmable-start"})
        arguments.emplace_back(option);
    // The copy keeps the state before the run. The loop at the end asks which places were there at
    // the start, and scene.files can no longer answer that once the update has moved and removed
    // trees.
    const FakeFileSystem before = scene.files;
    EXPECT_EQ(scene.run(arguments), 0u);
    // The status file is first created under a temporary name, so the first createNew of that name
    // marks the end of the start phase. Calls after it are not counted.
    const auto ready = std::ranges::find_if(scene.files.journal, [](const std::string& call) {
        return call.starts_with("createNew(") &&
               call.find("update-result.json.tmp") != std::string::npos;
    });
    ASSERT_NE(ready, scene.files.journal.end());
    std::vector<std::string> asked;
    for (auto call = scene.files.journal.begin(); call != ready; ++call)
        if (call->starts_with("longPath(") || call->starts_with("identityOf(") ||
            call->starts_with("fileIndexOf("))
            asked.push_back(*call);
    ASSERT_FALSE(asked.empty());
    // Sorting gives up the order of the calls but puts equal ones side by side, which is what
    // adjacent_find needs. The search resumes one entry further on, so a call made three times is
    // looked at twice.
    std::ranges::sort(asked);
    for (auto twice = std::ranges::adjacent_find(asked); twice != asked.end();
         twice = std::adjacent_find(twice + 1, asked.end())) {
        // Cuts the path out of a journal entry. In "longPath(C:\X)", 14 characters long, the path
        // starts at 9 and runs for 14 - 9 - 1 = 4 characters, which leaves out the closing
        // bracket.
        const std::size_t open = twice->find('(') + 1;
        EXPECT_FALSE(before.exists(twice->substr(open, twice->size() - open - 1)))
            << "asked twice: " << *twice;
    }
    EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "new exe");
}

TEST(entry, aSecondRunForAHeldInstallationExitsWithoutAWord) {
    EntryScene scene;
    // This host stands for another helper at work: it takes the installation's lock from the
    // shared locks and runs nothing.
    FakeHelperHost first(scene.files, scene.system, scene.locks);
    ASSERT_TRUE(first.holdLockFile(install + ".update-lock"));
    // Stands for the marker of the run that holds the lock. The check further down that its text
    // is unchanged shows that neither latecomer wrote over it.
    scene.files.addFile(statusPath, R"({"status":"ready","version":"2.0.0"})");
    EXPECT_EQ(scene.run(scene.arguments()), 1u);
    std::vector<std::string> recover = scene.arguments();
    recover.emplace_back("--recover");
    // A recovery that finds nothing it may do has its own exit code: here because the lock is
    // held, in the repair test because there is no repair record.
    EXPECT_EQ(scene.run(recover), recoveryLeftAlone);
    EXPECT_TRUE(scene.logLines().empty());
    EXPECT_EQ(scene.files.contentOf(statusPath), R"({"status":"ready","version":"2.0.0"})");
    EXPECT_FALSE(scene.record());
}

TEST(entry, aRecoveryPutsAWholeBackupBackAndRecordsItsRun) {
    EntryScene scene;
    // Sets up an update that was cut off after the move aside: the install path is gone and the
    // backup is whole. If the rename failed, the rest would check a different state, hence the
    // ASSERT.
    ASSERT_TRUE(scene.files.rename(install, backup, Replace::nothing));
    std::vector<std::string> arguments = scene.arguments();
    arguments.emplace_back("--recover");
    // Putting the old version back still exits with 1 and leaves a failed marker, because the
    // update itself did not take effect.
    EXPECT_EQ(scene.run(arguments), 1u);
    EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "old exe");
    EXPECT_FALSE(scene.files.exists(backup));
    EXPECT_EQ(scene.files.contentOf(statusPath),
              R"({"status":"failed","version":"2.0.0","reason":"helper_replace"})");
    const std::optional<outcomeRecord> record = scene.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run, "recovery");
    EXPECT_EQ(record->state, "ended");
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->helperExitCode, 1u);
}

} // namespace
} // namespace updater::testing

namespace updater::testing {
namespace {

// --repair, as an armed repair runs at sign-in: the plan is the repair record's, and the
// recovery of it takes the repair back once the installation holds a runnable version.
TEST(entry, aRepairRecoversThePlanOfItsRecordAndTakesTheRepairBack) {
    EntryScene scene;
    ASSERT_TRUE(scene.files.rename(install, backup, Replace::nothing));
    options plan;
    plan.currentDirectory = install;
    plan.stagedDirectory = staged;
    plan.backupDirectory = backup;
    plan.executableName = "Tool.exe";
    plan.version = "2.0.0";
    plan.statusPath = statusPath;
    FakeHelperHost host(scene.files, scene.system, scene.locks);
    // The repair record has the encoding of an outcome record, here that of a running update with
    // process id 77. The command line holds nothing but --repair, so each path of the plan has to
    // come from this text.
    host.repair = encodeOutcome(runningOutcome(plan, 77));
    EXPECT_EQ(runHelper({"--repair"}, host), 1u);
    EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "old exe");
    EXPECT_EQ(std::ranges::count(scene.events, "disarm repairs " + install), 1);
    const std::optional<outcomeRecord> record = scene.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run, "recovery");

    // A second host over the same scene, with no repair record set. The events still hold the one
    // entry of the first run, so a count of 1 means this run took no repair back.
    FakeHelperHost noRecord(scene.files, scene.system, scene.locks);
    EXPECT_EQ(runHelper({"--repair"}, noRecord), recoveryLeftAlone);
    EXPECT_EQ(std::ranges::count(scene.events, "disarm repairs " + install), 1) << "nothing new";
}

} // namespace
} // namespace updater::testing

namespace updater::testing {
namespace {

// An installation that ships a trust file takes only a staged version its publisher signed, of
// its product and the plan's version, newer than itself: anything else is refused before
// anything moves, as a refused plan is. Without the trust file the rules are those of old.
TEST(entry, aTrustingInstallationAdmitsOnlyANewerSignedVersionOfItsOwnProduct) {
    // Each case starts from a scene that would be admitted, and arrange then spoils one thing in
    // it. The default version spares the cases that keep the usual staged directory from naming
    // it.
    struct Case {
        const char* what;
        std::function<void(EntryScene&)> arrange;
        const char* refusal; // nullptr: admitted
        std::string version = "2.0.0";
    };
    const Case cases[] = {
        {"signed by a trusted key", [](EntryScene&) {}, nullptr},
        {"not signed at all",
         [](EntryScene& s) { (void)s.files.removePath(staged + R"(\updater-manifest.json)"); },
         "staged version has no manifest"},
        {"signed by another key",
         [](EntryScene& s) { signTree(s.files, staged, "2.0.0", "Tool.exe", 2); },
         "manifest not signed by a trusted key"},
        {"signed for another version",
         [](EntryScene& s) { signTree(s.files, staged, "2.0.1", "Tool.exe"); },
         "manifest is of another version"},
        {"another product of the publisher",
         [](EntryScene& s) { signTree(s.files, staged, "2.0.0", "Tool.exe", 1, "Other"); },
         "manifest is of another product"},
        {"an older version",
         [](EntryScene& s) {
             // This tree is complete and signed with the trusted key for its own version, so its
             // age against the installed 1.0.0 is the one thing left to refuse.
             s.files.addFile(R"(C:\Data\staged-0.9.0\Tool.exe)", "older exe");
             trustKeys(s.files, R"(C:\Data\staged-0.9.0)", {1});
             signTree(s.files, R"(C:\Data\staged-0.9.0)", "0.9.0", "Tool.exe");
         },
         "staged version is not newer than the installed", "0.9.0"},
        {"a damaged trust file",
         [](EntryScene& s) { s.files.addFile(install + R"(\updater-trusted-keys.txt)", "ecdsa"); },
         "malformed trusted keys file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryScene scene;
        FakeCryptography crypto;
        // The system only keeps a pointer, so crypto has to live until the run has returned.
        scene.system.crypto = &crypto;
        trustKeys(scene.files, install, {1});
        // The installation's own manifest gives the version and the product that the staged
        // manifest is measured against.
        signTree(scene.files, install, "1.0.0", "Tool.exe");
        trustKeys(scene.files, staged, {1});
        signTree(scene.files, staged, "2.0.0", "Tool.exe");
        c.arrange(scene);
        std::vector<std::string> arguments = scene.arguments(c.version);
        // The paths must go with the version. For 0.9.0 they become C:\Data\staged-0.9.0 and
        // C:\Apps\Tool.update-backup-0.9.0; otherwise the run would look at the 2.0.0 tree and the
        // age check would not be what refuses it.
        if (c.version != "2.0.0") {
            arguments[5] = R"(C:\Data\staged-)" + c.version;
            arguments[7] = install + ".update-backup-" + c.version;
        }
        const unsigned code = scene.run(arguments);
        if (!c.refusal) {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "new exe");
            continue;
        }
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "old exe");
        EXPECT_EQ(scene.files.contentOf(statusPath), R"({"status":"failed","version":")" +
                                                         c.version +
                                                         R"(","reason":"helper_validation"})");
        const std::optional<outcomeRecord> record = scene.record();
        ASSERT_TRUE(record);
        // The refusals share one exit code and one reason, so only the message shows that the
        // intended check refused and not another one.
        EXPECT_EQ(record->message, c.refusal);
    }
    // Without a trust file in the installation, an unsigned version updates as ever.
    EntryScene plain;
    EXPECT_EQ(plain.run(plain.arguments()), 0u);
    EXPECT_EQ(plain.files.contentOf(install + R"(\Tool.exe)"), "new exe");
}

// A signed version whose staged bytes differ from its manifest is admitted (its manifest is
// signed), then met as it is copied: nothing of it goes into the install path.
TEST(entry, aSignedVersionWhoseBytesDifferFromItsManifestFailsTheCopyAndKeepsTheOldVersion) {
    // The bad file is met at different moments: before the old version has moved, or after it has
    // been moved aside and must be put back. Both ways have to end in the same state.
    for (const bool copyBeforeSwap : {false, true}) {
        SCOPED_TRACE(copyBeforeSwap ? "copied before the swap" : "copied after the move aside");
        EntryScene scene;
        FakeCryptography crypto;
        scene.system.crypto = &crypto;
        trustKeys(scene.files, install, {1});
        signTree(scene.files, install, "1.0.0", "Tool.exe");
        trustKeys(scene.files, staged, {1});
        signTree(scene.files, staged, "2.0.0", "Tool.exe");
        // "evil dl" has seven characters, as "new dll" has, so a comparison of sizes would not
        // notice it. The content is changed after signing, which leaves the manifest describing
        // the earlier bytes.
        scene.files.setContent(staged + R"(\lib\new.dll)", "evil dl");
        std::vector<std::string> arguments = scene.arguments();
        if (copyBeforeSwap)
            arguments.push_back("--copy-before-swap");
        EXPECT_EQ(scene.run(arguments), 1u);
        EXPECT_EQ(scene.files.contentOf(install + R"(\Tool.exe)"), "old exe");
        EXPECT_FALSE(scene.files.exists(install + R"(\lib\new.dll)"));
        EXPECT_FALSE(scene.files.exists(backup));
        // The reason is helper_replace and not helper_validation, which shows that the plan was
        // admitted and the copy is what failed.
        EXPECT_EQ(scene.files.contentOf(statusPath),
                  R"({"status":"failed","version":"2.0.0","reason":"helper_replace"})");
        const std::optional<outcomeRecord> record = scene.record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->message, stagedTreeNotSignedMessage);
        // The log names the file by its path within the tree, written with a forward slash.
        EXPECT_TRUE(std::ranges::any_of(scene.logLines(), [](const std::string& line) {
            return line.find("\"lib/new.dll\": other bytes") != std::string::npos;
        }));
    }
}

} // namespace
} // namespace updater::testing
