#pragma once
// Plan validation: decides, before anything on disk is touched, whether the options record
// describes a safe swap, and rewrites its four paths into normal form on the way.

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "plan/options.h"
#include "platform/file_system.h"

namespace updater {

// Checks the plan in a fixed order; the first failing check decides the error. Each of the four
// paths in turn: "paths must be absolute", "invalid path text" (not well-formed UTF-8),
// "unsupported path form" (a device form, as given), the platform's error of a failed full-path
// resolution, "unsupported path form" (as resolved). Then "invalid version", "invalid
// executable", "unsafe backup", "unsafe staging", "unsafe status", "staged application is
// incomplete", "current application is missing". Each path field is replaced by its normal form
// once resolved; one whose resolution failed is left empty, one not yet resolved as given.
[[nodiscard]] Status validate(options& plan, FileSystem& files);

// What a plan is checked for: an update needs the staged application and the install directory
// to be there; a recovery (--recover) may find either gone and checks only the layout.
enum class PlanUse { update, recovery };
// The field a refusal is about: a path field for its own checks, `version` and `executableName`
// for theirs, `backupDirectory` for "unsafe backup", `stagedDirectory` for "unsafe staging" and
// "staged application is incomplete", `statusPath` for "unsafe status", `currentDirectory` for
// "current application is missing".
enum class PlanField {
    currentDirectory,
    stagedDirectory,
    backupDirectory,
    statusPath,
    version,
    executableName
};
// With `refused`, a refusal also sets it to the field it is about; nothing else changes.
[[nodiscard]] Status validate(options& plan, FileSystem& files, PlanUse use,
                              PlanField* refused = nullptr);

// Where the failed marker of a refused plan may go, given the record as validation left it: the
// normal form of a status path that is absolute, well-formed, named exactly update-result.json,
// no device form, and outside the install, staged and backup directories as far as the record
// names them, and outside the backup directory the install directory would get. Nothing when
// the marker must not be written at all. Resolves paths but touches nothing on disk.
[[nodiscard]] std::optional<std::string> refusedPlanMarkerPath(const options& plan,
                                                               FileSystem& files);

// The normal form of `path` when it is absolute, well-formed, in a supported form and outside the
// install, staged and backup directories as far as the record names them, and outside the backup
// directory the install directory would get; nothing otherwise. Touches nothing on disk.
[[nodiscard]] std::optional<std::string>
pathOutsideThePlan(const options& plan, std::string_view path, FileSystem& files);

// Where the diagnostic log may go: the normal form of `path` when pathOutsideThePlan accepts it
// and its name cannot be taken for the status file (it does not begin with update-result.json,
// in any case) nor, when the plan asks for the outcome record, for the record
// (update-outcome.json);
// nothing otherwise. Touches nothing on disk.
[[nodiscard]] std::optional<std::string>
diagnosticLogPath(const options& plan, std::string_view path, FileSystem& files);

// The normal form of an absolute, well-formed path in a form the plan accepts, as given and as
// resolved; nothing otherwise. Touches nothing on disk.
[[nodiscard]] std::optional<std::string> supportedNormalForm(std::string_view path,
                                                             FileSystem& files);

// Clean, resolve to the full path, clean again.
[[nodiscard]] Result<std::string> normalPath(std::string_view path, FileSystem& files);

} // namespace updater
