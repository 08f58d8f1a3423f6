#pragma once
// A ClientSystem in virtual time over the fake file system: starts record what would have run and
// return helpers whose life the test scripts (what each pause writes, when it ends); time moves
// only when the code under test pauses. With FakeFileSystem, the library's orchestration runs
// natively under the sanitizers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_system.h"
#include "support/fake_file_system.h"

namespace updater::testing {

class FakeClientSystem : public client::ClientSystem {
  public:
    // One start: what it was asked to run.
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
        bool elevated = false;
    };

    // What a started helper does: `onPause` runs at each of its pauses, with the pause's number
    // from 1 (it writes markers through the fake file system); it ends with `exitCode` after
    // `endsAfterPauses` pauses (never when empty).
    struct Script {
        std::function<void(int pause)> onPause;
        std::optional<int> endsAfterPauses;
        std::uint32_t exitCode = 0;
        std::optional<std::string> relocatedImage; // an elevated start's relocated copy
        std::function<void()> onStart;             // runs as the start returns (what it writes)
    };

    explicit FakeClientSystem(FakeFileSystem& files) : files_(files) {}

    std::vector<Start> starts;
    Script script;
    std::optional<Error> startError;                 // the next starts fail with this error
    std::map<std::string, LockState> lockStates;     // lock paths, case-folded, and what holds them
    std::map<std::string, std::uint32_t> unwritable; // probeWritable's error per directory
    std::string executable = R"(C:\Program Files\Tool\Tool.exe)";
    std::optional<std::string> temporary = std::string(R"(C:\Users\me\AppData\Local\Temp)");
    std::chrono::nanoseconds elapsed{0};
    // The system's own pauses (waitForOutcome's poll): each moves the clock, then runs
    // `onSystemPause` with the pause's number from 1.
    std::function<void(int pause)> onSystemPause;
    int systemPauses = 0;
    // freeSpace's answer for every directory: the bytes, or the error.
    Result<std::uint64_t> freeBytes = std::uint64_t{1} << 40;
    std::vector<std::string> freeSpaceAsked;
    // The process ids processRuns says run.
    std::set<std::uint32_t> runningProcesses;

    Result<std::unique_ptr<client::HelperProcess>>
    startDetached(std::string_view program, const std::vector<std::string>& arguments,
                  bool elevated) override {
        starts.push_back(Start{std::string(program), arguments, elevated});
        if (startError)
            return std::unexpected(*startError);
        if (script.onStart)
            script.onStart();
        return std::unique_ptr<client::HelperProcess>(std::make_unique<Process>(*this, script));
    }
    // Runs at each look at a lock, before the answer: a helper that moves on meanwhile.
    std::function<void()> onLockLook;
    // A lock is what the test says of its path (held by a helper by holdLock); anything else at
    // its name nobody holds.
    Result<LockState> lockStateOf(std::string_view path) override {
        if (onLockLook)
            onLockLook();
        if (const auto said = lockStates.find(toCaseFolded(cleanPath(path)));
            said != lockStates.end())
            return said->second;
        return LockState::free;
    }
    // A helper holds the lock at `path` (its file stands on the in-memory disk), or `state` does.
    void holdLock(std::string_view path, LockState state = LockState::heldByHelper) {
        lockStates[toCaseFolded(cleanPath(path))] = state;
        if (!files_.exists(path))
            files_.addFile(path, "");
    }
    void releaseLocks() {
        for (const auto& entry : lockStates)
            (void)files_.removePath(entry.first);
        lockStates.clear();
    }
    Status probeWritable(std::string_view directory) override {
        if (const auto found = unwritable.find(std::string(directory)); found != unwritable.end())
            return failWin32(found->second);
        return {};
    }
    Result<std::string> readShared(std::string_view path, std::size_t limit,
                                   std::optional<FileIdentity>* identity) override {
        Result<std::unique_ptr<ReadableFile>> file = files_.openForReading(path);
        if (!file)
            return std::unexpected(file.error());
        if (identity) {
            Result<FileIdentity> read = files_.identityOf(path);
            if (!read)
                return std::unexpected(read.error());
            *identity = *read;
        }
        std::string text;
        std::byte buffer[4096];
        while (text.size() < limit) {
            Result<std::size_t> got = (*file)->read(buffer);
            if (!got)
                return std::unexpected(got.error());
            if (*got == 0)
                break;
            text.append(reinterpret_cast<const char*>(buffer), *got);
        }
        (void)(*file)->close();
        return text;
    }
    Status copyNewFile(std::string_view from, std::string_view to) override {
        if (!files_.exists(from))
            return failWin32(errorFileNotFound);
        if (files_.exists(to))
            return failWin32(errorFileExists);
        files_.addFile(to, files_.contentOf(from));
        return {};
    }
    Result<std::string> executablePath() override { return executable; }
    std::optional<std::string> temporaryDirectory() override { return temporary; }
    std::uint32_t currentProcessId() override { return 4242; }
    bool processRuns(std::uint32_t id) override { return runningProcesses.contains(id); }
    std::uint64_t tickCount() override { return 1000 + ++ticks_; }
    MonotonicTime now() override { return MonotonicTime() + elapsed; }
    Result<std::string> systemDirectory() override { return std::string(R"(C:\Windows\system32)"); }
    void pause(std::chrono::milliseconds pause) override {
        elapsed += pause;
        ++systemPauses;
        if (onSystemPause)
            onSystemPause(systemPauses);
    }
    Result<std::uint64_t> freeSpace(std::string_view directory) override {
        freeSpaceAsked.emplace_back(directory);
        return freeBytes;
    }
    // A text that names the code, so that a test sees which code's text was asked for.
    std::string systemMessage(std::uint32_t code) override {
        return "system message " + std::to_string(code);
    }
    Cryptography* cryptography() override { return crypto; }
    Cryptography* crypto = nullptr; // none unless a test gives one

    // The user's data folder, and the events setEvent finds (each set counted).
    std::optional<std::string> userData = std::string(R"(C:\Users\me\AppData\Local)");
    std::map<std::string, int> events;
    std::optional<std::string> userDataDirectory() override { return userData; }
    Result<bool> setEvent(std::string_view name) override {
        const auto found = events.find(std::string(name));
        if (found == events.end())
            return false;
        ++found->second;
        return true;
    }

  private:
    class Process final : public client::HelperProcess {
      public:
        Process(FakeClientSystem& system, Script script)
            : system_(system), script_(std::move(script)) {}
        std::uint32_t id() const override { return 5252; }
        std::optional<std::string> relocatedImage() const override {
            return script_.relocatedImage;
        }
        Result<std::optional<std::uint32_t>> exitCode() override {
            if (script_.endsAfterPauses && pauses_ >= *script_.endsAfterPauses)
                return std::optional<std::uint32_t>(script_.exitCode);
            return std::optional<std::uint32_t>();
        }
        Status pause(std::chrono::milliseconds pause) override {
            system_.elapsed += pause;
            ++pauses_;
            if (script_.onPause)
                script_.onPause(pauses_);
            return {};
        }
        Result<std::uint32_t> waitForExit(std::chrono::milliseconds limit) override {
            if (!script_.endsAfterPauses) {
                system_.elapsed += limit;
                return std::unexpected(client::helperStillRunning);
            }
            return script_.exitCode;
        }

      private:
        FakeClientSystem& system_;
        Script script_;
        int pauses_ = 0;
    };

    FakeFileSystem& files_;
    std::uint64_t ticks_ = 0;
};

} // namespace updater::testing
