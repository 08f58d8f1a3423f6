#pragma once
// A host for the helper's entry (update/run_helper.h) over the in-memory file system and the
// operating system in virtual time: lock files are the fake's own entries, held by name until the
// host is dropped, so that a second host for the same place is held off as a second process is.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plan/run_lock.h"
#include "plan/unicode_case.h"
#include "plan/windows_path.h"
#include "support/fake_file_system.h"
#include "support/fake_update_system.h"
#include "update/run_helper.h"

namespace updater::testing {

// The lock files every host of one machine holds: a path, case-folded, and who holds it.
using HeldLocks = std::map<std::string, const void*>;

class FakeHelperHost : public HelperHost {
  public:
    FakeHelperHost(FakeFileSystem& files, FakeUpdateSystem& system, HeldLocks& locks)
        : files_(files), system_(system), locks_(locks) {}
    ~FakeHelperHost() override {
        for (auto it = locks_.begin(); it != locks_.end();)
            it = it->second == this ? locks_.erase(it) : std::next(it);
    }

    FileSystem& files() override { return files_; }
    UpdateSystem& system() override { return system_; }
    Status holdLockFile(std::string_view path) override {
        const std::string key = toCaseFolded(cleanPath(path));
        if (const auto held = locks_.find(key); held != locks_.end() && held->second != this)
            return fail(lockHeldByAnotherRunMessage);
        if (!files_.exists(parentPath(path)))
            return failWin32(errorPathNotFound);
        locks_[key] = this;
        lockFiles.emplace_back(path);
        return {};
    }
    void useLogFile(std::string_view path) override { logFile = std::string(path); }
    std::string systemMessage(std::uint32_t code) override {
        return "message " + std::to_string(code);
    }
    void keepApplicationRights(std::int64_t processId) override {
        rightsKeptFor.push_back(processId);
    }
    const guiProcedures* windowProcedures() override { return nullptr; }
    Result<std::string> repairRecord() override {
        if (!repair)
            return failWin32(errorFileNotFound);
        return *repair;
    }

    std::vector<std::string> lockFiles;
    std::string logFile;
    std::vector<std::int64_t> rightsKeptFor;
    // The repair record beside the helper's executable, for --repair.
    std::optional<std::string> repair;

  private:
    FakeFileSystem& files_;
    FakeUpdateSystem& system_;
    HeldLocks& locks_;
};

} // namespace updater::testing
