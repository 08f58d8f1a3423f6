/*
 * Checks how an update plan is judged before anything is done with it, by running validate,
 * refusedPlanMarkerPath and diagnosticLogPath against an in-memory file system. The usual case
 * starts from soundPlan, spoils one or two fields, and compares the message, the field named as
 * refused, the text left in the path fields or the journal of file system calls. Since validate
 * rewrites the path fields of the plan it is given, cases build a fresh plan or work on a copy.
 * The order of the checks is part of what is tested, so a plan with several faults has one
 * expected answer. The last group gives the fake aliases, so that places must be compared by
 * identity and not by spelling alone.
 */
#include "plan/validate.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_file_system.h"

namespace updater::validate_cases {
namespace {

using testing::FakeFileSystem;
using testing::FsOp;

// A sound plan: C:\Apps\Tool is updated from the sibling C:\Apps\Tool-new to 2.4.10.
options soundPlan() {
    // The fields depend on one another: backupDirectory has to be currentDirectory followed by
    // ".update-backup-" and version. A case that changes the directory or the version must rebuild
    // the backup too, or be meant to fail before the backup check.
    options plan;
    plan.currentPID = 42;
    plan.currentDirectory = R"(C:\Apps\Tool)";
    plan.stagedDirectory = R"(C:\Apps\Tool-new)";
    plan.backupDirectory = R"(C:\Apps\Tool.update-backup-2.4.10)";
    plan.executableName = "Tool.exe";
    plan.version = "2.4.10";
    plan.statusPath = R"(C:\Apps\update-result.json)";
    plan.silent = true;
    return plan;
}

// GoogleTest makes a new fixture object for each test, so every test starts with the same two
// executables and an empty journal. The rounds of a loop inside one test share the object, and
// whatever one round adds is still there in the next.
class validatePlan : public ::testing::Test {
  protected:
    // These two files are all a sound plan needs. The install directory is never added by itself,
    // yet its status query succeeds, because the fake answers for the parents of a file too. The
    // backup and the status file are left out, as they need not exist beforehand.
    void SetUp() override {
        files.addFile(R"(C:\Apps\Tool\Tool.exe)", "v1");
        files.addFile(R"(C:\Apps\Tool-new\Tool.exe)", "v2");
    }

    // The message of the refusal, or "" for success.
    std::string outcome(options plan, PlanField* refused = nullptr) {
        // The plan was taken by value, so the normal forms written by validate stay in this copy.
        // A caller can pass the same plan again and know that it still holds the texts it was
        // given.
        const Status status = validate(plan, files, PlanUse::update, refused);
        if (status)
            return "";
        // A platform error has a code instead of a text. It is turned into a form such as "win32
        // 5", which equals none of the expected messages, so an unexpected platform failure shows
        // up as a mismatch with its code visible.
        if (status.error().isWin32())
            return (::testing::Message() << "win32 " << status.error().win32Code()).GetString();
        return std::string(status.error().text());
    }

    // The journal grows over all calls made in one test. A test that counts calls or looks at
    // their positions must clear it first or make a single call.
    FakeFileSystem files;
};

// Each path field is given another kind of untidiness, and all four must come back in the one
// normal form. The comparison is with the plan itself because validate stores its result there.
TEST_F(validatePlan, acceptsSoundPlanAndStoresNormalForms) {
    options plan = soundPlan();
    // Three things are cleaned at once: forward slashes turn into backslashes, the doubled
    // separator becomes one, and the trailing separator goes.
    plan.currentDirectory = "C:/Apps//Tool/";
    plan.stagedDirectory = R"(C:\Apps\.\Tool-new\)";
    plan.backupDirectory = R"(C:\Apps\x\..\Tool.update-backup-2.4.10)";
    plan.statusPath = R"(C:\..\Apps\update-result.json)";
    ASSERT_TRUE(validate(plan, files));
    EXPECT_EQ(plan.currentDirectory, R"(C:\Apps\Tool)");
    EXPECT_EQ(plan.stagedDirectory, R"(C:\Apps\Tool-new)");
    EXPECT_EQ(plan.backupDirectory, R"(C:\Apps\Tool.update-backup-2.4.10)");
    EXPECT_EQ(plan.statusPath, R"(C:\Apps\update-result.json)");
    // The fields that are not paths must come through unchanged.
    EXPECT_EQ(plan.currentPID, 42);
    EXPECT_EQ(plan.executableName, "Tool.exe");
    EXPECT_EQ(plan.version, "2.4.10");
    EXPECT_TRUE(plan.silent);
}

// Pins the sequence of file system calls as three stretches: ten resolving calls, then the
// identity comparisons, then two status queries. Anything else in the journal, such as a call that
// writes, makes the test fail.
TEST_F(validatePlan, onlyResolvesAndQueriesInAFixedOrder) {
    options plan = soundPlan();
    ASSERT_TRUE(validate(plan, files));
    // Each path resolved, then spelled out in its long form up to the longest part that exists
    // (the backup and the status file do not, yet).
    const std::vector<std::string> resolved = {
        R"(fullPath(C:\Apps\Tool))",
        R"(longPath(C:\Apps\Tool))",
        R"(fullPath(C:\Apps\Tool-new))",
        R"(longPath(C:\Apps\Tool-new))",
        R"(fullPath(C:\Apps\Tool.update-backup-2.4.10))",
        R"(longPath(C:\Apps\Tool.update-backup-2.4.10))",
        R"(longPath(C:\Apps))",
        R"(fullPath(C:\Apps\update-result.json))",
        R"(longPath(C:\Apps\update-result.json))",
        R"(longPath(C:\Apps))",
    };
    // Then the places compared by identity, and last the two presence checks.
    const std::vector<std::string> checked = {
        R"(statusFollowingLinks(C:\Apps\Tool-new\Tool.exe))",
        R"(statusFollowingLinks(C:\Apps\Tool))",
    };
    // The comparison is strict, so with 10 + 2 expected calls at least 13 must be present and one
    // or more comparisons by identity were made. It also keeps the iterator arithmetic below
    // inside the journal, which is why it is an ASSERT.
    ASSERT_GT(files.journal.size(), resolved.size() + checked.size());
    EXPECT_EQ(std::vector(files.journal.begin(), files.journal.begin() + resolved.size()),
              resolved);
    // The staged executable is queried before the install directory. That order is why a plan
    // lacking both is reported as an incomplete staged application.
    EXPECT_EQ(std::vector(files.journal.end() - checked.size(), files.journal.end()), checked);
    // For the middle stretch only the kind of call is fixed, not the number or the order, so the
    // way places are compared can change without touching this test.
    for (auto call = files.journal.begin() + resolved.size();
         call != files.journal.end() - checked.size(); ++call)
        EXPECT_TRUE(call->starts_with("fileIndexOf(") || call->starts_with("identityOf(")) << *call;
}

// Resolution as Windows does it beyond cleaning: trailing dots go and the answer may come back
// with forward slashes, which the second cleaning removes.
class ResolvingFileSystem : public FakeFileSystem {
  public:
    // The path is recorded before the lookup, so asked holds scripted and unscripted requests
    // alike. The lookup is by exact spelling: an answer is found only if the caller passes exactly
    // the text used as the key. A path without an answer is resolved by the base fake.
    Result<std::string> fullPath(std::string_view path) override {
        asked.emplace_back(path);
        const auto found = answers.find(std::string(path));
        if (found != answers.end())
            return found->second;
        return FakeFileSystem::fullPath(path);
    }
    // Maps the text handed to fullPath to the text it answers with. Keys have to be in cleaned
    // form, since that is what validate passes on.
    std::map<std::string, std::string> answers;
    // Kept in call order, so the first element is what was asked for the first field,
    // currentDirectory.
    std::vector<std::string> asked;
};

// Follows one path through both cleanings: "C:/Apps//Tool." is cleaned to C:\Apps\Tool. with its
// dot, that is resolved to "C:/Apps/Tool/", and the second cleaning gives C:\Apps\Tool. Without
// the second one the field would keep the slashes, and the backup rule would compare against a
// text that is not in normal form.
TEST(validate, normalFormIsCleanedAgainAfterResolution) {
    ResolvingFileSystem files;
    files.addFile(R"(C:\Apps\Tool\Tool.exe)", "v1");
    files.addFile(R"(C:\Apps\Tool-new\Tool.exe)", "v2");
    files.answers[R"(C:\Apps\Tool.)"] = "C:/Apps/Tool/";
    options plan = soundPlan();
    plan.currentDirectory = "C:/Apps//Tool.";
    ASSERT_TRUE(validate(plan, files));
    EXPECT_EQ(plan.currentDirectory, R"(C:\Apps\Tool)");
    // What is resolved is the cleaned text, not the raw one.
    EXPECT_EQ(files.asked.front(), R"(C:\Apps\Tool.)");
}

TEST_F(validatePlan, nonAbsolutePathInAnyFieldIsRefusedBeforeWorseFaults) {
    // Besides plain relative names, these are forms that merely look absolute. "C:Apps" and "C:"
    // depend on the current directory of the drive, and one leading separator depends on the
    // current drive. Two leading separators are not enough either: host and share must both be
    // real names, so "..", "." or an empty part in their place is refused.
    const std::string_view notAbsolute[] = {
        "",
        "Tool",
        R"(Apps\Tool)",
        "C:Apps",
        "C:",
        R"(\Apps\Tool)",
        "/Apps/Tool",
        R"(\\..\share\x)",
        R"(\\host\.\..\x)",
        R"(\\host\\x)",
        "//",
    };
    // The order here is the order in which validate takes the fields, and names below must match
    // it index by index. The checks on earlier and later fields rely on this.
    std::string options::*const fields[] = {&options::currentDirectory, &options::stagedDirectory,
                                            &options::backupDirectory, &options::statusPath};
    const PlanField names[] = {PlanField::currentDirectory, PlanField::stagedDirectory,
                               PlanField::backupDirectory, PlanField::statusPath};
    for (std::size_t f = 0; f < std::size(fields); ++f) {
        for (std::string_view text : notAbsolute) {
            SCOPED_TRACE(::testing::Message() << "field " << f << ": [" << text << "]");
            options plan = soundPlan();
            plan.currentDirectory = "C:/Apps/Tool/"; // so that normalisation shows
            plan.version = "v1";                     // worse faults that come later
            plan.executableName = R"(bin\tool)";
            // Written last, so in the round for currentDirectory it replaces the untidy text set
            // above.
            plan.*fields[f] = std::string(text);
            // The expected values are computed from this copy, because validate will have changed
            // plan by the time they are compared.
            const options before = plan;
            // Starts at a value that does not occur in names, so a refusal that failed to report
            // its field would be noticed.
            PlanField refused = PlanField::version;
            EXPECT_EQ(validate(plan, files, PlanUse::update, &refused).error(),
                      Error::message("paths must be absolute"));
            EXPECT_EQ(refused, names[f]);
            // Fields before the failing one are normalised; it and those after are untouched.
            for (std::size_t g = 0; g < std::size(fields); ++g) {
                // With f = 2, currentDirectory and stagedDirectory must be in normal form, while
                // backupDirectory and statusPath still hold the given text. This shows that fields
                // are finished one after another and not checked all together first.
                if (g < f)
                    EXPECT_EQ(plan.*fields[g], cleanPath(before.*fields[g])) << "field " << g;
                else
                    EXPECT_EQ(plan.*fields[g], before.*fields[g]) << "field " << g;
            }
        }
    }
}

TEST_F(validatePlan, illFormedTextAndDeviceFormsInAnyFieldAreRefusedBeforeResolution) {
    const struct {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"\xED\xA0\x80", "paths must be absolute"}, // absolute comes first
        {"C:\\Apps\\Tool\xED\xA0\x80", "invalid path text"},
        {"C:\\Apps\\\xED\xBF\xBF\\x", "invalid path text"},
        {"C:\\Apps\\\xFF", "invalid path text"},
        {"\\\\.\\C:\\Apps\\\xC0\xAF", "invalid path text"}, // text comes before form
        {R"(\\.\C:\Apps\Tool)", "unsupported path form"},
        {"//./C:/Apps/Tool", "unsupported path form"},
        {R"(\\.\UNC\host\share\x)", "unsupported path form"},
        {R"(\\.\con)", "unsupported path form"},
        {R"(\??\C:\Apps\Tool)", "unsupported path form"},
        {R"(\\?\Volume{0a1b2c3d-0000-0000-0000-000000000000}\Apps)", "unsupported path form"},
        {R"(\\?\GLOBALROOT\Device\HarddiskVolume1\x)", "unsupported path form"},
        {R"(\\?\UNC\host)", "unsupported path form"},
        {R"(\\?\UNC\?\C:\x)", "unsupported path form"},
        {R"(\\?\C:)", "unsupported path form"},
    };
    std::string options::*const fields[] = {&options::currentDirectory, &options::stagedDirectory,
                                            &options::backupDirectory, &options::statusPath};
    for (std::size_t f = 0; f < std::size(fields); ++f) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "field " << f << ": [" << c.text << "]");
            // The fixture's journal runs through all rounds, so it is emptied before the fullPath
            // calls are counted. With f = 2 exactly two may follow, one for currentDirectory and
            // one for stagedDirectory.
            files.journal.clear();
            options plan = soundPlan();
            plan.version = "v1"; // a later fault
            plan.*fields[f] = std::string(c.text);
            const options before = plan;
            const Status status = validate(plan, files);
            // Has to stop the test on an accepted plan, because the next line reads the error of
            // the status.
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.message);
            // Only the fields before the refused one were resolved; it is left as given.
            EXPECT_EQ(std::count_if(
                          files.journal.begin(), files.journal.end(),
                          [](const std::string& call) { return call.starts_with("fullPath("); }),
                      static_cast<std::ptrdiff_t>(f));
            EXPECT_EQ(plan.*fields[f], before.*fields[f]);
        }
    }
}

// The form is checked a second time, on the result of the resolution, since a text without any
// fault can resolve to a device. In this case the field keeps the resolved text, unlike a refusal
// before resolution, which leaves the text as given.
TEST(validate, deviceFormMadeByResolutionIsRefusedAndKeptInTheField) {
    // Full-path resolution on Windows turns a device name in the last element into the device.
    ResolvingFileSystem files;
    files.addFile(R"(C:\Apps\Tool\Tool.exe)", "v1");
    files.addFile(R"(C:\Apps\Tool-new\Tool.exe)", "v2");
    files.answers[R"(C:\Apps\con)"] = R"(\\.\con)";
    files.answers[R"(C:\Apps\x)"] = R"(\\?\GLOBALROOT\x)";
    std::string options::*const fields[] = {&options::currentDirectory, &options::stagedDirectory,
                                            &options::backupDirectory, &options::statusPath};
    // The second path has forward slashes and a trailing one. Its answer is found only when it has
    // been cleaned to C:\Apps\x before the resolution.
    for (const std::string_view given : {R"(C:\Apps\con)", R"(C:/Apps/x/)"}) {
        for (std::size_t f = 0; f < std::size(fields); ++f) {
            SCOPED_TRACE(::testing::Message() << given << " in field " << f);
            options plan = soundPlan();
            // Replacing currentDirectory also breaks the match with backupDirectory. That does not
            // matter here, as the forms of all paths are settled before the backup rule is
            // applied.
            plan.*fields[f] = std::string(given);
            EXPECT_EQ(validate(plan, files).error(), Error::message("unsupported path form"));
            EXPECT_EQ(plan.*fields[f], files.answers.at(cleanPath(given)));
        }
    }
}

TEST_F(validatePlan, relativeStagedDirectoryLeavesItUnchangedAfterNormalisedCurrent) {
    options plan = soundPlan();
    // The "bin\.." cancels out, so finding C:\Apps\Tool afterwards shows that this field had been
    // processed before the next one was refused.
    plan.currentDirectory = R"(C:\Apps\Tool\bin\..)";
    plan.stagedDirectory = R"(Tool-new)";
    EXPECT_EQ(validate(plan, files).error(), Error::message("paths must be absolute"));
    EXPECT_EQ(plan.currentDirectory, R"(C:\Apps\Tool)");
    EXPECT_EQ(plan.stagedDirectory, "Tool-new");
    EXPECT_EQ(plan.backupDirectory, soundPlan().backupDirectory);
}

// A failed resolution is the one refusal that empties its field: no usable path came back, and the
// given text is not kept. The platform's code reaches the caller unchanged, not turned into one of
// validate's own messages.
TEST_F(validatePlan, failedResolutionEmptiesTheFieldAndPassesThePlatformErrorOn) {
    std::string options::*const fields[] = {&options::currentDirectory, &options::stagedDirectory,
                                            &options::backupDirectory, &options::statusPath};
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(::testing::Message() << "resolution " << failing);
        // A new fake for each round starts the count of fullPath calls from one again. It holds no
        // files, which is no hindrance: the failure comes while paths are resolved, before any
        // presence check.
        FakeFileSystem fresh;
        // The last argument picks the call that fails. Each field makes one fullPath call, so
        // failing = 3 hits backupDirectory, which is index 2 in the arrays.
        fresh.failOn(FsOp::fullPath, 206, failing); // ERROR_FILENAME_EXCED_RANGE
        options plan = soundPlan();
        // Fields one and four are given with forward slashes, so that a normalised field can be
        // told from one that was never reached.
        plan.currentDirectory = "C:/Apps/Tool/";
        plan.statusPath = R"(C:/Apps/update-result.json)";
        const options before = plan;
        PlanField refused = PlanField::version;
        const Status status = validate(plan, fresh, PlanUse::update, &refused);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), Error::win32(206));
        const PlanField names[] = {PlanField::currentDirectory, PlanField::stagedDirectory,
                                   PlanField::backupDirectory, PlanField::statusPath};
        EXPECT_EQ(refused, names[failing - 1]);
        for (int g = 1; g <= 4; ++g) {
            const std::string& value = plan.*fields[g - 1];
            // Take failing = 3: the first two fields are in normal form, the third is empty, and
            // the fourth still reads C:/Apps/update-result.json with its forward slashes.
            if (g < failing)
                EXPECT_EQ(value, cleanPath(before.*fields[g - 1])) << "field " << g;
            else if (g == failing)
                EXPECT_EQ(value, "") << "field " << g;
            else
                EXPECT_EQ(value, before.*fields[g - 1]) << "field " << g;
        }
    }
}

TEST_F(validatePlan, versionMustMatchThePattern) {
    // The pattern takes three numbers separated by dots and nothing around them. The row with a
    // newline at the end guards against a match that stops before a final line break, and the one
    // starting with dashes keeps text that looks like an option out of the version.
    const struct {
        std::string_view version;
        std::string_view message;
    } cases[] = {
        {"2.4.10", ""},
        {"1.2", "invalid version"},
        {"1.2.3.4", "invalid version"},
        {"v1.2.3", "invalid version"},
        {"1.2.3-beta", "invalid version"},
        {"", "invalid version"},
        {"1.2.3\n", "invalid version"},
        {"--silent", "invalid version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.version << "]");
        options plan = soundPlan();
        plan.version = std::string(c.version);
        // Keep the backup consistent so that only the version can fail.
        plan.backupDirectory = R"(C:\Apps\Tool.update-backup-)";
        plan.backupDirectory += c.version;
        EXPECT_EQ(outcome(plan), c.message);
    }
}

TEST_F(validatePlan, executableNameMustBeAPlainExeName) {
    // Every refused name is there too, so that no refusal comes from a missing file.
    for (const std::string_view name :
         {".exe", "NUL.exe", "con.EXE", "CONIN$.exe", "COM1.exe", "lpt0 .exe", "COM\xC2\xB9.exe",
          "NUL.x.exe", "NULL.exe", "COM10.exe", "tool", "Tool.exe\xFF"})
        files.addFile(R"(C:\Apps\Tool-new\)" + std::string(name), "v2");
    // The name must be a single path element ending in ".exe" in any case, so separators, a colon
    // and ".." are refused. Device names are recognised by the part before the first dot, without
    // trailing blanks and in any case: "NUL.x.exe" and "lpt0 .exe" are refused. The whole part has
    // to match, which is why "NULL.exe" and "COM10.exe" pass.
    const struct {
        std::string_view name;
        std::string_view message;
    } cases[] = {
        {"Tool.exe", ""},
        {"TOOL.EXE", ""},
        {"tool.Exe", ""},
        {".exe", ""},
        {"", "invalid executable"},
        {"tool", "invalid executable"},
        {"tool.exe.bak", "invalid executable"},
        {"tool.exe ", "invalid executable"},
        {R"(bin\tool.exe)", "invalid executable"},
        {"bin/tool.exe", "invalid executable"},
        {"C:tool.exe", "invalid executable"},
        {R"(..\Tool-new\Tool.exe)", "invalid executable"},
        {"Tool.ex\xC3\xA9", "invalid executable"},
        {"Tool\xED\xA0\x80.exe", "invalid executable"}, // a lone surrogate
        {"Tool.exe\xFF", "invalid executable"},
        // Device names, which Windows opens as the device in any directory.
        {"NUL.exe", "invalid executable"},
        {"con.EXE", "invalid executable"},
        {"CONIN$.exe", "invalid executable"},
        {"COM1.exe", "invalid executable"},
        {"lpt0 .exe", "invalid executable"},
        {"COM\xC2\xB9.exe", "invalid executable"},
        {"NUL.x.exe", "invalid executable"},
        {"NULL.exe", ""},
        {"COM10.exe", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.name << "]");
        options plan = soundPlan();
        // "TOOL.EXE" and "tool.Exe" have no file of their own. They pass the last checks because
        // the fake finds Tool.exe from SetUp without regard to case.
        plan.executableName = std::string(c.name);
        EXPECT_EQ(outcome(plan), c.message);
    }
}

TEST_F(validatePlan, backupMustBeCurrentPathWithSuffixAndVersion) {
    const struct {
        std::string_view backup;
        std::string_view message;
    } cases[] = {
        {R"(C:\Apps\Tool.update-backup-2.4.10)", ""},
        {R"(c:\apps\TOOL.UPDATE-BACKUP-2.4.10)", ""},
        {"C:/Apps/Tool.update-backup-2.4.10/", ""},
        {R"(\\?\C:\Apps\Tool.update-backup-2.4.10)", ""}, // the same place
        {R"(\\?\D:\Apps\Tool.update-backup-2.4.10)", "unsafe backup"},
        {R"(\\?\C:\Other\Tool.update-backup-2.4.10)", "unsafe backup"},
        {R"(D:\Apps\Tool.update-backup-2.4.10)", "unsafe backup"},
        {R"(C:\Other\Tool.update-backup-2.4.10)", "unsafe backup"},
        {R"(C:\Apps\Tool\Tool.update-backup-2.4.10)", "unsafe backup"},
        {R"(C:\Apps\Tool\.update-backup-2.4.10)", "unsafe backup"},
        {R"(C:\Apps\Tool.update-backup-2.4.9)", "unsafe backup"},
        {R"(C:\Apps\Tool.update-backup-)", "unsafe backup"},
        {R"(C:\Apps\Tool.update-backup)", "unsafe backup"},
        {R"(C:\Apps\Tool-old)", "unsafe backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backup);
        options plan = soundPlan();
        plan.backupDirectory = std::string(c.backup);
        EXPECT_EQ(outcome(plan), c.message);
    }
}

// The backup here is exactly the current path plus suffix and version, yet it is refused. A bare
// share is the top of its tree: \\host\share.update-backup-2.4.10 would be a different share and
// not a folder beside the first.
TEST_F(validatePlan, bareUncShareAsCurrentDirectoryIsAnUnsafeBackup) {
    files.addFile(R"(\\host\staged\Tool.exe)", "v2");
    options plan = soundPlan();
    plan.currentDirectory = R"(\\host\share)";
    plan.backupDirectory = R"(\\host\share.update-backup-2.4.10)";
    plan.stagedDirectory = R"(\\host\staged)";
    plan.statusPath = R"(\\host\data\update-result.json)";
    EXPECT_EQ(outcome(plan), "unsafe backup");
}

// The counterpart to the bare share: one level deeper there is a parent folder that can hold
// install, staged and backup directories side by side.
TEST_F(validatePlan, uncDirectoryBelowAShareWorksLikeAnyOther) {
    files.addFile(R"(\\host\share\Apps\Tool\Tool.exe)", "v1");
    files.addFile(R"(\\host\share\Apps\Tool-new\Tool.exe)", "v2");
    options plan = soundPlan();
    // Host and share are written in different cases and, for the staged directory, with forward
    // slashes. All of them must compare as the same share, or the backup rule would refuse the
    // plan.
    plan.currentDirectory = R"(\\HOST\share\Apps\Tool)";
    plan.backupDirectory = R"(\\host\SHARE\Apps\Tool.update-backup-2.4.10)";
    plan.stagedDirectory = R"(//host/share/Apps/Tool-new)";
    plan.statusPath = R"(\\host\share\Apps\update-result.json)";
    EXPECT_EQ(outcome(plan), "");
}

// The three steps use one plan and move one more path off drive C: each time, so the message
// advances from staging to status to success. outcome works on a copy, so only the assignments
// shown here change the plan.
TEST_F(validatePlan, driveRootAsCurrentDirectoryPassesBackupButHoldsEverythingOnItsDrive) {
    files.addDirectory(R"(C:\)");
    files.addFile(R"(D:\Staged\Tool.exe)", "v2");
    options plan = soundPlan();
    plan.currentDirectory = R"(C:\)";
    plan.backupDirectory = R"(C:\.update-backup-2.4.10)";

    plan.stagedDirectory = R"(C:\Staged)";
    EXPECT_EQ(outcome(plan), "unsafe staging");

    plan.stagedDirectory = R"(D:\Staged)";
    plan.statusPath = R"(C:\Data\update-result.json)";
    EXPECT_EQ(outcome(plan), "unsafe status");

    // With the staged directory on D: and the status file on E:, nothing but the backup is left on
    // the install drive, and the plan passes.
    plan.statusPath = R"(E:\update-result.json)";
    EXPECT_EQ(outcome(plan), "");
}

TEST_F(validatePlan, stagedDirectoryMustLieApartFromCurrent) {
    // Every place below gets a Tool.exe unless its row expects the opposite. A refusal for staging
    // then cannot be mistaken for one about a missing executable.
    files.addFile(R"(C:\Apps\Tool\new\Tool.exe)", "v2");
    files.addFile(R"(C:\Apps\Tool.exe)", "v2");
    // Tool2 begins with the letters of Tool but is a folder beside it. It must pass, so
    // containment has to be decided at a separator and not by a plain prefix.
    files.addFile(R"(C:\Apps\Tool2\Tool.exe)", "v2");
    files.addFile(R"(\\?\C:\Apps\Tool-new\Tool.exe)", "v2"); // the fake keys by spelling
    const struct {
        std::string_view staged;
        std::string_view message;
    } cases[] = {
        {R"(C:\Apps\Tool-new)", ""},
        {R"(C:\Apps\Tool2)", ""},
        {R"(D:\Apps\Tool)", "staged application is incomplete"}, // apart, but holds nothing
        {R"(C:\Apps\Tool)", "unsafe staging"},
        {R"(c:\apps\TOOL)", "unsafe staging"},
        {R"(C:\Apps\Tool\new)", "unsafe staging"},
        {R"(C:\Apps)", "unsafe staging"},
        {R"(C:\)", "unsafe staging"},
        // The long-path form names the same places.
        {R"(\\?\C:\Apps\Tool-new)", ""},
        {R"(\\?\C:\Apps\Tool)", "unsafe staging"},
        {R"(\\?\C:\Apps\Tool\new)", "unsafe staging"},
        {R"(\\?\c:\APPS\tool\new)", "unsafe staging"},
        {R"(\\?\C:\Apps)", "unsafe staging"},
        {R"(\\?\C:\)", "unsafe staging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staged);
        options plan = soundPlan();
        plan.stagedDirectory = std::string(c.staged);
        plan.statusPath = R"(E:\update-result.json)"; // out of the way of every staged path
        EXPECT_EQ(outcome(plan), c.message);
    }
}

TEST_F(validatePlan, statusFileMustBeNamedExactlyAndLieOutsideTheDirectories) {
    // Two comparisons with different rules meet here. The file name must be update-result.json to
    // the letter, so Update-Result.json is refused, while the directories are compared without
    // regard to case, so c:\apps\tool\sub still lies in the install directory. A trailing
    // separator is gone before the name is looked at.
    const struct {
        std::string_view status;
        std::string_view message;
    } cases[] = {
        {R"(C:\Apps\update-result.json)", ""},
        {R"(C:\update-result.json)", ""},
        {R"(C:\Apps\update-result.json\)", ""},
        {R"(C:\Apps\Tool2\update-result.json)", ""},
        {R"(C:\Apps\Update-Result.json)", "unsafe status"},
        {R"(C:\Apps\update-result.JSON)", "unsafe status"},
        {R"(C:\Apps\status.json)", "unsafe status"},
        {R"(C:\Apps\update-result.json.tmp)", "unsafe status"},
        {R"(C:\Apps\Tool\update-result.json)", "unsafe status"},
        {R"(c:\apps\tool\sub\update-result.json)", "unsafe status"},
        {R"(C:\Apps\Tool-new\update-result.json)", "unsafe status"},
        {R"(C:\Apps\Tool.update-backup-2.4.10\update-result.json)", "unsafe status"},
        {R"(\\?\C:\Apps\update-result.json)", ""},
        {R"(\\?\C:\Apps\Tool\update-result.json)", "unsafe status"},
        {R"(\\?\C:\Apps\Tool-new\x\update-result.json)", "unsafe status"},
        {R"(\\?\C:\Apps\Tool.update-backup-2.4.10\update-result.json)", "unsafe status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        options plan = soundPlan();
        plan.statusPath = std::string(c.status);
        EXPECT_EQ(outcome(plan), c.message);
    }
}

// With --copy-before-swap the new version is copied to a folder of the update's own beside the
// install directory first: a staged tree or a status file there is refused as it is inside the
// install directory; without the option the same plan is sound.
TEST_F(validatePlan, theNewTreesFolderOfACopyBeforeTheSwapIsNoPlaceForTheStagedTreeOrStatus) {
    // The folder's path is built like the backup's: the install directory, then ".update-new-",
    // then the version. These files make the staged rows sound in every other respect.
    files.addFile(R"(C:\Apps\Tool.update-new-2.4.10\Tool.exe)", "v2");
    files.addFile(R"(C:\Apps\Tool.update-new-2.4.10\in\Tool.exe)", "v2");
    // This name is only the beginning of Tool.update-new-2.4.10 and names another folder. It stays
    // allowed with the option on.
    files.addFile(R"(C:\Apps\Tool.update\Tool.exe)", "v2");
    const struct {
        std::string_view staged;
        std::string_view status;
        std::string_view message;
    } cases[] = {
        {R"(C:\Apps\Tool.update-new-2.4.10)", R"(E:\update-result.json)", "unsafe staging"},
        {R"(C:\Apps\tool.UPDATE-NEW-2.4.10\in)", R"(E:\update-result.json)", "unsafe staging"},
        {R"(C:\Apps\Tool.update)", R"(E:\update-result.json)", ""},
        {R"(C:\Apps\Tool-new)", R"(C:\Apps\Tool.update-new-2.4.10\update-result.json)",
         "unsafe status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.staged) + " " + std::string(c.status));
        options plan = soundPlan();
        plan.stagedDirectory = std::string(c.staged);
        plan.statusPath = std::string(c.status);
        // Running the plan first without the option proves it sound, so the refusal in the second
        // run can come from the option alone.
        EXPECT_EQ(outcome(plan), "") << "without the option";
        plan.copyBeforeSwap = true;
        EXPECT_EQ(outcome(plan), c.message);
    }
}

TEST_F(validatePlan, installDirectoryInLongPathFormComparesAsThePlaceItNames) {
    files.addFile(R"(\\?\C:\Apps\Tool\Tool.exe)", "v1"); // the fake keys paths by spelling
    files.addFile(R"(C:\Apps\Tool\new\Tool.exe)", "v2");
    const struct {
        std::string_view staged;
        std::string_view status;
        std::string_view message;
    } cases[] = {
        {R"(C:\Apps\Tool-new)", R"(C:\Apps\update-result.json)", ""},
        {R"(C:\Apps\Tool\new)", R"(C:\Apps\update-result.json)", "unsafe staging"},
        {R"(C:\Apps)", R"(C:\Data\update-result.json)", "unsafe staging"},
        {R"(C:\Apps\Tool-new)", R"(C:\Apps\Tool\update-result.json)", "unsafe status"},
        {R"(C:\Apps\Tool-new)", R"(c:\apps\tool.update-backup-2.4.10\update-result.json)",
         "unsafe status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staged);
        SCOPED_TRACE(c.status);
        options plan = soundPlan();
        // The backup from soundPlan stays in its plain form and must still match, because both are
        // compared as places and not as text. The rows then repeat the staging and status refusals
        // with the prefix on one side only.
        plan.currentDirectory = R"(\\?\C:\Apps\Tool)";
        plan.stagedDirectory = std::string(c.staged);
        plan.statusPath = std::string(c.status);
        EXPECT_EQ(outcome(plan), c.message);
    }
}

// The install directory itself is called update-result.json, so the rule about the file name is
// met. What must refuse the plan is that a path equal to a directory counts as lying inside it.
TEST_F(validatePlan, statusPathEqualToADirectoryIsUnsafe) {
    files.addFile(R"(C:\Apps\update-result.json\Tool.exe)", "v1");
    options plan = soundPlan();
    plan.currentDirectory = R"(C:\Apps\update-result.json)";
    plan.backupDirectory = R"(C:\Apps\update-result.json.update-backup-2.4.10)";
    plan.statusPath = R"(C:\Apps\UPDATE-RESULT.JSON\..\update-result.json)";
    EXPECT_EQ(outcome(plan), "unsafe status");
}

TEST_F(validatePlan, stagedExecutableMustBeARegularFileAfterFollowingLinks) {
    const EntryAttributes link{fileAttributeReparsePoint, 0xA000000C}; // a symbolic link
    const struct {
        FileKind kind;
        std::string_view message;
    } cases[] = {
        {FileKind::regular, ""},
        {FileKind::directory, "staged application is incomplete"},
        {FileKind::link, "staged application is incomplete"},
        {FileKind::device, "staged application is incomplete"},
        {FileKind::characterDevice, "staged application is incomplete"},
        {FileKind::namedPipe, "staged application is incomplete"},
        {FileKind::socket, "staged application is incomplete"},
        {FileKind::irregular, "staged application is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // The entry is a link in every round, and the kind passed with it is what a status query
        // finds after following it. Only the target can tell the rows apart. Each round replaces
        // the entry of the round before.
        files.addEntry(R"(C:\Apps\Tool-new\Tool.exe)", link, c.kind);
        EXPECT_EQ(outcome(soundPlan()), c.message);
    }
}

TEST_F(validatePlan, stagedExecutableMissingOrADirectoryOrUnreadableIsIncomplete) {
    {
        // Both directories exist here, so the missing executable is the only fault.
        FakeFileSystem empty;
        empty.addDirectory(R"(C:\Apps\Tool)");
        empty.addDirectory(R"(C:\Apps\Tool-new)");
        options plan = soundPlan();
        EXPECT_EQ(validate(plan, empty).error(),
                  Error::message("staged application is incomplete"));
    }
    {
        FakeFileSystem asDirectory;
        asDirectory.addDirectory(R"(C:\Apps\Tool)");
        asDirectory.addDirectory(R"(C:\Apps\Tool-new\Tool.exe)");
        options plan = soundPlan();
        EXPECT_EQ(validate(plan, asDirectory).error(),
                  Error::message("staged application is incomplete"));
    }
    // The access error is not passed on with its code, unlike a failed resolution: whatever keeps
    // the staged executable from being seen as a regular file gives the same message. The fault is
    // limited to paths holding "tool-new", so it strikes that query.
    files.failOn(FsOp::statusFollowingLinks, errorAccessDenied, 1, 1, "tool-new");
    EXPECT_EQ(outcome(soundPlan()), "staged application is incomplete");
}

TEST_F(validatePlan, currentDirectoryMustAnswerAStatusQueryOfAnyKind) {
    FakeFileSystem missing;
    missing.addFile(R"(C:\Apps\Tool-new\Tool.exe)", "v2");
    // The staged executable is in place, so the checks get as far as the last one, which looks for
    // the install directory.
    options plan = soundPlan();
    EXPECT_EQ(validate(plan, missing).error(), Error::message("current application is missing"));

    // A plain file at the install path is enough for this check: it asks whether something answers
    // there, not what kind of entry it is.
    FakeFileSystem asFile;
    asFile.addFile(R"(C:\Apps\Tool-new\Tool.exe)", "v2");
    asFile.addFile(R"(C:\Apps\Tool)", "not a directory");
    plan = soundPlan();
    EXPECT_TRUE(validate(plan, asFile));

    // The first status query is for the staged executable and the second for the install
    // directory, so failing number 2 hits the latter. If the order of the two presence checks
    // changes, this number has to change with it.
    files.failOn(FsOp::statusFollowingLinks, errorSharingViolation, 2);
    EXPECT_EQ(outcome(soundPlan()), "current application is missing");
}

// Taken together, the rows spell out the order: the paths field by field, then version, executable
// name, backup, staging, status file, staged executable and finally the install directory.
TEST_F(validatePlan, firstFailingCheckDecidesAndNamesItsField) {
    // Each plan but the last has two faults; the earlier check names its own message and its
    // field.
    const struct {
        std::string_view what;
        options plan;
        std::string_view message;
        PlanField field;
    } cases[] = {
        {"path text and path form",
         [] {
             options p = soundPlan();
             // A device prefix and a byte that is never valid in UTF-8 in the same text: the text
             // is judged before the form.
             p.stagedDirectory = "\\\\.\\C:\\Apps\\\xFF";
             return p;
         }(),
         "invalid path text", PlanField::stagedDirectory},
        {"path form and version",
         [] {
             options p = soundPlan();
             p.statusPath = R"(\\.\C:\Apps\update-result.json)";
             p.version = "2.4";
             return p;
         }(),
         "unsupported path form", PlanField::statusPath},
        {"an earlier field's form and a later field's text",
         [] {
             options p = soundPlan();
             // Each field goes through all its path checks before the next field is looked at. The
             // bad form here therefore wins over the ill-formed text in statusPath, although
             // within one field the text would come first.
             p.currentDirectory = R"(\??\C:\Apps\Tool)";
             p.statusPath = "C:\\\xED\xA0\x80\\update-result.json";
             return p;
         }(),
         "unsupported path form", PlanField::currentDirectory},
        {"version and executable",
         [] {
             options p = soundPlan();
             p.version = "2.4";
             p.executableName = "tool";
             return p;
         }(),
         "invalid version", PlanField::version},
        {"executable and backup",
         [] {
             options p = soundPlan();
             p.executableName = "tool";
             p.backupDirectory = R"(D:\x)";
             return p;
         }(),
         "invalid executable", PlanField::executableName},
        {"backup and staging",
         [] {
             options p = soundPlan();
             p.backupDirectory = R"(D:\x)";
             p.stagedDirectory = p.currentDirectory;
             return p;
         }(),
         "unsafe backup", PlanField::backupDirectory},
        {"staging and status",
         [] {
             options p = soundPlan();
             p.stagedDirectory = p.currentDirectory;
             p.statusPath = R"(C:\Apps\status.json)";
             return p;
         }(),
         "unsafe staging", PlanField::stagedDirectory},
        {"status and staged executable",
         [] {
             options p = soundPlan();
             p.statusPath = R"(C:\Apps\status.json)";
             // No such folder is added to the fake, so this plan would also fail at the staged
             // executable if the status path were not refused earlier.
             p.stagedDirectory = R"(C:\Apps\Empty)";
             return p;
         }(),
         "unsafe status", PlanField::statusPath},
        {"staged executable and current directory",
         [] {
             options p = soundPlan();
             p.stagedDirectory = R"(C:\Apps\Empty)";
             p.currentDirectory = R"(C:\Apps\Gone)";
             // The backup has to follow the changed install directory. Otherwise the plan would
             // already stop at the backup rule and never reach the presence checks.
             p.backupDirectory = R"(C:\Apps\Gone.update-backup-2.4.10)";
             return p;
         }(),
         "staged application is incomplete", PlanField::stagedDirectory},
        {"current directory alone",
         [] {
             options p = soundPlan();
             p.currentDirectory = R"(C:\Apps\Gone)";
             p.backupDirectory = R"(C:\Apps\Gone.update-backup-2.4.10)";
             return p;
         }(),
         "current application is missing", PlanField::currentDirectory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set to a field other than the expected one, so that the comparison below fails if
        // nothing is written. Rows that expect version start from statusPath, the others from
        // version.
        PlanField refused =
            c.field == PlanField::version ? PlanField::statusPath : PlanField::version;
        EXPECT_EQ(outcome(c.plan, &refused), c.message);
        EXPECT_EQ(refused, c.field);
        // Asked or not, the same refusal.
        EXPECT_EQ(outcome(c.plan), c.message);
    }
    // A plan that passes leaves the field as it was.
    PlanField untouched = PlanField::executableName;
    // On success the reported field must not be written at all, so a caller may read it only after
    // a refusal.
    EXPECT_EQ(outcome(soundPlan(), &untouched), "");
    EXPECT_EQ(untouched, PlanField::executableName);
}

TEST_F(validatePlan, changesNothingOnDiskWhateverItsOutcome) {
    // One plan that is refused and one that passes write to the same journal, so the loop below
    // covers the calls of both.
    options refused = soundPlan();
    refused.statusPath = R"(C:\Apps\Tool\update-result.json)";
    EXPECT_EQ(outcome(refused), "unsafe status");
    EXPECT_EQ(outcome(soundPlan()), "");
    for (const std::string& call : files.journal) {
        SCOPED_TRACE(call);
        EXPECT_TRUE(call.starts_with("fullPath(") || call.starts_with("longPath(") ||
                    call.starts_with("identityOf(") || call.starts_with("fileIndexOf(") ||
                    call.starts_with("statusFollowingLinks("));
    }
    // Looks at the state as well as the calls: the installed file keeps its content and no backup
    // has been made.
    EXPECT_EQ(files.contentOf(R"(C:\Apps\Tool\Tool.exe)"), "v1");
    EXPECT_FALSE(files.exists(R"(C:\Apps\Tool.update-backup-2.4.10)"));
}

// A refused plan may still say where its result belongs, but its fields cannot be relied on. The
// marker path is therefore derived afresh: the status path must be a proper one by itself and must
// lie outside every directory that can be made out from the other fields.
TEST(refusedPlanMarkerPath, onlyANamedStatusPathOutsideEveryKnownDirectoryGetsTheMarker) {
    // Each row changes the sound plan as validation might have left it after refusing it (for
    // its version "v2" unless the row says otherwise). An empty `expected`: no marker at all.
    using Field = std::string options::*;
    // Short names for pointers to members, so that a row can list which fields it changes and to
    // what.
    const Field status = &options::statusPath, current = &options::currentDirectory,
                staged = &options::stagedDirectory, backup = &options::backupDirectory,
                version = &options::version;
    const struct {
        std::string_view what;
        std::vector<std::pair<Field, std::string_view>> changes;
        std::string_view expected;
    } cases[] = {
        {"sound", {}, R"(C:\Apps\update-result.json)"},
        {"normal form",
         {{status, "C:/Apps/x/..//update-result.json"}},
         R"(C:\Apps\update-result.json)"},
        {"long-path form kept",
         {{status, R"(\\?\C:\Apps\update-result.json)"}},
         R"(\\?\C:\Apps\update-result.json)"},
        {"UNC",
         {{status, R"(\\host\share\update-result.json)"}},
         R"(\\host\share\update-result.json)"},
        {"empty", {{status, ""}}, ""},
        {"relative", {{status, "update-result.json"}}, ""},
        {"drive-relative", {{status, "C:update-result.json"}}, ""},
        {"rooted", {{status, R"(\update-result.json)"}}, ""},
        {"other name", {{status, R"(C:\Apps\Update-Result.json)"}}, ""},
        {"name not last", {{status, R"(C:\Apps\update-result.json\x)"}}, ""},
        {"lone surrogate", {{status, "C:\\\xED\xA0\x80\\update-result.json"}}, ""},
        {"invalid byte", {{status, "C:\\\xFF\\update-result.json"}}, ""},
        {"device form", {{status, R"(\\.\C:\Apps\update-result.json)"}}, ""},
        {"device form by ??", {{status, R"(\??\C:\Apps\update-result.json)"}}, ""},
        {"other long-path form", {{status, R"(\\?\Volume{0a}\update-result.json)"}}, ""},
        {"inside install", {{status, R"(C:\Apps\Tool\update-result.json)"}}, ""},
        {"inside install, other case", {{status, R"(c:\apps\TOOL\sub\update-result.json)"}}, ""},
        {"inside install, long-path form",
         {{status, R"(\\?\C:\Apps\Tool\update-result.json)"}},
         ""},
        {"inside staged", {{status, R"(C:\Apps\Tool-new\update-result.json)"}}, ""},
        {"inside backup",
         {{status, R"(C:\Apps\Tool.update-backup-2.4.10\update-result.json)"}},
         ""},
        {"install is the status path", {{current, R"(C:\Apps\update-result.json)"}}, ""},
        {"install in long-path form", {{current, R"(\\?\C:\Apps)"}}, ""},
        {"install in device form", {{current, R"(\\.\C:\Apps)"}}, ""},
        {"staged in device form", {{staged, R"(\??\C:\Apps\x\..)"}}, ""},
        {"staged in UNC device form",
         {{staged, R"(\??\UNC\h\s)"}},
         R"(C:\Apps\update-result.json)"},
        {"backup above", {{backup, R"(C:\)"}}, ""},
        // Where the update would put the install directory aside, whatever backup was given;
        // without a valid version there is no such place.
        {"in the backup the install would get",
         {{version, "2.4.0"},
          {backup, R"(D:\x)"},
          {status, R"(C:\Apps\Tool.update-backup-2.4.0\update-result.json)"}},
         ""},
        {"no valid version, no backup the install would get",
         {{version, "2.4"},
          {backup, R"(D:\x)"},
          {status, R"(C:\Apps\Tool.update-backup-2.4\update-result.json)"}},
         R"(C:\Apps\Tool.update-backup-2.4\update-result.json)"},
        // Fields that name no place are no directory to stay out of.
        {"install not absolute", {{current, "Apps"}}, R"(C:\Apps\update-result.json)"},
        {"install emptied by a failed resolution",
         {{current, ""}},
         R"(C:\Apps\update-result.json)"},
        {"staged not well-formed", {{staged, "C:\\Apps\\\xFF"}}, R"(C:\Apps\update-result.json)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem files;
        options plan = soundPlan();
        plan.version = "v2";
        // Applied after the version has been set to "v2", so a row can put in a version of its
        // own. The row with 2.4.0 needs that, as a backup place is worked out only for a valid
        // version.
        for (const auto& [field, value] : c.changes)
            plan.*field = std::string(value);
        // No marker is compared as an empty string, which matches the rows whose expected text is
        // empty.
        EXPECT_EQ(refusedPlanMarkerPath(plan, files).value_or(""), c.expected);
        // No status query is allowed here, unlike in validate: deciding on the marker compares
        // places but does not ask whether the plan's files are present.
        for (const std::string& call : files.journal)
            EXPECT_TRUE(call.starts_with("fullPath(") || call.starts_with("longPath(") ||
                        call.starts_with("identityOf(") || call.starts_with("fileIndexOf("))
                << call;
    }
}

TEST(refusedPlanMarkerPath, failedResolutionOfTheStatusPathOrAKnownDirectoryGivesNothing) {
    // One resolution for the status path and one for each of the three directories makes four. If
    // any of them fails, it cannot be shown that the status path lies outside that directory, so
    // there is no marker.
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(failing);
        FakeFileSystem files;
        files.failOn(FsOp::fullPath, 206, failing); // ERROR_FILENAME_EXCED_RANGE
        options plan = soundPlan();
        plan.version = "v2";
        EXPECT_FALSE(refusedPlanMarkerPath(plan, files));
        const auto resolutions =
            std::count_if(files.journal.begin(), files.journal.end(),
                          [](const std::string& call) { return call.starts_with("fullPath("); });
        // The failed call is in the journal as well. For failing = 3 there must be exactly three
        // entries, which means that no further path was resolved after the failure.
        EXPECT_EQ(resolutions, failing) << "stops at the failed resolution";
    }
}

// The log's own rule on top of the marker's: outside every directory of the update, and never
// named so that it could be taken for the status file.
TEST(diagnosticLogPath, onlyAnAbsolutePathOutsideTheUpdateNotNamedLikeTheStatusFile) {
    // A log name is refused when it begins with the status file's name, in any case:
    // update-result.json.log and UPDATE-RESULT.JSON fall under this, my-update-result.json does
    // not. This is wider than validate's own test of the status name, which is exact. A path equal
    // to one of the directories counts as inside it.
    const struct {
        std::string_view what;
        std::string_view path;
        std::string_view expected;
    } cases[] = {
        {"beside the status file", R"(C:\Apps\update-log.txt)", R"(C:\Apps\update-log.txt)"},
        {"normal form", "C:/Logs/x/../update.log", R"(C:\Logs\update.log)"},
        {"another name holding the status file's", R"(C:\Apps\my-update-result.json)",
         R"(C:\Apps\my-update-result.json)"},
        {"the status file itself", R"(C:\Apps\update-result.json)", ""},
        {"named like the status file", R"(C:\Logs\update-result.json.log)", ""},
        {"the status file in another case", R"(C:\Apps\UPDATE-RESULT.JSON)", ""},
        {"relative", "update.log", ""},
        {"empty", "", ""},
        {"device form", R"(\\.\C:\Logs\update.log)", ""},
        {"inside install", R"(C:\Apps\Tool\update.log)", ""},
        {"inside install, other case", R"(c:\apps\TOOL\logs\update.log)", ""},
        {"inside staged", R"(C:\Apps\Tool-new\update.log)", ""},
        {"inside backup", R"(C:\Apps\Tool.update-backup-2.4.10\update.log)", ""},
        {"the install directory itself", R"(C:\Apps\Tool)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem files;
        EXPECT_EQ(diagnosticLogPath(soundPlan(), c.path, files).value_or(""), c.expected);
        for (const std::string& call : files.journal)
            EXPECT_TRUE(call.starts_with("fullPath(") || call.starts_with("longPath(") ||
                        call.starts_with("identityOf(") || call.starts_with("fileIndexOf("))
                << call;
    }
}

// A run that leaves its outcome record keeps the log off the record's name in any case; without
// the record the name is free as before.
TEST(diagnosticLogPath, notNamedLikeTheOutcomeRecordWhenTheRunLeavesOne) {
    // The name is matched from its beginning and without regard to case, so a suffix such as
    // .tmp-12 does not free it, while a prefix such as my- does.
    const struct {
        std::string_view path;
        bool acceptedWithRecord;
    } cases[] = {
        {R"(C:\Apps\update-outcome.json)", false},
        {R"(C:\Logs\Update-Outcome.JSON.tmp-12)", false},
        {R"(C:\Logs\my-update-outcome.json)", true},
        {R"(C:\Logs\update-log.txt)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FakeFileSystem files;
        options plan = soundPlan();
        // Every path is accepted first with the flag off. A refusal after the flag is set is then
        // due to the outcome record alone.
        EXPECT_TRUE(diagnosticLogPath(plan, c.path, files).has_value());
        plan.writeOutcome = true;
        EXPECT_EQ(diagnosticLogPath(plan, c.path, files).has_value(), c.acceptedWithRecord);
    }
}

// Windows gives directories an 8.3 short name too (PROGRA~1 for Program Files), and every
// spelling of a place must compare as that place and be acted on as that place.
TEST_F(validatePlan, shortNamesOfExistingDirectoriesAreSeenThrough) {
    files.addDirectory(R"(C:\Program Files\Tool)");
    files.addFile(R"(C:\Program Files\Tool-new\Tool.exe)", "new");
    // Each key is a whole path in its short spelling, and its value is the long one. The second
    // key has short names at both levels, because that is the spelling in which the path is looked
    // up.
    files.shortNames[R"(C:\PROGRA~1)"] = R"(C:\Program Files)";
    files.shortNames[R"(C:\PROGRA~1\TOOL~1)"] = R"(C:\Program Files\Tool)";
    // The backup is written in its long form whatever the install directory looks like. A plan
    // given by short names can pass only if the install directory is expanded before the two are
    // compared.
    const auto plan = [](std::string current, std::string staged, std::string status) {
        options p;
        p.currentPID = 42;
        p.currentDirectory = std::move(current);
        p.stagedDirectory = std::move(staged);
        p.backupDirectory = R"(C:\Program Files\Tool.update-backup-2.4.10)";
        p.executableName = "Tool.exe";
        p.version = "2.4.10";
        p.statusPath = std::move(status);
        return p;
    };
    // The plans are not const, as validate writes normal forms into them, and the loop below takes
    // the cases by plain reference for the same reason.
    struct Case {
        const char* what;
        options plan;
        const char* error;
    } cases[] = {
        {"status inside the install directory by its short name",
         plan(R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool-new)",
              R"(C:\PROGRA~1\TOOL~1\update-result.json)"),
         "unsafe status"},
        {"staged inside the install directory by its short name",
         plan(R"(C:\Program Files\Tool)", R"(C:\PROGRA~1\TOOL~1\new)",
              R"(C:\Data\update-result.json)"),
         "unsafe staging"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Status result = validate(c.plan, files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::message(c.error));
    }
    // The update acts on the folder under its real name: given by its short name, the install
    // directory is moved aside and made again as C:\Program Files\Tool, never as a new folder
    // named TOOL~1 beside an installation that went away.
    options shortInstall = plan(R"(C:\PROGRA~1\TOOL~1)", R"(c:\progra~1\tool-new)",
                                R"(C:\PROGRA~1\Data\update-result.json)");
    ASSERT_TRUE(validate(shortInstall, files));
    EXPECT_EQ(shortInstall.currentDirectory, R"(C:\Program Files\Tool)");
    // The spelling of the folders comes from the disk, so tool-new turns into Tool-new, but the
    // drive letter stays in lower case.
    EXPECT_EQ(shortInstall.stagedDirectory, R"(c:\Program Files\Tool-new)") << "the drive as given";
    // Data does not exist. The longest existing part, C:\PROGRA~1, is expanded and the rest is put
    // back as it was given.
    EXPECT_EQ(shortInstall.statusPath, R"(C:\Program Files\Data\update-result.json)");
    // The backup the rules ask for is the install directory's text with the suffix: built from
    // the short name, it names no folder of its own (the backup gets a short name of its own),
    // and the update moves the folder to the long form's backup.
    for (const char* backup : {R"(C:\PROGRA~1\TOOL~1.update-backup-2.4.10)",
                               R"(c:\progra~1\tool~1.UPDATE-BACKUP-2.4.10)"}) {
        SCOPED_TRACE(backup);
        options ruleBuilt = plan(R"(C:\PROGRA~1\TOOL~1)", R"(C:\Program Files\Tool-new)",
                                 R"(C:\Data\update-result.json)");
        // Neither spelling is in shortNames, so expanding it cannot lead to the right backup by
        // itself. It has to be recognised as the given install directory plus suffix, in any case,
        // and is then replaced by the backup of the long form.
        ruleBuilt.backupDirectory = backup;
        ASSERT_TRUE(validate(ruleBuilt, files));
        EXPECT_EQ(ruleBuilt.backupDirectory, R"(C:\Program Files\Tool.update-backup-2.4.10)");
    }
    options otherShort = plan(R"(C:\PROGRA~1\TOOL~1)", R"(C:\Program Files\Tool-new)",
                              R"(C:\Data\update-result.json)");
    // TOOL~2 is neither the short name given for the install directory nor its long name, so the
    // backup matches in neither form and is refused.
    otherShort.backupDirectory = R"(C:\PROGRA~1\TOOL~2.update-backup-2.4.10)";
    EXPECT_EQ(validate(otherShort, files), fail("unsafe backup"));
    options status = plan(R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool-new)",
                          R"(C:\PROGRA~1\TOOL~1\update-result.json)");
    // With an invalid version this plan stands for a refused one. The marker rule must see through
    // the short name just as validate does.
    status.version = "v2";
    EXPECT_FALSE(refusedPlanMarkerPath(status, files))
        << "nor does a refused plan's marker go there";
}

} // namespace
} // namespace updater::validate_cases

namespace updater::validate_cases {
namespace {

// Spellings a text comparison cannot see through: a second drive letter (subst, a drive link of
// Wine's prefix), \\localhost\C$ and a junction above a folder, which Wine cannot make; the fake's
// aliases stand for them, and the comparisons by identity must catch each.
class placesByIdentity : public ::testing::Test {
  protected:
    // With these aliases Y:\Tool, \\localhost\C$\Apps\Tool and C:\Junction all lead to
    // C:\Apps\Tool, though their texts share no usable beginning with it.
    void SetUp() override {
        files.addFile(R"(C:\Apps\Tool\Tool.exe)", "v1");
        files.addFile(R"(C:\Apps\Tool-new\Tool.exe)", "v2");
        files.aliases[R"(Y:\)"] = R"(C:\Apps)";
        files.aliases[R"(\\localhost\C$)"] = R"(C:\)";
        files.aliases[R"(C:\Junction)"] = R"(C:\Apps\Tool)";
    }
    FakeFileSystem files;
};

TEST_F(placesByIdentity, aStatusFileOrStagedDirectoryInsideTheInstallByAnotherSpellingIsRefused) {
    // The status files and the folders Data and new are not in the fake, so they have no identity
    // of their own. Their place has to be found through an existing directory above them: for
    // C:\Junction\new that is C:\Junction, which is the install directory.
    const struct {
        const char* what;
        std::string options::*field;
        const char* path;
        const char* error;
    } cases[] = {
        {"status by a second drive letter", &options::statusPath, R"(Y:\Tool\update-result.json)",
         "unsafe status"},
        {"status by \\\\localhost\\C$", &options::statusPath,
         R"(\\localhost\C$\Apps\Tool\Data\update-result.json)", "unsafe status"},
        {"status through a junction", &options::statusPath, R"(C:\Junction\update-result.json)",
         "unsafe status"},
        {"status in the staged directory by a second drive letter", &options::statusPath,
         R"(Y:\tool-new\update-result.json)", "unsafe status"},
        {"staged through a junction into the install", &options::stagedDirectory,
         R"(C:\Junction\new)", "unsafe staging"},
        {"staged is the install by a second drive letter", &options::stagedDirectory, R"(Y:\Tool)",
         "unsafe staging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options plan = soundPlan();
        // Only the chosen field is changed. The other paths keep their plain spelling, so each row
        // compares an alias with a direct path.
        plan.*c.field = c.path;
        const Status result = validate(plan, files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::message(c.error));
    }
    options elsewhere = soundPlan();
    // Y:\Data is C:\Apps\Data, a folder beside the install directory. An alias is no reason for
    // refusal by itself.
    elsewhere.statusPath = R"(Y:\Data\update-result.json)";
    EXPECT_TRUE(validate(elsewhere, files)) << "beside the install by a second drive letter";
}

TEST_F(placesByIdentity, aLogWhereTheUpdateMakesFoldersOrBeforeTheStatusFolderIsRefused) {
    options plan = soundPlan();
    plan.statusPath = R"(C:\Data\Tool\update-result.json)"; // its folder not made yet
    // A log is a file, and it would be in the way where a folder has to be made later. That rules
    // out the backup's path with ".removing", the install path with ".update-restore-" and the
    // version, and the status file's folder or one above it. A log inside the status file's folder
    // is fine, because that folder is then needed anyway.
    const struct {
        const char* what;
        const char* path;
        bool accepted;
    } cases[] = {
        {"beside the install", R"(C:\Apps\update.log)", true},
        {"beside the install, second drive letter", R"(Y:\update.log)", true},
        {"inside the install, second drive letter", R"(Y:\Tool\update.log)", false},
        {"inside the install, \\\\localhost\\C$", R"(\\localhost\C$\Apps\TOOL\update.log)", false},
        {"inside the install, through a junction", R"(C:\Junction\update.log)", false},
        {"at the backup's removal path", R"(C:\Apps\Tool.update-backup-2.4.10.removing)", false},
        {"in the backup's removal path, second drive letter",
         R"(Y:\Tool.update-backup-2.4.10.removing\update.log)", false},
        {"at the restore's set-aside path", R"(Y:\Tool.update-restore-2.4.10)", false},
        {"at the status file's folder, not made yet", R"(C:\Data\Tool)", false},
        {"above the status file's folder", R"(C:\Data)", false},
        {"beside the status file", R"(C:\Data\Tool\update.log)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(diagnosticLogPath(plan, c.path, files).has_value(), c.accepted);
    }
}

TEST_F(placesByIdentity, aRefusedPlansMarkerStaysOutOfTheInstallByAnySpelling) {
    options plan = soundPlan();
    plan.version = "v2";
    plan.statusPath = R"(Y:\Tool\update-result.json)";
    EXPECT_FALSE(refusedPlanMarkerPath(plan, files));
    plan.statusPath = R"(Y:\update-result.json)";
    // The path is returned in the spelling given, with Y: kept. Identity serves to compare places
    // and does not rewrite the result.
    EXPECT_EQ(refusedPlanMarkerPath(plan, files), R"(Y:\update-result.json)");
}

} // namespace
} // namespace updater::validate_cases
