#pragma once
// One update scene for the tests of the update sequence (tests/update/perform_update_test.cpp),
// its named steps (steps_test.cpp) and the recovery (recover_test.cpp): a plan over a small old
// and new version in the in-memory file system, the operating system in virtual time, one event
// log that both record into, and the helpers those tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/options.h"
#include "support/fake_file_system.h"
#include "support/fake_update_system.h"

namespace updater::testing {

namespace scene {
inline const std::string current = R"(C:\Apps\Tool)";
inline const std::string staged = R"(C:\Updates\Tool-2.0)";
inline const std::string backup = R"(C:\Apps\Tool.update-backup-2.0)";
inline const std::string removing = backup + ".removing";
inline const std::string setAside = R"(C:\Apps\Tool.update-restore-2.0)";
inline const std::string statusPath = R"(C:\Data\update-result.json)";
inline const std::string readyMarker = R"({"status":"ready","version":"2.0"})";
inline constexpr std::int64_t applicationPid = 4242;

inline std::string failedMarker(std::string_view reason) {
    return R"({"status":"failed","version":"2.0","reason":")" + std::string(reason) + R"("})";
}
} // namespace scene

// The old version (Tool.exe, data\settings.ini) installed unless the scene is one after the move
// aside, the new one (Tool.exe, lib\new.dll) staged, the ready marker written, and a silent plan
// for them. Every file-system call goes into
// `events` as "fs OP PATH", beside the fake system's own calls; `failWhen` may fail any of them,
// and `moveTakes` is the virtual time the move of the install directory takes.
struct UpdateScene {
    explicit UpdateScene(bool oldVersionInstalled = true) {
        if (oldVersionInstalled)
            layOldVersionAt(scene::current);
        files.addFile(scene::staged + R"(\Tool.exe)", "new exe");
        files.addFile(scene::staged + R"(\lib\new.dll)", "new dll");
        files.addFile(scene::statusPath, scene::readyMarker);
        files.hook = [this](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
            events.push_back("fs " + std::string(fsOpName(op)) + " " + std::string(path));
            if (op == FsOp::rename && path == scene::current)
                system.elapsed += moveTakes;
            return failWhen ? failWhen(op, path) : std::nullopt;
        };
        plan.currentPID = scene::applicationPid;
        plan.currentDirectory = scene::current;
        plan.stagedDirectory = scene::staged;
        plan.backupDirectory = scene::backup;
        plan.executableName = "Tool.exe";
        plan.version = "2.0";
        plan.statusPath = scene::statusPath;
        plan.silent = true;
    }
    // The hook holds `this`.
    UpdateScene(const UpdateScene&) = delete;
    UpdateScene& operator=(const UpdateScene&) = delete;

    void layOldVersionAt(const std::string& directory) {
        files.addFile(directory + R"(\Tool.exe)", "old exe");
        files.addFile(directory + R"(\data\settings.ini)", "old settings");
    }

    void expectOldVersionAt(const std::string& directory) const {
        EXPECT_EQ(files.treeBelow(directory),
                  (std::vector<std::string>{"Tool.exe", "data\\", R"(data\settings.ini)"}));
        EXPECT_EQ(files.contentOf(directory + R"(\Tool.exe)"), "old exe");
        EXPECT_EQ(files.contentOf(directory + R"(\data\settings.ini)"), "old settings");
    }
    void expectOldVersionAtCurrent() const { expectOldVersionAt(scene::current); }
    void expectNewVersionAtCurrent() const {
        EXPECT_EQ(files.treeBelow(scene::current),
                  (std::vector<std::string>{"Tool.exe", "lib\\", R"(lib\new.dll)"}));
        EXPECT_EQ(files.contentOf(scene::current + R"(\Tool.exe)"), "new exe");
        EXPECT_EQ(files.contentOf(scene::current + R"(\lib\new.dll)"), "new dll");
    }
    void expectStagedUntouched() const {
        EXPECT_EQ(files.treeBelow(scene::staged),
                  (std::vector<std::string>{"Tool.exe", "lib\\", R"(lib\new.dll)"}));
    }

    // Index of the first event equal to `event`; the log's size if none.
    std::size_t firstEvent(std::string_view event) const {
        return firstWhere([&](const std::string& e) { return e == event; });
    }
    // Index of the last event equal to `event`; the log's size if none.
    std::size_t lastEvent(std::string_view event) const {
        for (std::size_t i = events.size(); i-- > 0;)
            if (events[i] == event)
                return i;
        return events.size();
    }
    // Index of the first event starting with `prefix`; the log's size if none.
    std::size_t firstPrefixed(std::string_view prefix) const {
        return firstWhere([&](const std::string& e) { return e.starts_with(prefix); });
    }
    std::size_t countEvents(std::string_view event) const {
        return countWhere([&](const std::string& e) { return e == event; });
    }
    std::size_t countPrefixed(std::string_view prefix) const {
        return countWhere([&](const std::string& e) { return e.starts_with(prefix); });
    }
    template <typename Predicate> std::size_t firstWhere(Predicate matches) const {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (matches(events[i]))
                return i;
        return events.size();
    }
    template <typename Predicate> std::size_t countWhere(Predicate matches) const {
        std::size_t n = 0;
        for (const std::string& e : events)
            n += matches(e);
        return n;
    }
    // The pauses made, in order, as "250ms".
    std::vector<std::string> sleeps() const {
        std::vector<std::string> out;
        for (const std::string& e : events)
            if (e.starts_with("sleep "))
                out.push_back(e.substr(6));
        return out;
    }

    std::vector<std::string> events;
    FakeFileSystem files;
    FakeUpdateSystem system{events};
    options plan;
    std::function<std::optional<std::uint32_t>(FsOp, std::string_view)> failWhen;
    std::chrono::nanoseconds moveTakes{};
};

} // namespace updater::testing
