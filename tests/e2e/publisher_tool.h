#pragma once
// The publisher's tool, the real updater-manifest.exe, run as a publisher runs it, and trees
// written out for it to sign.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing {

struct ToolRun {
    std::optional<std::uint32_t> exitCode;
    std::string output;
    std::string errors;
};

inline std::string toolExecutable() {
    return windowsPathOf(UPDATER_BUILD_DIR "/updater-manifest.exe");
}

// Runs the tool with `arguments` (each with its leading blank), its standard output and error
// each into a file of `scratch`, and waits at most 60 s for it.
inline ToolRun runTool(const ScratchDirectory& scratch, const std::string& arguments) {
    static int runs = 0;
    const std::string stem = scratch / ("run-" + std::to_string(++runs));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const auto create = [&](const std::string& path) {
        return platform::FileHandle(::CreateFileW(
            platform::extendedPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    ToolRun run;
    {
        const platform::FileHandle out = create(stem + ".out");
        const platform::FileHandle err = create(stem + ".err");
        EXPECT_TRUE(out.valid() && err.valid());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out.get();
        startup.hStdError = err.get();
        PROCESS_INFORMATION started{};
        const std::string exe = toolExecutable();
        std::wstring commandLine = platform::widen(inQuotes(exe) + arguments);
        if (!::CreateProcessW(platform::widen(exe).c_str(), commandLine.data(), nullptr, nullptr,
                              TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started)) {
            ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
            return run;
        }
        const platform::KernelHandle process(started.hProcess);
        const platform::KernelHandle thread(started.hThread);
        if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.get(), 99);
            ADD_FAILURE() << "the tool did not end within 60 s:" << arguments;
            return run;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        run.exitCode = code;
    }
    run.output = readWholeFile(stem + ".out").value_or("");
    run.errors = readWholeFile(stem + ".err").value_or("");
    return run;
}

// Makes `root` and the tree below it.
inline void writeTree(const std::string& root, const Tree& tree) {
    makeDirectories(root);
    for (const auto& [relative, content] : tree) {
        const std::string path = root + "\\" + relative;
        if (content == directoryInTree)
            EXPECT_TRUE(makeDirectories(path)) << path;
        else
            EXPECT_TRUE(writeWholeFile(path, content)) << path;
    }
}

} // namespace updater::testing
