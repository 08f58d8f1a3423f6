#pragma once
// A complete, valid plan for the real updater.exe inside a scratch directory, and running the
// helper with an exact raw command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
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

// Ends, when the test is over, the processes it was given (the new versions and the applications
// the tests start), so none outlives its test or holds its directory. Each is opened while it is
// known to run, so a reused process id never reaches another test's process.
class ProcessReaper {
  public:
    ProcessReaper() = default;
    ProcessReaper(const ProcessReaper&) = delete;
    ProcessReaper& operator=(const ProcessReaper&) = delete;
    ~ProcessReaper() {
        for (const platform::KernelHandle& process : processes_) {
            if (process.valid()) {
                ::TerminateProcess(process.get(), 0);
                ::WaitForSingleObject(process.get(), 5000);
            }
        }
    }
    void add(std::uint32_t id) {
        processes_.emplace_back(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    }
    // The process a sample_app report names, when it names one.
    void add(const Report& report) {
        if (report.contains("pid"))
            add(static_cast<std::uint32_t>(std::stoul(report.at("pid"))));
    }

  private:
    std::vector<platform::KernelHandle> processes_;
};

// Sets an environment variable of this process (which programs it starts inherit) for a scope.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, std::string_view value) : name_(platform::widen(name)) {
        ::SetEnvironmentVariableW(name_.c_str(), platform::widen(value).c_str());
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_.c_str(), nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::wstring name_;
};

} // namespace updater::testing
