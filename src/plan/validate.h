#pragma once
// Plan validation: decides, before anything on disk is touched, whether the options record
// describes a safe swap, and rewrites its four paths into normal form on the way.

#include "error.h"
#include "plan/options.h"
#include "platform/file_system.h"

namespace updater {

// Checks the plan in a fixed order; the first failing check decides the error: one of
// "paths must be absolute", "invalid version", "invalid executable", "unsafe backup",
// "unsafe staging", "unsafe status", "staged application is incomplete", "current application
// is missing", or the platform's error of a failed full-path resolution. Each path field is
// replaced by its normal form as it passes; one whose resolution failed is left empty.
[[nodiscard]] Status validate(options& plan, FileSystem& files);

// Clean, resolve to the full path, clean again.
[[nodiscard]] Result<std::string> normalPath(std::string_view path, FileSystem& files);

} // namespace updater
