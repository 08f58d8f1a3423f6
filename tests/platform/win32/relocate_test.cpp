// The relocation folder of an elevated helper: the access list it is made with, and the clean-up
// of the folders earlier relocations left.
#include "platform/win32/relocate_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/relocation.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::relocate_cases {
namespace {

using namespace std::chrono_literals;

// Wine stores no access list it is given: the folder's list read back is Wine's own
// (docs/wine.md, "Security descriptors"). So the descriptor the folder is made with is checked
// here, as the system reads it back from its binary form, and the folder itself only for being
// fresh and made by that call.
TEST(relocationFolder, isMadeFreshWithAProtectedListOfFullControlForAdministratorsAndSystemOnly) {
    const Result<platform::LocalMemory> descriptor = platform::relocationFolderDescriptor();
    ASSERT_TRUE(descriptor);
    const Result<std::string> text = platform::accessListText(descriptor->get());
    ASSERT_TRUE(text);
    // P: nothing inherited from the parent. Users: 0x1200a9, read and execute, nothing more.
    EXPECT_EQ(*text, "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)");
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor->get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_TRUE(control & SE_DACL_PRESENT);

    ScratchDirectory root("relocation-folder");
    const Result<std::string> first = platform::makeRelocationFolder(root.path());
    const Result<std::string> second = platform::makeRelocationFolder(root.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    for (const std::string& folder : {*first, *second}) {
        EXPECT_TRUE(isRelocationFolderName(folder.substr(folder.rfind('\\') + 1))) << folder;
        EXPECT_TRUE(attributesOfPath(folder) & FILE_ATTRIBUTE_DIRECTORY) << folder;
    }
    const Result<std::string> parent = platform::relocationParent();
    ASSERT_TRUE(parent);
    EXPECT_TRUE(parent->ends_with("\\Temp")) << *parent;
    EXPECT_TRUE(attributesOfPath(*parent) & FILE_ATTRIBUTE_DIRECTORY) << *parent;
}

// Leftovers no process runs from go; a folder whose program still runs stays, so does one whose
// maker still lives (its copy may not be started yet), and anything not named as a relocation
// folder, or not a folder. (Process id 10 is none under Wine, whose ids start at 32.)
TEST(relocationFolder, theCleanUpRemovesOnlyLeftoversNoProcessRunsFrom) {
    ScratchDirectory root("relocation-clean-up");
    const std::string left = root / "updater-relocated-10-20-0";
    const std::string running = root / "updater-relocated-10-20-1";
    const std::string otherName = root / "updater-relocated-10-20";
    const std::string notAFolder = root / "updater-relocated-10-20-2";
    ASSERT_TRUE(makeDirectories(left));
    ASSERT_TRUE(makeDirectories(otherName));
    ASSERT_TRUE(writeWholeFile(left + "\\updater.exe", "an earlier copy"));
    ASSERT_TRUE(writeWholeFile(otherName + "\\updater.exe", "not ours"));
    ASSERT_TRUE(writeWholeFile(notAFolder, "a file"));
    const std::string makerLives = root / relocationFolderName(::GetCurrentProcessId(), 20, 3);
    ASSERT_TRUE(makeDirectories(makerLives));
    ASSERT_TRUE(writeWholeFile(makerLives + "\\updater.exe", "a copy about to start"));
    ASSERT_TRUE(makeDirectories(running));
    const std::string sleeper = running + "\\sleeper.exe";
    ASSERT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sleeper")).c_str(),
                            platform::extendedPath(sleeper).c_str(), TRUE));
    const StartedProcess runs = startProgram(sleeper, inQuotes(sleeper) + " forever");
    ASSERT_TRUE(runs.process.valid());

    platform::removeStaleRelocationFolders(root.path());
    EXPECT_FALSE(pathExists(left));
    EXPECT_TRUE(pathExists(sleeper)) << "its program runs";
    EXPECT_TRUE(pathExists(otherName + "\\updater.exe"));
    EXPECT_EQ(readWholeFile(notAFolder), std::optional<std::string>("a file"));
    EXPECT_TRUE(pathExists(makerLives + "\\updater.exe")) << "its maker lives";

    terminate(runs);
    platform::removeStaleRelocationFolders(root.path());
    EXPECT_FALSE(pathExists(running)) << "its program ended";
}

} // namespace
} // namespace updater::testing::relocate_cases
