#include "platform/relocation.h"
#include "support/fake_file_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32_numbers.h"
#include "support/fake_file_system.h"

namespace updater::relocation_cases {
namespace {

TEST(relocationFolderName, isRecognisedAndNothingElseIs) {
    EXPECT_TRUE(isRelocationFolderName(relocationFolderName(4242, 123456789012u, 0)));
    EXPECT_TRUE(isRelocationFolderName(relocationFolderName(4294967295u, 0, 99)));
    EXPECT_EQ(relocationFolderName(7, 8, 9), "updater-relocated-7-8-9");
    for (const char* name :
         {"updater-relocated-", "updater-relocated-1-2", "updater-relocated-1-2-3-4",
          "updater-relocated-1--3", "updater-relocated--1-2", "updater-relocated-1-2-",
          "updater-relocated-1-2-3.exe", "updater-relocated-1-2-x", "Updater-relocated-1-2-3",
          "updater-1-2-3", "updater-relocated-1-2-3 ", "x-updater-relocated-1-2-3"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isRelocationFolderName(name));
        EXPECT_FALSE(relocationFolderProcessId(name));
    }
    // The maker's id, which the clean-up asks after before it touches a folder.
    EXPECT_EQ(relocationFolderProcessId(relocationFolderName(4294967295u, 5, 6)), 4294967295u);
    EXPECT_EQ(relocationFolderProcessId("updater-relocated-0042-1-2"), 42u);
    EXPECT_FALSE(relocationFolderProcessId("updater-relocated-4294967296-1-2"));
    EXPECT_FALSE(relocationFolderProcessId("updater-relocated-99999999999999999999999-1-2"));
}

// The first process's exit code is all the caller learns: a handle must come back as itself,
// and no failure code (the helper's 1 and 2, a crash's status) may read as a handle.
TEST(relocatedHandle, travelsThroughTheExitCodeAndNoFailureReadsAsOne) {
    for (const std::uint64_t value :
         {std::uint64_t{4}, std::uint64_t{0x1a4}, std::uint64_t{0xfffffc}}) {
        SCOPED_TRACE(value);
        const std::optional<std::uint32_t> code = exitCodeOfRelocatedHandle(value);
        ASSERT_TRUE(code);
        EXPECT_EQ(relocatedHandleOfExitCode(*code), value);
    }
    for (const std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{6}, std::uint64_t{1} << 24, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(exitCodeOfRelocatedHandle(value));
    }
    for (const std::uint32_t code :
         {0u, relocationFailedExitCode, 2u, 3u, 259u /* STILL_ACTIVE */, 0xC0000005u,
          0xC0000374u /* heap corruption: a multiple of 4 */, 0x40010004u, 0xFFFFFFFCu}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(relocatedHandleOfExitCode(code));
    }
}

// --- the clean-up of stale relocation folders, over the in-memory file system ---------------
// Any user may make folders in the Temp folder, under a relocation folder's name too, and put
// links in them; Wine makes no junctions and shows Linux links as their targets, so the links are
// shown here (tests/platform/win32/relocate_test.cpp runs the clean-up on disk).

using testing::FakeFileSystem;
using LinkKind = FakeFileSystem::LinkKind;

constexpr const char* temp = R"(C:\Windows\Temp)";
// Process 10 has ended, process 20 still runs.
bool makerRuns(std::uint32_t id) {
    return id == 20;
}

std::string inTemp(const std::string& name) {
    return std::string(temp) + "\\" + name;
}

void addOutside(FakeFileSystem& files) {
    files.addFile(R"(C:\Program Files\Tool\updater.exe)", "installed");
}
::testing::AssertionResult outsideUntouched(const FakeFileSystem& files) {
    const FakeFileSystem::Node* node = files.find(R"(C:\Program Files\Tool\updater.exe)");
    if (node == nullptr || node->content != "installed" || node->timesRead != 0)
        return ::testing::AssertionFailure() << "the installed file was read, changed or removed";
    const FakeFileSystem::Node* folder = files.find(R"(C:\Program Files\Tool)");
    if (folder == nullptr || folder->timesRead != 0)
        return ::testing::AssertionFailure() << "the install directory was listed";
    return ::testing::AssertionSuccess();
}

TEST(staleRelocationFolders, goOnlyWhenTheirMakerEndedAndOnlyWhatIsNoDirectoryInThem) {
    FakeFileSystem files;
    addOutside(files);
    const std::string stale = inTemp("updater-relocated-10-1-0");
    const std::string makerRunning = inTemp("updater-relocated-20-1-0");
    const std::string otherName = inTemp("updater-relocated-10-1");
    const std::string aFile = inTemp("updater-relocated-10-1-1");
    const std::string withAFolder = inTemp("updater-relocated-10-1-2");
    const std::string aJunction = inTemp("updater-relocated-10-1-3");
    const std::string withALink = inTemp("updater-relocated-10-1-4");
    files.addFile(stale + R"(\updater.exe)", "copy");
    files.addFile(stale + R"(\ro.txt)", "ro", fileAttributeReadOnly);
    files.addFile(makerRunning + R"(\updater.exe)", "copy");
    files.addFile(otherName + R"(\updater.exe)", "not ours");
    files.addFile(aFile, "a file");
    files.addFile(withAFolder + R"(\updater.exe)", "copy");
    files.addDirectory(withAFolder + R"(\sub)");
    ASSERT_TRUE(files.addLink(aJunction, R"(C:\Program Files\Tool)", LinkKind::junction));
    ASSERT_TRUE(files.addLink(withALink + R"(\updater.exe)", R"(C:\Program Files\Tool\updater.exe)",
                              LinkKind::fileSymlink));

    removeStaleRelocationFolders(files, temp, makerRuns);
    EXPECT_FALSE(files.exists(stale));
    EXPECT_TRUE(files.exists(makerRunning + R"(\updater.exe)")) << "its maker runs";
    EXPECT_TRUE(files.exists(otherName + R"(\updater.exe)"));
    EXPECT_EQ(files.contentOf(aFile), "a file");
    EXPECT_EQ(files.treeBelow(withAFolder), std::vector<std::string>{"sub\\"});
    EXPECT_TRUE(files.exists(aJunction)) << "never entered, never taken for a folder";
    EXPECT_FALSE(files.exists(withALink)) << "the link went as itself";
    EXPECT_TRUE(outsideUntouched(files));
    for (const std::string& line : files.journal)
        EXPECT_FALSE(line.starts_with("removePath(") || line.starts_with("removeTree(")) << line;
}

// For every call of the clean-up, a stale folder, or the copy inside it, swapped just before it
// for a junction or a link to the installed program: nothing of that is ever listed, read or
// removed.
TEST(staleRelocationFolders, aFolderOrItsCopySwappedForALinkAtAnyCallNeverLeadsOutside) {
    const std::string folder = inTemp("updater-relocated-10-1-0");
    const std::string copy = folder + R"(\updater.exe)";
    const auto build = [&](FakeFileSystem& files) {
        addOutside(files);
        files.addFile(copy, "copy");
        files.addFile(folder + R"(\other.dll)", "dll");
    };
    std::size_t calls = 0;
    {
        FakeFileSystem files;
        build(files);
        removeStaleRelocationFolders(files, temp, makerRuns);
        ASSERT_FALSE(files.exists(folder));
        calls = files.journal.size();
    }
    struct Case {
        std::string entry;
        LinkKind kind;
        const char* target;
    };
    const Case cases[] = {
        {folder, LinkKind::junction, R"(C:\Program Files\Tool)"},
        {folder, LinkKind::directorySymlink, R"(C:\Program Files\Tool)"},
        {copy, LinkKind::fileSymlink, R"(C:\Program Files\Tool\updater.exe)"},
    };
    for (const Case& c : cases) {
        for (std::size_t call = 1; call <= calls + 1; ++call) {
            SCOPED_TRACE(c.entry + " before call " + std::to_string(call));
            FakeFileSystem files;
            build(files);
            files.beforeCall(call, [&] {
                if (files.exists(c.entry) && files.moveEntry(c.entry, R"(C:\aside)")) {
                    ASSERT_TRUE(files.addLink(c.entry, c.target, c.kind));
                }
            });
            removeStaleRelocationFolders(files, temp, makerRuns);
            EXPECT_TRUE(outsideUntouched(files));
        }
    }
}

} // namespace
} // namespace updater::relocation_cases

namespace updater {
namespace {

// The in-place helper of an elevated start serves its own installation and nothing else, by
// identity: another spelling of its folder is its folder (the fake's alias stands for a second
// drive letter), the backup of its installation is its installation.
TEST(relocationServesItsInstallation, onlyTheFolderItRunsFromOrThatFoldersInstallation) {
    testing::FakeFileSystem files;
    files.addFile(R"(C:\Apps\Tool\updater.exe)", "helper");
    files.addFile(R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", "helper");
    files.addFile(R"(C:\Apps\Other\Other.exe)", "another application");
    files.aliases[R"(Y:\)"] = R"(C:\Apps)";
    const struct {
        const char* executable;
        const char* install;
        const char* version;
        bool serves;
    } cases[] = {
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps\Tool)", "2.0.0", true},
        {R"(C:\Apps\Tool\updater.exe)", R"(y:\TOOL\)", "2.0.0", true},
        {R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", R"(C:\Apps\Tool)", "2.0.0", true},
        {R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", R"(C:\Apps\Tool)", "3.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps\Other)", "2.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps)", "2.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps\Tool\sub)", "2.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", "relative", "2.0.0", false},
        {R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", R"(C:\Apps\Tool)", "v2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.executable) + " for " + c.install);
        options plan;
        plan.currentDirectory = c.install;
        plan.version = c.version;
        EXPECT_EQ(relocationServesItsInstallation(plan, c.executable, files), c.serves);
    }
}

} // namespace
} // namespace updater
