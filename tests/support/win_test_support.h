#pragma once
// Helpers for tests that run under Wine against the real platform: scratch directories inside the
// build tree, the paths of the built programs, and starting a program with an exact raw command
// line (so quoting is tested as a caller really passes it).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/handle.h"
#include "support/tree.h"

namespace updater::testing {

// A process id that names no process under Wine (ids start at 32 and are reused).
inline constexpr const char* noSuchProcess = "2147483632";

// The text in double quotes, as a command line carries a path with blanks.
std::string inQuotes(std::string_view text);

// A Linux path as a Windows program sees it: Wine maps the Linux root to drive Z:.
std::string windowsPathOf(std::string_view unixPath);
// The built updater.exe and fixture programs, as Windows paths.
std::string updaterExecutable();
std::string fixtureExecutable(std::string_view name);

// A fresh, empty directory under the build tree that no other test uses, created by the
// constructor and removed with everything in it on destruction. Tests never put Linux symbolic
// links into it: under Wine, removing one acts on its target.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(std::string_view label);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; } // Windows path, no trailing separator
    std::string operator/(std::string_view name) const { return path_ + "\\" + std::string(name); }

  private:
    std::string path_;
};

// The same place through the prefix's second drive letter: Y:\ is the scratch root
// (tools/wine-env.sh links it), as a subst drive would be on Windows. `path` lies below the root.
std::string onSecondDrive(std::string_view path);
// The path's 8.3 form as the system gives it (GetShortPathNameW); Wine makes such names too.
std::string shortPathOf(std::string_view path);

// Whole-file helpers on Windows paths (UTF-8), through the long-path form.
std::optional<std::string> readWholeFile(std::string_view path);
bool writeWholeFile(std::string_view path, std::string_view bytes);
bool makeDirectories(std::string_view path);
bool pathExists(std::string_view path);
std::uint32_t attributesOfPath(std::string_view path); // INVALID_FILE_ATTRIBUTES when missing
void removeEverything(std::string_view path);
// Everything below `directory`: relative path -> the file's bytes, "<dir>" for a directory.
Tree treeOf(const std::string& directory);

struct StartedProcess {
    platform::KernelHandle process;
    std::uint32_t id = 0;
};
// Starts `application` with exactly `commandLine` (nothing is quoted or added), in
// `workingDirectory` when given, with standard handles on NUL and the given CreateProcessW
// creation flags. Returns an empty handle on failure.
StartedProcess startProgram(std::string_view application, std::string_view commandLine,
                            std::string_view workingDirectory = {},
                            std::uint32_t creationFlags = 0);
// Waits for the process to end within `limit`; its exit code, or nothing when it is still running.
std::optional<std::uint32_t> waitForExit(const StartedProcess& process,
                                         std::chrono::milliseconds limit);
// Runs a program to its end (bounded by `limit`, then it is terminated and nothing is returned).
std::optional<std::uint32_t> runProgram(std::string_view application, std::string_view commandLine,
                                        std::chrono::milliseconds limit,
                                        std::string_view workingDirectory = {},
                                        std::uint32_t creationFlags = 0);
void terminate(const StartedProcess& process);
// Runs Wine's `wineboot --end-session` as a program of this session: its exit code, 1 when a
// window held the end of the session off. It ends every process whose windows all agreed, so it
// is only for tests in a Wine session of their own (tests/e2e/own_session.sh), which set
// UPDATER_OWN_WINE_SESSION.
std::optional<std::uint32_t> endTheWineSession();

// The value `name` of root's RunOnce key (HKLM's or HKCU's), as the system reads it; nothing
// when there is none.
std::optional<std::string> runOnceValue(HKEY root, std::string_view name);
// The repair folders (updater-repair-*) directly under `parent` whose repair.json names
// `installDirectory` as given.
std::vector<std::string> repairFoldersFor(std::string_view parent,
                                          std::string_view installDirectory);
bool inAWineSessionOfItsOwn();

// What the sample_app fixture reports about itself: key=value lines.
using Report = std::map<std::string, std::string>;
Report parseReport(std::string_view text);
// The report at `path` once it has appeared (the fixture renames it into place whole), waiting
// at most 10 s.
std::optional<Report> waitForReport(std::string_view path);

} // namespace updater::testing
