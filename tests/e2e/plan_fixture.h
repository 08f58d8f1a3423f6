#pragma once
// A complete, valid plan for the real updater.exe inside a scratch directory, and running the
// helper with an exact raw command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/win_test_support.h"

namespace updater::testing {

// A complete, valid plan inside a scratch directory; tests spoil one part of it at a time.
struct Plan {
    explicit Plan(std::string_view label, std::string_view installName = "App")
        : root(label), current(root / installName), staged(root / "Staged"),
          backup(current + ".update-backup-1.2.3"), statusPath(root / "Data\\update-result.json") {
        makeDirectories(current);
        makeDirectories(staged);
        writeWholeFile(current + "\\Tool.exe", "old version");
        writeWholeFile(staged + "\\Tool.exe", "new version");
    }

    std::string arguments(std::string_view pid = noSuchProcess) const {
        return std::string(" --current-process-id ") + std::string(pid) + " --current-directory " +
               inQuotes(current) + " --staged-directory " + inQuotes(staged) +
               " --backup-directory " + inQuotes(backup) + " --executable-name Tool.exe" +
               " --version 1.2.3 --status-path " + inQuotes(statusPath);
    }

    // Everything below the scratch root, to show nothing changed.
    Tree snapshot() const { return treeOf(root.path()); }

    ScratchDirectory root;
    std::string current, staged, backup, statusPath;
};

// Runs updater.exe with the arguments (each with its leading blank), in `workingDirectory` when
// given; a lone surrogate may be written in its WTF-8 form.
inline std::optional<std::uint32_t> runUpdater(std::string_view argumentsText,
                                               std::string_view workingDirectory = {}) {
    const std::string exe = updaterExecutable();
    return runProgram(exe, inQuotes(exe) + std::string(argumentsText), std::chrono::seconds(60),
                      workingDirectory);
}

} // namespace updater::testing
