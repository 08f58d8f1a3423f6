#include "plan/memoised_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_file_system.h"

namespace updater::memoised_file_system_cases {
namespace {

using testing::FakeFileSystem;

// A tree with what makes long forms and identities differ from the texts: 8.3 names, another
// case, a second drive letter for one folder, a UNC share.
FakeFileSystem tree() {
    FakeFileSystem files;
    files.addFile(R"(C:\Program Files\Tool\Tool.exe)", "");
    files.addDirectory(R"(C:\Program Files\Tool\Logs)");
    files.addFile(R"(C:\ProgramData\Tool\update-result.json)", "");
    files.addFile(R"(\\host\share\Tool\Tool.exe)", "");
    files.shortNames[R"(C:\PROGRA~1)"] = R"(C:\Program Files)";
    files.aliases[R"(Y:\)"] = R"(C:\Program Files)";
    // A listing gives a junction's own index, which fileIndexOf, following it, does not read.
    files.addLink(R"(C:\Links\Tool)", R"(C:\Program Files\Tool)",
                  FakeFileSystem::LinkKind::junction);
    return files;
}

std::vector<std::string> callsOf(const FakeFileSystem& files, std::string_view op) {
    std::vector<std::string> calls;
    for (const std::string& call : files.journal)
        if (call.starts_with(op))
            calls.push_back(call);
    return calls;
}

// Every answer as the file system underneath gives it, whatever the spelling or the failure; a
// second question is answered without asking again.
TEST(memoisedFileSystem, answersAsTheFileSystemUnderneathAndAsksOnce) {
    const std::string paths[] = {
        R"(C:\Program Files\Tool)",
        R"(C:\PROGRA~1\Tool\Tool.exe)",
        R"(c:\program files\TOOL\logs)",
        R"(\\?\C:\PROGRA~1\Tool)",
        R"(Y:\Tool\Tool.exe)",
        R"(C:\Links\Tool)",
        R"(C:\Links\Tool\Tool.exe)",
        R"(C:\Program Files\Tool\missing\deeper)",
        R"(C:\Program Files\Tool\Tool.exe\below-a-file)",
        R"(C:\Program Files\To*l)",
        R"(C:\ProgramData\Tool\update-result.json)",
        R"(\\host\share\Tool\Tool.exe)",
        R"(\\host\share)",
        R"(C:\)",
        "C:",
    };
    FakeFileSystem plain = tree();
    FakeFileSystem underneath = tree();
    MemoisedFileSystem memo(underneath);
    for (int round = 0; round < 2; ++round) {
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            // The index first: the long form's listing may have given it.
            EXPECT_EQ(memo.longPath(path), plain.longPath(path));
            EXPECT_EQ(memo.fileIndexOf(path), plain.fileIndexOf(path));
            EXPECT_EQ(memo.identityOf(path), plain.identityOf(path));
        }
        if (round == 0)
            underneath.journal.clear();
    }
    EXPECT_EQ(underneath.journal, std::vector<std::string>{}) << "the second round asks nothing";
}

// The index of an entry whose long name was read comes with it: a folder's long form asks
// nothing more for the indexes of its folders, but for the volume's root.
TEST(memoisedFileSystem, takesTheIndexesTheLongFormsListingGave) {
    FakeFileSystem files = tree();
    const std::string paths[] = {R"(C:\PROGRA~1\Tool\Logs)", R"(C:\PROGRA~1\Tool)",
                                 R"(C:\PROGRA~1)", R"(C:\)"};
    std::vector<Result<std::uint64_t>> expected;
    for (const std::string& path : paths)
        expected.push_back(files.fileIndexOf(path));
    MemoisedFileSystem memo(files);
    ASSERT_TRUE(memo.longPath(paths[0]));
    files.journal.clear();
    for (std::size_t i = 0; i < std::size(paths); ++i)
        EXPECT_EQ(memo.fileIndexOf(paths[i]), expected[i]) << paths[i];
    EXPECT_EQ(callsOf(files, "fileIndexOf("), std::vector<std::string>{R"(fileIndexOf(C:\))"});
}

// Paths that share their folders read each folder's long name once: the start's few places
// (the install and staged directories, the backup beside them, the status file and the log
// beside it) have most of their ancestors in common.
TEST(memoisedFileSystem, readsEachFolderOfManyLongFormsOnce) {
    FakeFileSystem files = tree();
    MemoisedFileSystem memo(files);
    for (const std::string path : {R"(C:\PROGRA~1\Tool\Tool.exe)", R"(C:\PROGRA~1\Tool\Logs)",
                                   R"(C:\PROGRA~1\Tool.update-backup-2.0)", R"(C:\PROGRA~1\Tool)"})
        (void)memo.longPath(path);
    // The fake's longName is its longPath's last element: one question for each prefix.
    std::vector<std::string> asked = callsOf(files, "longPath(");
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<std::string>{
                         R"(longPath(C:\))",
                         R"(longPath(C:\PROGRA~1))",
                         R"(longPath(C:\PROGRA~1\Tool))",
                         R"(longPath(C:\PROGRA~1\Tool.update-backup-2.0))",
                         R"(longPath(C:\PROGRA~1\Tool\Logs))",
                         R"(longPath(C:\PROGRA~1\Tool\Tool.exe))",
                     }));
}

// What it makes on disk itself, and what the caller says was made beside it, is seen: a path
// that was missing is asked again; a rename or a removal makes every answer new.
TEST(memoisedFileSystem, forgetsWhatAChangeOnDiskMayHaveChanged) {
    FakeFileSystem files = tree();
    MemoisedFileSystem memo(files);
    const std::string status = R"(C:\ProgramData\Tool\Data)";
    EXPECT_FALSE(memo.longPath(status));
    EXPECT_FALSE(memo.fileIndexOf(status));
    ASSERT_TRUE(memo.createDirectories(status));
    EXPECT_EQ(memo.longPath(status), status);
    EXPECT_EQ(memo.fileIndexOf(status), files.fileIndexOf(status));

    const std::string lock = R"(C:\ProgramData\Tool\Data.update-lock)";
    EXPECT_FALSE(memo.identityOf(lock));
    ASSERT_TRUE(memo.createDirectories(status));
    files.journal.clear();
    EXPECT_FALSE(memo.identityOf(lock));
    EXPECT_TRUE(files.journal.empty()) << "a folder that stood made nothing new";
    files.addFile(lock, ""); // made beside it, as a lock is
    EXPECT_FALSE(memo.identityOf(lock)) << "not seen until it is told";
    memo.forgetFailures();
    EXPECT_EQ(memo.identityOf(lock), files.identityOf(lock));

    const Result<FileIdentity> before = memo.identityOf(status);
    ASSERT_TRUE(memo.removePath(status));
    ASSERT_TRUE(memo.createDirectory(status));
    EXPECT_NE(memo.identityOf(status), before) << "a folder made anew is another";
    const Result<FileIdentity> made = memo.identityOf(status);
    ASSERT_TRUE(memo.rename(status, status + "-old", Replace::nothing));
    EXPECT_FALSE(memo.identityOf(status));
    EXPECT_EQ(memo.identityOf(status + "-old"), made);
}

} // namespace
} // namespace updater::memoised_file_system_cases
