// Housekeeping around an update, natively over the fakes: staging refused while a helper works,
// every problem of the staged tree found by the copy's own rules, and the clean-up of what earlier
// runs left, never while a helper holds the installation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.h"
#include "marker/outcome.h"
#include "marker/outcome_writer.h"
#include "plan/run_lock.h"
#include "support/fake_client_system.h"
#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"
#include "support/signed_tree.h"
#include "update/backup.h"
#include "update/staged_entry.h"

namespace updater::client::housekeeping_cases {
namespace {

using testing::FakeClientSystem;
using testing::FakeFileSystem;

constexpr std::string_view install = R"(C:\Program Files\Tool)";
constexpr std::string_view staged = R"(C:\ProgramData\Tool\staged 2.0.0)";
constexpr std::string_view statusPath = R"(C:\ProgramData\Tool\update-result.json)";
constexpr std::string_view temporary = R"(C:\Users\me\AppData\Local\Temp)";

// Each case builds a fresh World: an installed Tool.exe, a staged tree with one file at its top
// and one in a subfolder, an empty temporary folder and a plan naming the folders. No status file,
// record, trust file or held lock exists until a case adds it, so a result can be traced to the
// case's own change.
struct World {
    World() : system(files) {
        files.addFile(std::string(install) + R"(\Tool.exe)", "old");
        files.addFile(std::string(staged) + R"(\Tool.exe)", "new exe");       // 7 bytes
        files.addFile(std::string(staged) + R"(\data\strings.txt)", "hello"); // 5 bytes
        files.addDirectory(temporary);
        plan = Plan{std::string(install), std::string(staged),     "2.0.0",
                    "Tool.exe",           std::string(statusPath), true};
    }
    void holdInstallLock() { system.holdLock(*runLockFileOf(install, files)); }
    void holdStatusLock() { system.holdLock(*statusLockFileOf(statusPath, files)); }
    // Writes the record a finished or running update would leave for this World's plan; only
    // state, status and version vary. Passing another version, such as 3.0.0, gives a record about
    // the same folders but not about the plan's 2.0.0. ASSERT_TRUE returns from this function
    // alone, so the calling test goes on after a failed write.
    void writeRecord(std::string state, std::string status, std::string version = "2.0.0") {
        outcomeRecord r;
        r.run = "update";
        r.state = std::move(state);
        r.status = std::move(status);
        r.installDirectory = std::string(install);
        r.stagedDirectory = std::string(staged);
        r.executableName = "Tool.exe";
        r.version = std::move(version);
        r.statusPath = std::string(statusPath);
        ASSERT_TRUE(writeOutcome(files, statusPath, r));
    }

    // Must be declared before system: members are initialised in declaration order, and the
    // constructor hands files to system.
    FakeFileSystem files;
    FakeClientSystem system;
    Plan plan;
};

TEST(clientStaging, beginStagingGivesTheNormalFormOrRefusesWhileAHelperWorks) {
    struct Case {
        const char* name;
        void (*set)(World&);
        Result<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no helper", [](World&) {}, std::string(staged)},
        {"the installation held", [](World& w) { w.holdInstallLock(); },
         std::unexpected(updateAlreadyUnderWay)},
        {"the status file held", [](World& w) { w.holdStatusLock(); },
         std::unexpected(updateAlreadyUnderWay)},
        // A lock file alone is a stale one of a machine that stopped.
        {"a stale lock file",
         [](World& w) { w.files.addFile(*runLockFileOf(install, w.files), ""); },
         std::string(staged)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.set(world);
        // The two success cases expect the staged constant back from this spelling: x\.. cancels
        // out and the trailing backslash goes, which leaves C:\ProgramData\Tool\staged 2.0.0.
        // Returning the text as given would fail them. In the held cases the error takes the
        // path's place.
        world.plan.stagedDirectory = R"(C:\ProgramData\Tool\x\..\staged 2.0.0\)";
        EXPECT_EQ(beginStaging(world.plan, world.files, world.system), c.expected);
    }
}

struct Found {
    std::string path;
    StagedProblemKind kind;
    Error error;
};
// Each problem with the fixed message of its error, or its Win32 code and the system's text for
// that code (the fake system's names the code).
void expectProblems(std::vector<StagedProblem> problems, std::vector<Found> expected) {
    // Both lists are sorted by path, so the order in which the check walks the tree does not
    // matter. Within one case the paths must differ: two problems with the same path could come
    // out of the two sorts in different orders.
    std::ranges::sort(problems, {}, &StagedProblem::path);
    std::ranges::sort(expected, {}, &Found::path);
    ASSERT_EQ(problems.size(), expected.size());
    for (std::size_t i = 0; i < problems.size(); ++i) {
        SCOPED_TRACE(problems[i].path);
        const Error& error = expected[i].error;
        EXPECT_EQ(problems[i].path, expected[i].path);
        EXPECT_EQ(problems[i].kind, expected[i].kind);
        EXPECT_EQ(problems[i].systemCode, error.win32Code());
        EXPECT_EQ(problems[i].message, error.isWin32()
                                           ? "system message " + std::to_string(error.win32Code())
                                           : std::string(error.text()));
    }
}

std::string stagedFile(std::string_view name) {
    return std::string(staged) + "\\" + std::string(name);
}

TEST(clientStagedTree, eachProblemTheCopyWouldMeetIsFound) {
    struct Case {
        const char* name;
        void (*spoil)(World&);
        std::vector<Found> expected;
    };
    // The space cases meet at the boundary: 7 bytes of Tool.exe and 5 of strings.txt make 12, so
    // 11 free bytes are a problem and 12 are none. Free space that cannot be read counts as a
    // noSpace problem too, but carries the Win32 code of the failed question instead of the fixed
    // message.
    const std::vector<Case> cases = {
        {"a whole tree", [](World&) {}, {}},
        {"a symbolic link",
         [](World& w) {
             w.files.addEntry(stagedFile("link.dll"),
                              {fileAttributeReparsePoint, reparseTagSymlink}, FileKind::regular);
         },
         {{stagedFile("link.dll"), StagedProblemKind::link, Error::message(stagedLinksMessage)}}},
        // The copy takes a junction for no link but refuses it all the same.
        {"a junction below a directory",
         [](World& w) {
             // The junction lies one level down, so it is found only if the check goes into
             // subfolders. It shares the reparse point attribute with a symbolic link; the tag is
             // what makes the difference between special and link.
             w.files.addEntry(
                 stagedFile(R"(data\elsewhere)"),
                 {fileAttributeDirectory | fileAttributeReparsePoint, reparseTagMountPoint},
                 FileKind::directory);
         },
         {{stagedFile(R"(data\elsewhere)"), StagedProblemKind::special,
           Error::message(unsupportedStagedFileMessage)}}},
        {"a socket",
         [](World& w) {
             w.files.addEntry(stagedFile("pipe"), {fileAttributeReparsePoint, reparseTagAfUnix},
                              FileKind::socket);
         },
         {{stagedFile("pipe"), StagedProblemKind::special,
           Error::message(unsupportedStagedFileMessage)}}},
        {"a file another program holds without read sharing",
         [](World& w) { w.files.failOn(testing::FsOp::openForReading, 32, 1, -1, "strings.txt"); },
         {{stagedFile(R"(data\strings.txt)"), StagedProblemKind::unreadable, Error::win32(32)}}},
        {"a directory this user may not list",
         [](World& w) { w.files.failOn(testing::FsOp::listDirectory, 5, 1, -1, R"(\data)"); },
         {{stagedFile("data"), StagedProblemKind::unreadable, Error::win32(5)}}},
        // 12 bytes staged.
        {"one byte too little space",
         [](World& w) { w.system.freeBytes = std::uint64_t{11}; },
         {{R"(C:\Program Files)", StagedProblemKind::noSpace, notEnoughSpace}}},
        {"just enough space", [](World& w) { w.system.freeBytes = std::uint64_t{12}; }, {}},
        {"the free space unknown",
         [](World& w) { w.system.freeBytes = std::unexpected(Error::win32(21)); },
         {{R"(C:\Program Files)", StagedProblemKind::noSpace, Error::win32(21)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.spoil(world);
        const Result<std::vector<StagedProblem>> problems =
            checkStagedTree(world.plan, world.files, world.system);
        ASSERT_TRUE(problems) << problems.error().text();
        expectProblems(*problems, c.expected);
        // The space is asked for once in every case, and for the folder that holds the install
        // directory, because a new version is prepared beside the old one, as in C:\Program
        // Files\Tool.update-new-2.0.0. Problems found in the tree do not spare the question.
        EXPECT_EQ(world.system.freeSpaceAsked, std::vector<std::string>{R"(C:\Program Files)"});
    }
}

TEST(clientStagedTree, everyProblemIsFoundNotTheFirstOnlyAndAMissingTreeIsTheError) {
    World world;
    world.files.addEntry(stagedFile("a.lnk"), {fileAttributeReparsePoint, reparseTagSymlink},
                         FileKind::regular);
    world.files.addEntry(stagedFile(R"(data\z.lnk)"),
                         {fileAttributeReparsePoint, reparseTagSymlink}, FileKind::regular);
    world.files.failOn(testing::FsOp::openForReading, 5, 1, -1, "Tool.exe");
    world.system.freeBytes = std::uint64_t{1};
    const Result<std::vector<StagedProblem>> problems =
        checkStagedTree(world.plan, world.files, world.system);
    ASSERT_TRUE(problems);
    expectProblems(
        *problems,
        {{stagedFile("a.lnk"), StagedProblemKind::link, Error::message(stagedLinksMessage)},
         {stagedFile(R"(data\z.lnk)"), StagedProblemKind::link, Error::message(stagedLinksMessage)},
         {stagedFile("Tool.exe"), StagedProblemKind::unreadable, Error::win32(5)},
         {R"(C:\Program Files)", StagedProblemKind::noSpace, notEnoughSpace}});

    // With the staged folder gone there is no tree to list problems of, so the answer is the error
    // of the Result, with the system's own code, and not an empty list, which would read as a
    // sound tree.
    World missing;
    (void)missing.files.removeTree(staged);
    EXPECT_EQ(checkStagedTree(missing.plan, missing.files, missing.system).error(),
              Error::win32(2));
}

// An installation that ships a trust file takes only its publisher's signed versions: the check
// says so before the application exits, with the helper's own rules.
TEST(clientStagedTree, aTrustingInstallationIsToldEveryWayTheStagedTreeIsNotItsSignedVersion) {
    // Problems of a single file are reported at that file. Those of the whole version (a missing
    // manifest, an untrusted signer, a version that is not newer) are reported at the manifest's
    // path, even when the manifest itself is the thing missing.
    const std::string manifest = stagedFile("updater-manifest.json");
    const std::string notSigned = "staged tree differs from its signed manifest: ";
    struct Case {
        const char* name;
        std::function<void(World&)> spoil;
        std::vector<std::pair<std::string, std::string>> expected; // path, message
    };
    // The changed file keeps its length, hello against hellO, so only its hash can tell. In the
    // last case the staged tree keeps its good signature as 2.0.0 and the installed one is signed
    // again as 3.0.0, which makes the staged version the older.
    const std::vector<Case> cases = {
        {"the signed tree", [](World&) {}, {}},
        {"a byte changed",
         [](World& w) { w.files.setContent(stagedFile(R"(data\strings.txt)"), "hellO"); },
         {{stagedFile(R"(data\strings.txt)"),
           notSigned + "other bytes than the manifest names (SHA-256 differs)"}}},
        {"a file added",
         [](World& w) { w.files.addFile(stagedFile("version.dll"), "x"); },
         {{stagedFile("version.dll"), notSigned + "not in the manifest"}}},
        {"a file missing",
         [](World& w) { ASSERT_TRUE(w.files.removePath(stagedFile(R"(data\strings.txt)"))); },
         {{stagedFile(R"(data\strings.txt)"), notSigned + "missing"}}},
        {"no manifest",
         [&](World& w) { ASSERT_TRUE(w.files.removePath(manifest)); },
         {{manifest, "staged version has no manifest"}}},
        {"signed by a key the installation does not trust",
         [](World& w) { testing::signTree(w.files, staged, "2.0.0", "Tool.exe", 2); },
         {{manifest, "manifest not signed by a trusted key"}}},
        {"signed as an older version than the installed one",
         [](World& w) { testing::signTree(w.files, install, "3.0.0", "Tool.exe"); },
         {{manifest, "staged version is not newer than the installed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        testing::FakeCryptography crypto;
        world.system.crypto = &crypto;
        // Only key 1 is trusted. signTree without a key must sign with that one, or the untouched
        // tree would not pass; the case that passes 2 signs the staged tree again with a key this
        // installation does not know.
        testing::trustKeys(world.files, install, {1});
        testing::signTree(world.files, install, "1.0.0", "Tool.exe");
        testing::signTree(world.files, staged, "2.0.0", "Tool.exe");
        // Spoiling has to follow the signing: done earlier, the changed byte or the added file
        // would be signed along with the rest and be no difference.
        c.spoil(world);
        const Result<std::vector<StagedProblem>> problems =
            checkStagedTree(world.plan, world.files, world.system);
        ASSERT_TRUE(problems) << problems.error().text();
        std::vector<std::pair<std::string, std::string>> found;
        for (const StagedProblem& problem : *problems) {
            EXPECT_EQ(problem.kind, StagedProblemKind::notSigned);
            found.emplace_back(problem.path, problem.message);
        }
        EXPECT_EQ(found, c.expected);
    }
    // Nothing to check a signature with: the check cannot say the tree is fine.
    World blind;
    testing::trustKeys(blind.files, install, {1});
    EXPECT_EQ(checkStagedTree(blind.plan, blind.files, blind.system).error(),
              Error::message(noCryptographyMessage));
    // Without a trust file nothing is asked of a signature.
    World plain;
    // This staged tree has no manifest and the system was given no cryptography, yet the list is
    // empty: the trust file in the install directory is what switches the signature rules on.
    ASSERT_TRUE(checkStagedTree(plain.plan, plain.files, plain.system));
    EXPECT_TRUE(checkStagedTree(plain.plan, plain.files, plain.system)->empty());
}

// What earlier runs leave, and what looks like it but is not the library's.
struct Leftovers {
    std::string removing;
    std::string restoreSetAside;
    std::vector<std::string> copies;
    // A prepared tree that never went in, the temporary files of the writers beside the status
    // file, and a marker the status writer set aside (it goes back: no status file stands
    // there), left by runs cut short.
    std::vector<std::string> runs;
    std::vector<std::string> others;

    // Building a Leftovers changes the World: it puts each leftover into the files and notes its
    // path, in copies, runs or a field of its own when a clean-up should take it, in others when
    // it should stay. It reads the World's plan, so a plan changed later no longer fits the paths.
    explicit Leftovers(World& w) {
        removing = removalPath(backupDirectory(w.plan));
        w.files.addFile(removing + R"(\Tool.exe)", "old");
        restoreSetAside = std::string(install) + ".update-restore-2.0.0";
        w.files.addFile(restoreSetAside + R"(\Tool.exe)", "new, set aside by a restore");
        const std::string prepared = std::string(install) + ".update-new-2.0.0";
        w.files.addFile(prepared + R"(\Tool.exe)", "new, half copied");
        runs.push_back(prepared);
        // A temporary file's name ends in one number or two, as in tmp-812 and tmp-812-1, and may
        // belong to the status file or to the record. What follows must be numeric: tmp-x, further
        // down, stays.
        for (const char* name : {"update-result.json.tmp-812", "update-result.json.tmp-812-1",
                                 "update-outcome.json.tmp-5252"}) {
            w.files.addFile(std::string(R"(C:\ProgramData\Tool\)") + name, "{\"status\":\"re");
            runs.push_back(std::string(R"(C:\ProgramData\Tool\)") + name);
        }
        w.files.addFile(std::string(R"(C:\ProgramData\Tool\update-result.json.old-812)"),
                        R"({"status":"failed","version":"2.0.0","reason":"helper_wait"})");
        // The marker set aside is expected among the removed paths although its content is not
        // lost: the name with old-812 disappears because the file goes back to the status path.
        // The record's old-7, in the list below, stays where it is.
        runs.push_back(std::string(R"(C:\ProgramData\Tool\update-result.json.old-812)"));
        for (const char* name : {"update-result.json.tmp-x", "update-outcome.json.old-7"}) {
            w.files.addFile(std::string(R"(C:\ProgramData\Tool\)") + name, "{}");
            others.push_back(std::string(R"(C:\ProgramData\Tool\)") + name);
        }
        // The same copy name is put into the temporary folder and into the status folder, so a
        // clean-up that looks in one of them only fails. Order matters to the tests below:
        // copies[0] is the one in the temporary folder, and the last is the one whose name starts
        // with process id 17.
        for (const std::string& parent :
             {std::string(temporary), std::string(R"(C:\ProgramData\Tool)")}) {
            const std::string copy = parent + R"(\updater-4242-1001-0)";
            w.files.addFile(copy + R"(\updater.exe)", "helper");
            copies.push_back(copy);
        }
        const std::string deeper = std::string(temporary) + R"(\updater-17-99999-12)";
        w.files.addFile(deeper + R"(\updater.exe)", "helper");
        copies.push_back(deeper);
        // A copy's name is updater- and exactly three numbers. These miss it by having no number,
        // two, four, an empty first one, or a prefix before updater. Each holds a file, so a wrong
        // match would lose content.
        for (const char* name : {"updater-notes", "updater-1-2", "updater-1-2-3-4", "updater--1-2",
                                 "my-updater-1-2-3"}) {
            const std::string other = std::string(temporary) + "\\" + name;
            w.files.addFile(other + R"(\keep.txt)", "mine");
            others.push_back(other);
        }
        // A file, not a directory, named like a copy.
        w.files.addFile(std::string(temporary) + R"(\updater-1-2-3)", "a file");
        others.push_back(std::string(temporary) + R"(\updater-1-2-3)");
    }
};

TEST(clientCleanUp, removesExactlyTheLeftoversAndTheStagedTreeOnlyAfterItsSuccess) {
    struct Case {
        const char* name;
        void (*record)(World&);
        // Only an ended, succeeded run of the plan's own version gives the staged tree up. After a
        // failure or during a run it may still be needed, and a success of 3.0.0 says nothing of
        // the 2.0.0 staged here.
        bool stagedRemoved;
    };
    const std::vector<Case> cases = {
        {"succeeded", [](World& w) { w.writeRecord("ended", "succeeded"); }, true},
        {"failed", [](World& w) { w.writeRecord("ended", "failed"); }, false},
        {"still running", [](World& w) { w.writeRecord("running", ""); }, false},
        {"another version succeeded",
         [](World& w) { w.writeRecord("ended", "succeeded", "3.0.0"); }, false},
        {"no record", [](World&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.record(world);
        const Leftovers leftovers(world);
        const Result<std::vector<std::string>> removed =
            cleanUp(world.plan, world.files, world.system);
        ASSERT_TRUE(removed) << removed.error().text();
        // Three copies, the two trees beside the installation and five entries in runs make 10
        // paths; the case that succeeded adds the staged directory and expects 11.
        std::vector<std::string> expected = leftovers.copies;
        expected.push_back(leftovers.removing);
        expected.push_back(leftovers.restoreSetAside);
        expected.insert(expected.end(), leftovers.runs.begin(), leftovers.runs.end());
        if (c.stagedRemoved)
            expected.emplace_back(staged);
        std::vector<std::string> got = *removed;
        std::ranges::sort(got);
        std::ranges::sort(expected);
        EXPECT_EQ(got, expected);
        for (const std::string& path : expected)
            EXPECT_FALSE(world.files.exists(path)) << path;
        EXPECT_EQ(world.files.contentOf(statusPath),
                  R"({"status":"failed","version":"2.0.0","reason":"helper_wait"})")
            << "the marker set aside is the last word, back at the status path";
        for (const std::string& path : leftovers.others)
            EXPECT_TRUE(world.files.exists(path)) << path;
        EXPECT_EQ(world.files.exists(staged), !c.stagedRemoved);
        EXPECT_EQ(world.files.contentOf(std::string(install) + R"(\Tool.exe)"), "old");
    }
}

// The plan may come from a record, which lies where users write: the clean-up acts only beside
// the caller's own installation, and removes a staged folder only inside the status folder.
TEST(clientCleanUp, actsOnlyOnTheCallersInstallationAndItsStatusFoldersStagedTree) {
    World other;
    other.writeRecord("ended", "succeeded");
    const Leftovers leftovers(other);
    // The plan, the record and the leftovers all agree; the running program alone does not belong
    // to the installation. That has to be enough for a refusal.
    other.system.executable = R"(C:\Program Files\Other\Other.exe)";
    const std::vector<std::string> before = other.files.treeBelow("C:\\");
    EXPECT_EQ(cleanUp(other.plan, other.files, other.system).error(), notThisInstallation);
    EXPECT_EQ(other.files.treeBelow("C:\\"), before);

    // Run from the backup (a shortcut that followed the renamed folder): still its own.
    World fromBackup;
    fromBackup.files.addFile(std::string(install) + R"(.update-backup-2.0.0\Tool.exe)", "old");
    // The executable's folder is the install path plus .update-backup-2.0.0, not the install
    // directory, so a plain comparison of the two folders would refuse this caller.
    fromBackup.system.executable = std::string(install) + R"(.update-backup-2.0.0\Tool.exe)";
    EXPECT_TRUE(cleanUp(fromBackup.plan, fromBackup.files, fromBackup.system));

    // A record of a success whose staged directory is a folder of the user's elsewhere.
    for (const std::string_view folder : {std::string_view(R"(C:\Users\me\Documents)"),
                                          std::string_view(R"(C:\ProgramData\Tool)")}) {
        SCOPED_TRACE(folder);
        World world;
        // The second folder is the status folder itself, which must not count as lying inside
        // itself: removing it would take the status file and the record along.
        world.files.addFile(std::string(folder) + R"(\Tool.exe)", "mine");
        world.plan.stagedDirectory = std::string(folder);
        outcomeRecord r;
        r.run = "update";
        r.state = "ended";
        r.status = "succeeded";
        r.installDirectory = std::string(install);
        r.stagedDirectory = std::string(folder);
        r.executableName = "Tool.exe";
        r.version = "2.0.0";
        r.statusPath = std::string(statusPath);
        ASSERT_TRUE(writeOutcome(world.files, statusPath, r));
        ASSERT_TRUE(cleanUp(world.plan, world.files, world.system));
        EXPECT_EQ(world.files.contentOf(std::string(folder) + R"(\Tool.exe)"), "mine");
    }
}

TEST(clientCleanUp, nothingGoesWhileAHelperHoldsTheInstallationAndARunningCopyIsSkipped) {
    for (const bool statusLock : {false, true}) {
        SCOPED_TRACE(statusLock ? "the status file held" : "the installation held");
        World world;
        world.writeRecord("ended", "succeeded");
        const Leftovers leftovers(world);
        statusLock ? world.holdStatusLock() : world.holdInstallLock();
        const std::vector<std::string> before = world.files.treeBelow("C:\\");
        EXPECT_EQ(cleanUp(world.plan, world.files, world.system).error(), updateAlreadyUnderWay);
        EXPECT_EQ(world.files.treeBelow("C:\\"), before);
    }
    // Another installation's helper runs from its copy: the executable cannot go, the rest does.
    World world;
    const Leftovers leftovers(world);
    const std::string running = leftovers.copies[0] + R"(\updater.exe)";
    // held has to stay alive until cleanUp has returned, since the open handle is what keeps the
    // executable from being deleted.
    auto held = world.files.holdOpen(running);
    const Result<std::vector<std::string>> removed = cleanUp(world.plan, world.files, world.system);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(world.files.exists(running));
    EXPECT_EQ(std::ranges::count(*removed, leftovers.copies[0]), 0);
    // Without a record the staged tree stays, so a full clean-up would take 3 copies, 2 trees
    // beside the installation and 5 runs, 10 in all. One copy is held, which leaves 9: the 3 + 1 +
    // 5 written here, where the missing copy and the second tree cancel out.
    EXPECT_EQ(removed->size(), leftovers.copies.size() + 1 + leftovers.runs.size())
        << "the other copies and the leftovers";

    // A copy whose maker still runs may be about to start: it stays, whoever made it.
    World making;
    const Leftovers made(making);
    making.system.runningProcesses = {17};
    const Result<std::vector<std::string>> removedBesides =
        cleanUp(making.plan, making.files, making.system);
    ASSERT_TRUE(removedBesides);
    const std::string deeper = made.copies.back();
    // Guards the choice of copies.back(): were another copy added last in Leftovers, the checks
    // below would look at one that process 17 did not make.
    ASSERT_NE(deeper.find(R"(\updater-17-)"), std::string::npos);
    EXPECT_TRUE(making.files.exists(deeper + R"(\updater.exe)"));
    EXPECT_EQ(std::ranges::count(*removedBesides, deeper), 0);
    EXPECT_EQ(removedBesides->size(), made.copies.size() + 1 + made.runs.size());

    // Without a version in the install directory, a restore's set-aside tree may be all there
    // is: it stays.
    World bare;
    const Leftovers left(bare);
    (void)bare.files.removeTree(install);
    ASSERT_TRUE(cleanUp(bare.plan, bare.files, bare.system));
    EXPECT_TRUE(bare.files.exists(left.restoreSetAside + R"(\Tool.exe)"));
    EXPECT_FALSE(bare.files.exists(left.removing));
}

} // namespace
} // namespace updater::client::housekeeping_cases
