#pragma once
// The backup: the old version at the backup path while an update runs. What the helper leaves at
// the backup path is always the whole old version. It goes back to the install path in one
// rename, after what stands there has been set aside (never removed before the backup is in);
// and it is never removed where it stands, but first renamed to its removal path, so that a
// removal cut short leaves a leftover there that nobody can take for a backup.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest/tree.h"
#include "plan/options.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

// What stands at a version's place (the backup path, or the install directory).
enum class BackupState {
    absent,    // nothing
    whole,     // a plain directory (no reparse point) holding the executable as a regular file
    untrusted, // anything else: a file, a link, a junction, a directory without the executable
};

// How a tree is told to be a version. Without an installation that opted in (no trust file in
// its install directory or its backup): a plain directory holding the executable as a regular
// file. With one: besides, a tree that matches its manifest, signed by one of the installation's
// keys, of the executable (and, when `version` is given, of that version), every entry there with
// its size, and with ContentCheck::sha256 every byte too. A trust file that cannot be read opts
// the installation in with no key, so that nothing there counts as a version.
struct VersionRule {
    bool optedIn = false;
    std::vector<PublicKey> keys;
    Cryptography* crypto = nullptr; // without it nothing verifies
    ContentCheck check = ContentCheck::sizes;
    std::string version; // empty: any version
};

// The rule for the installation of `plan`: its keys from the trust file at the install path, or,
// when none stands there, at the backup path; sizes only, any version. The error is a query or a
// read of a trust file that failed other than with "not found".
[[nodiscard]] Result<VersionRule> versionRuleFor(const options& plan, FileSystem& files,
                                                 Cryptography* crypto);

// The rule by which the helper's recovery and the client's inspection tell a version from
// anything else at `backupDirectory`; the same rule tells whether the install directory holds
// one. The error is a query or a read that failed other than with "not found".
[[nodiscard]] Result<BackupState> examineBackup(std::string_view backupDirectory,
                                                std::string_view executableName, FileSystem& files,
                                                const VersionRule& rule = {});

// Moving a directory is retried every 250 ms for 30 s while something still holds it.
inline constexpr std::chrono::seconds moveWindow{30};
inline constexpr std::chrono::milliseconds moveRetryPause{250};

// A directory that is some process's working directory cannot be renamed, and the main
// application often starts the helper in its install directory: the helper steps out to the
// system directory before it moves anything. A failure to do so is not an error of its own.
void leaveWorkingDirectory(UpdateSystem& system);

// Whether a failed status query says that nothing exists at the path (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH). Any other answer, access denied or a drive that is not
// ready included, may hide something that must not be touched.
bool meansNothingThere(const Error& error);

// The backup path followed by ".removing": where the backup is removed.
std::string removalPath(std::string_view backupDirectory);

// The install path followed by ".update-restore-" and the version: where a restore sets aside
// what stood at the install path until the backup is in.
std::string restoreSetAsidePath(const options& plan);

// The install path followed by ".update-new-" and the version: where, with --copy-before-swap,
// the staged tree is copied before the install directory is swapped for it. Never a version in
// its own right: whatever a run cut short leaves there is a leftover.
std::string newTreePath(const options& plan);

// Puts the backup back at the install path, retried every 250 ms for 30 s: renames what stands at
// the install path to its set-aside path, renames the backup in, then removes what was set aside;
// when the backup cannot go in, what was set aside goes back. While a program runs from the
// install path nothing is moved and the attempt waits. A set-aside tree that an earlier restore
// left with nothing at the install path goes back there first. When the window runs out, the
// error of the last attempt is returned: the install path holds what it held before, and the
// backup stands whole where it was.
[[nodiscard]] Status restoreBackup(const options& plan, FileSystem& files, UpdateSystem& system);

// Removes what a run cut short leaves beside the installation: a removal's leftover at the
// backup's removal path, and a restore's set-aside tree when the install path holds a version
// again by `rule` (with no version there, the set-aside tree may be all there is, and stays; the
// check reads every byte, since its answer deletes).
void removeRunLeftovers(const options& plan, FileSystem& files, DiagnosticLog& log,
                        VersionRule rule = {});

// Removes the backup: renames it to its removal path (first removing a leftover of an earlier
// removal standing there), then removes it there. A failed rename leaves the backup whole at the
// backup path; a failed removal leaves a leftover at the removal path and the backup path free.
[[nodiscard]] Status removeBackup(std::string_view backupDirectory, FileSystem& files);

} // namespace updater
