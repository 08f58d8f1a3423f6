// The run and status locks for real under Wine: made new, held without sharing, taken over only
// when a helper left them, and told apart from what else may stand at their names. Wine enforces
// no access lists, so a standard user's refusal to make a file directly under a drive root (where
// users may make folders but not files) is shown by asking for the directory form, which the lock
// takes there.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/relocate_win32.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

#include <sddl.h>

namespace updater::testing::run_lock_cases {
namespace {

TEST(runLock, theDirectoryFormHoldsOffASecondRunAndGoesWithItsHolder) {
    ScratchDirectory root("lock-directory-form");
    const std::string lock = root / "App.update-lock";
    {
        Result<platform::HeldLock> held = platform::takeLock(lock, platform::LockForm::directory);
        ASSERT_TRUE(held) << held.error().win32Code();
        const std::uint32_t attributes = attributesOfPath(lock);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
        EXPECT_EQ(platform::lockStateOf(lock), LockState::heldByHelper);
        EXPECT_EQ(platform::takeLock(lock, platform::LockForm::fileOrDirectory).error(),
                  Error::message(lockHeldByAnotherRunMessage));
    }
    EXPECT_FALSE(pathExists(lock)) << "gone with its holder";
    EXPECT_EQ(platform::lockStateOf(lock), LockState::free);
}

// What a reader finds, and what a run does with it, for each kind of entry at a lock's name.
TEST(runLock, eachEntryAtALocksNameIsToldApartAndOnlyAHelpersLeftoverIsTakenOver) {
    const struct {
        const char* what;
        bool directory;
        bool hidden;
        const char* content;
        LockState state;
        bool takenOver;
    } cases[] = {
        {"an empty hidden file a helper left", false, true, "", LockState::free, true},
        {"an empty hidden directory a helper left", true, true, "", LockState::free, true},
        {"a user's file", false, false, "notes", LockState::notALock, false},
        {"a hidden file with bytes", false, true, "notes", LockState::notALock, false},
        {"a user's directory", true, false, "", LockState::notALock, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory root("lock-entries");
        const std::string lock = root / "App.update-lock";
        ASSERT_TRUE(c.directory ? makeDirectories(lock) : writeWholeFile(lock, c.content));
        if (c.hidden) {
            ASSERT_TRUE(
                ::SetFileAttributesW(platform::extendedPath(lock).c_str(), FILE_ATTRIBUTE_HIDDEN));
        }
        EXPECT_EQ(platform::lockStateOf(lock), c.state);
        {
            Result<platform::HeldLock> held =
                platform::takeLock(lock, platform::LockForm::fileOrDirectory);
            EXPECT_EQ(held.has_value(), c.takenOver);
            if (!c.takenOver) {
                EXPECT_EQ(held.error(), Error::message(notALockMessage));
            }
        }
        EXPECT_EQ(pathExists(lock), !c.takenOver) << "taken over, it goes with its holder";
        if (!c.takenOver && !c.directory) {
            EXPECT_EQ(readWholeFile(lock), c.content);
        }
    }
}

// The access list laid out by hand is the one its SDDL text gives, byte for byte, and reads back
// as that text. (Wine keeps a folder's own list instead of the one given: what is tested is the
// descriptor that is made, not what a lock reads back.)
TEST(runLock, itsAccessListIsTheOneItsTextGives) {
    PSECURITY_DESCRIPTOR converted = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", SDDL_REVISION_1, &converted, &size));
    const platform::LocalMemory owned(converted);
    platform::LockDescriptor made = platform::lockDescriptor();
    ASSERT_EQ(size, made.size());
    EXPECT_EQ(std::memcmp(converted, made.data(), made.size()), 0);
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        made.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const platform::LocalMemory ownedText(text);
    EXPECT_EQ(std::wstring(text), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)");
}

// Held open by a program that is not a helper (no sign beside it): a reader says so, and a run is
// refused with its own message, not held off as by another run.
TEST(runLock, aLockAnotherProgramHoldsIsNoHelperAtWork) {
    ScratchDirectory root("lock-held-by-another");
    const std::string lock = root / "App.update-lock";
    ASSERT_TRUE(writeWholeFile(lock, ""));
    ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(lock).c_str(), FILE_ATTRIBUTE_HIDDEN));
    const platform::FileHandle other(::CreateFileW(platform::extendedPath(lock).c_str(),
                                                   GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(platform::lockStateOf(lock), LockState::heldByOther);
    EXPECT_EQ(platform::takeLock(lock, platform::LockForm::fileOrDirectory).error(),
              Error::message(lockHeldByAnotherProgramMessage));
}

} // namespace
} // namespace updater::testing::run_lock_cases
