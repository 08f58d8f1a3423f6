#pragma once
// The run and status locks (plan/run_lock.h): taking one for the rest of the process's life, with
// the sign beside it, and what a reader finds at a lock's name.

#include <array>
#include <cstddef>
#include <string_view>

#include "error.h"
#include "plan/run_lock.h"
#include "platform/win32/handle.h"

namespace updater::platform {

// How a lock may be made: as a file, or as a directory where the folder takes no new file from
// this user (a standard user's install directly under a drive root: users may make folders in
// C:\, not files, and the move aside itself needs no more than the right to make a folder).
enum class LockForm { fileOrDirectory, directory };

// Takes the lock at `path` for the rest of the process's life, and shows its sign. The lock is made
// new (a file; a directory where making a file there is refused); a lock a helper left (an empty
// hidden file or directory that nobody holds, not a link) is taken over. Its access list gives it
// to SYSTEM, Administrators and its owner only: nobody else can open a left lock and so keep the
// next run from taking it. The error is lockHeldByAnotherRunMessage while a helper holds it,
// lockHeldByAnotherProgramMessage while something else holds it open, notALockMessage for anything
// else at the name (which stays untouched), or the platform's (access denied: this user may not
// write the folder; path not found: there is no such folder). `form`: what a test asks for.
[[nodiscard]] Status holdLockFile(std::string_view path, LockForm form = LockForm::fileOrDirectory);
// The same, held only while the returned handles live: what a test closes.
struct HeldLock {
    FileHandle lock;
    KernelHandle sign;
};
[[nodiscard]] Result<HeldLock> takeLock(std::string_view path, LockForm form);

// The access list every lock is made with, D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW): full control
// to SYSTEM, Administrators and the lock's owner (OWNER RIGHTS), nothing inherited, so that a user
// who can only read the folder cannot open a lock a helper left, which would make every later
// open without sharing fail. Laid out here as the self-relative descriptor that text converts to
// (the tests compare the two): every run takes a lock, and the text's converter lives in sechost,
// which no run needs before its window (under Wine it brings ucrtbase with it).
using LockDescriptor = std::array<std::byte, 92>;
LockDescriptor lockDescriptor();

// What stands at the lock's name, as a reader tells it without taking anything: looked at, and
// opened for a moment (a lock nobody holds opens; one somebody holds does not), its sign looked
// for. A lock this user may not open counts as held by a helper when its sign is there, else as
// free: the helper decides. The error is the platform's.
[[nodiscard]] Result<LockState> lockStateOf(std::string_view path);

} // namespace updater::platform
