#pragma once
// The update sequence: wait, move aside, copy, restart, 5-second watch, clean-up, and the
// rollback that runs once on every way out.

#include <chrono>
#include <functional>
#include <string_view>

#include "error.h"
#include "plan/options.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

// With the progress window, the pause after the application's end, before anything moves, so
// that the window's "updating" text can be read.
inline constexpr std::chrono::milliseconds windowedPause{600};

// Receives each status text (UTF-8); may block until the display has taken it.
using ProgressCallback = std::function<void(std::string_view)>;

// Runs the whole update for an accepted plan over the given file system and operating system
// (platform/win32/system.h has the form over the real ones). An error has already been through
// the rollback (restore where due, failed marker, 1.2 s pause) when it is returned.
[[nodiscard]] Status performUpdate(options plan, const ProgressCallback& progress,
                                   FileSystem& files, UpdateSystem& system);

} // namespace updater
