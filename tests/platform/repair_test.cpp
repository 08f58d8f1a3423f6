/*
 * Checks the folder names, command line, file writing and path comparison that repairing an
 * installation rests on. The name and command tests work on strings alone. The file and record
 * tests run against fresh in-memory file systems, where injected failures, drive aliases and short
 * names stand for disk states that are hard to set up for real. The tests share only two constant
 * paths, the folder to fill and the helper to copy, so they can run in any order.
 */
#include "platform/repair.h"
#include "support/fake_file_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace updater::repair_cases {
namespace {

using testing::FakeFileSystem;
using testing::FsOp;

TEST(repairFolderName, isRecognisedAndNothingElseIs) {
    EXPECT_EQ(repairFolderName(7, 8, 9), "updater-repair-7-8-9");
    // The widest values must still give a recognised name: the second number has twenty digits
    // here, too many for a 32-bit parse.
    EXPECT_TRUE(isRepairFolderName(repairFolderName(4294967295u, 18446744073709551615u, 99)));
    // Near misses: a number too few, too many or empty, a wrong case, a sign, text before or
    // after. The relocation prefix is among them, so a relocation folder is never taken for a
    // repair folder.
    for (const char* name :
         {"updater-repair-", "updater-repair-1-2", "updater-repair-1-2-3-4", "updater-repair-1--3",
          "updater-repair--1-2", "updater-repair-1-2-", "updater-repair-1-2-3.exe",
          "updater-repair-1-2-x", "Updater-repair-1-2-3", "updater-relocated-1-2-3",
          "updater-repair-1-2-3 ", "x-updater-repair-1-2-3", "updater-repair-+1-2-3"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isRepairFolderName(name));
        EXPECT_FALSE(repairFolderProcessId(name));
    }
    // The maker's id, which the clean-up asks after before it touches a leftover.
    EXPECT_EQ(repairFolderProcessId(repairFolderName(4294967295u, 5, 6)), 4294967295u);
    // Leading zeros are read as decimal: 0042 is 42, not the octal 34.
    EXPECT_EQ(repairFolderProcessId("updater-repair-0042-1-2"), 42u);
    // The name check looks at the shape only. 4294967296 is one past the largest 32-bit id, so the
    // name is recognised yet yields no process id, and a caller has to handle that pair of
    // answers.
    EXPECT_TRUE(isRepairFolderName("updater-repair-4294967296-1-2"));
    EXPECT_FALSE(repairFolderProcessId("updater-repair-4294967296-1-2"));
    EXPECT_FALSE(repairFolderProcessId("updater-repair-99999999999999999999999-1-2"));
}

// The system runs at most 260 characters of a RunOnce command, counted in UTF-16 units: a path
// of letters outside the basic plane takes two each.
TEST(repairCommand, quotesTheCopyAndIsRefusedPastTheSystemsLimit) {
    EXPECT_EQ(repairCommand(R"(C:\Windows\Temp\updater-repair-1-2-3\updater.exe)"),
              R"("C:\Windows\Temp\updater-repair-1-2-3\updater.exe" --repair)");
    // Builds a path whose middle part takes the given number of UTF-16 units. With a limit of 260
    // and 26 fixed characters, 234 units remain: 234 ASCII or CJK letters, or 117 astral ones.
    const auto copyWith = [&](std::size_t units, const std::string& letter, std::size_t width) {
        std::string middle;
        for (std::size_t i = 0; i < units / width; ++i)
            middle += letter;
        return R"(C:\)" + middle + "\\updater.exe";
    };
    // The quotes, the drive, the copy's name and the option, all ASCII.
    const std::size_t fixed = ("\"" + copyWith(0, "a", 1) + "\" --repair").size();
    const struct {
        const char* what;
        std::string letter;
        std::size_t width; // UTF-16 units per letter
    } letters[] = {
        {"ASCII", "a", 1}, {"CJK", "\xe6\x96\xb0", 1}, {"astral", "\xf0\x9f\x98\x80", 2}};
    for (const auto& l : letters) {
        SCOPED_TRACE(l.what);
        const std::string atLimit = copyWith(repairCommandLimit - fixed, l.letter, l.width);
        const std::optional<std::string> command = repairCommand(atLimit);
        ASSERT_TRUE(command);
        EXPECT_EQ(*command, "\"" + atLimit + "\" --repair");
        // One letter more must be refused. Counting UTF-8 bytes would already fail the CJK case at
        // the limit (702 bytes in the middle), and counting code points would let the astral one
        // through here.
        EXPECT_FALSE(
            repairCommand(copyWith(repairCommandLimit - fixed + l.width, l.letter, l.width)));
    }
}

constexpr const char* folder = R"(C:\Windows\Temp\updater-repair-1-2-3)";
constexpr const char* helper = R"(C:\Temp\updater-9\updater.exe)";

// Both files new and on stable storage: a power cut right after the arming must find them whole.
TEST(repairFiles, areTheHelpersBytesAndTheRecordEachNewAndFlushed) {
    FakeFileSystem files;
    files.addDirectory(folder);
    const std::string helperBytes(200 * 1024 + 17, 'x'); // more than one buffer
    files.addFile(helper, helperBytes);
    ASSERT_TRUE(writeRepairFiles(files, folder, helper, R"({"run":"update"})"));
    for (const auto& [name, bytes] :
         {std::pair{std::string(repairCopyName), helperBytes},
          std::pair{std::string(repairRecordName), std::string(R"({"run":"update"})")}}) {
        SCOPED_TRACE(name);
        const FakeFileSystem::Node* node = files.find(std::string(folder) + "\\" + name);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->content, bytes);
        // The flushed count has to reach the full size, so a flush made before the last write is
        // not enough.
        EXPECT_EQ(node->flushed, bytes.size());
    }
}

TEST(repairFiles, neverWriteOverAnythingAndStopAtTheFirstFailure) {
    const struct {
        const char* what;
        FsOp op;
        // The helper's own path ends in updater.exe too, but it is only read, so a failing
        // createNew or flush hits the copy.
        const char* path;
        bool copyMade;
    } cases[] = {
        {"the copy cannot be made", FsOp::createNew, "updater.exe", false},
        {"the copy cannot be flushed", FsOp::flush, "updater.exe", true},
        {"the record cannot be written", FsOp::write, "repair.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem files;
        files.addDirectory(folder);
        files.addFile(helper, "helper");
        files.failOn(c.op, 112, 1, 1, c.path);
        const Status written = writeRepairFiles(files, folder, helper, "{}");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), Error::win32(112));
        // Nothing is undone on failure: once made, the copy stays, even when the later record
        // fails.
        EXPECT_EQ(files.exists(std::string(folder) + R"(\updater.exe)"), c.copyMade);
    }
    // A record already in place makes the call fail and keeps its content.
    FakeFileSystem taken;
    taken.addDirectory(folder);
    taken.addFile(helper, "helper");
    taken.addFile(std::string(folder) + R"(\repair.json)", "another's");
    EXPECT_FALSE(writeRepairFiles(taken, folder, helper, "{}"));
    EXPECT_EQ(taken.contentOf(std::string(folder) + R"(\repair.json)"), "another's");
}

// A record names the installation it repairs by its own spelling: another spelling of the same
// place is the same installation, also once the folder is gone mid-swap.
TEST(repairRecord, namesItsInstallationByPlaceNotBySpelling) {
    FakeFileSystem files;
    files.addDirectory(R"(C:\Program Files\Tool)");
    files.addDirectory(R"(C:\Program Files\Other)");
    files.shortNames[R"(C:\PROGRA~1)"] = R"(C:\Program Files)";
    files.aliases[R"(Y:\)"] = R"(C:\Program Files)";
    // Neither a parent nor a subfolder counts as the same installation. For the missing Gone, the
    // match has to come from the existing parent, reached through Y:, and the last name compared
    // without case.
    const struct {
        const char* recorded;
        const char* given;
        bool same;
    } cases[] = {
        {R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool)", true},
        {R"(C:\Program Files\Tool)", R"(c:\program files\TOOL)", true},
        {R"(C:\Program Files\Tool)", R"(C:\PROGRA~1\Tool)", true},
        {R"(C:\Program Files\Tool)", R"(Y:\Tool)", true},
        {R"(C:\Program Files\Gone)", R"(Y:\gone)", true},
        {R"(C:\Program Files\Tool)", R"(C:\Program Files\Other)", false},
        {R"(C:\Program Files\Tool)", R"(C:\Program Files)", false},
        {R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool\bin)", false},
        {R"(D:\Unreadable\Tool)", R"(d:\unreadable\tool)", true},
        {R"(D:\Unreadable\Tool)", R"(D:\Unreadable\Other)", false},
    };
    // With no identity to be had on D:, the comparison is left with the spelling: a difference in
    // case still matches, another folder name does not.
    files.failOn(FsOp::identityOf, 21, 1, -1, R"(D:\)"); // a drive that is not ready
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.recorded) + " / " + c.given);
        EXPECT_EQ(namesSameInstallation(c.recorded, c.given, files), c.same);
    }
}

} // namespace
} // namespace updater::repair_cases
