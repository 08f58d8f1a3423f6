// The real operating system behind the update sequence, and performUpdate over it.

#include <thread>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/wide.h"
#include "platform/win32.h"
#include "update/perform_update.h"
#include "update/update_system.h"
#include "update/wait_for_process.h"

namespace updater {

namespace {

// Carries the process handle from startProcess to endedWithin, owning it in between: if the object
// is dropped before take(), the handle goes with it.
class Win32StartedProcess final : public StartedProcess {
  public:
    explicit Win32StartedProcess(platform::KernelHandle process) : process_(std::move(process)) {}
    // Gives up ownership, so it is meant to be called once; the object has no process to offer
    // afterwards.
    platform::KernelHandle take() { return std::move(process_); }

  private:
    platform::KernelHandle process_;
};

class Win32UpdateSystem final : public UpdateSystem {
  public:
    MonotonicTime now() override { return std::chrono::steady_clock::now(); }

    void sleep(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }

    Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) override {
        // The qualifier matters: a bare waitForProcess would find this member first and call
        // itself without end.
        return updater::waitForProcess(pid, timeout);
    }

    Result<std::unique_ptr<StartedProcess>>
    startProcess(std::string_view executablePath, std::string_view workingDirectory) override {
        Result<platform::KernelHandle> started =
            platform::startProcess(executablePath, workingDirectory);
        if (!started)
            return std::unexpected(started.error());
        return std::make_unique<Win32StartedProcess>(std::move(*started));
    }

    // The wrapper dies when this returns, so the handle is moved out of it and handed on to
    // platform::endedWithin.
    bool endedWithin(std::unique_ptr<StartedProcess> process,
                     std::chrono::nanoseconds watch) override {
        // Every StartedProcess this system sees is one it made in startProcess.
        return platform::endedWithin(static_cast<Win32StartedProcess&>(*process).take(), watch);
    }

    Result<std::string> systemDirectory() override {
        // With no buffer the call returns the size needed, counting the terminating zero; on
        // success the second call returns the length without it. For C:\Windows\system32 that is
        // 20, then 19, so the view leaves the zero out.
        const UINT needed = ::GetSystemDirectoryW(nullptr, 0);
        if (needed == 0)
            return failWin32(::GetLastError());
        std::vector<wchar_t> buffer(needed);
        const UINT length = ::GetSystemDirectoryW(buffer.data(), needed);
        if (length == 0)
            return failWin32(::GetLastError());
        return platform::narrow(std::wstring_view(buffer.data(), length));
    }

    Status setWorkingDirectory(std::string_view path) override {
        // The working directory belongs to the whole process: relative paths on every thread
        // resolve against the new one from here on.
        if (!::SetCurrentDirectoryW(platform::widen(path).c_str()))
            return failWin32(::GetLastError());
        return {};
    }
};

} // namespace

UpdateSystem& systemUpdateSystem() {
    // Built on the first call, which C++ makes safe between threads, and kept until the program
    // exits, so the reference stays good throughout the run.
    static Win32UpdateSystem system;
    return system;
}

Status performUpdate(options plan, const ProgressCallback& progress) {
    // Four arguments select the other overload, which takes the file system and the update system
    // as parameters.
    return performUpdate(std::move(plan), progress, systemFileSystem(), systemUpdateSystem());
}

} // namespace updater
