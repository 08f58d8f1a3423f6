#include "platform/win32/update_system_win32.h"

#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/process_wait_win32.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater {

namespace {

class Win32StartedProcess final : public StartedProcess {
  public:
    explicit Win32StartedProcess(platform::KernelHandle process)
        : id_(::GetProcessId(process.get())), process_(std::move(process)) {}
    std::uint32_t id() const override { return id_; }
    platform::KernelHandle take() { return std::move(process_); }

  private:
    std::uint32_t id_;
    platform::KernelHandle process_;
};

} // namespace

MonotonicTime Win32UpdateSystem::now() {
    return std::chrono::steady_clock::now();
}

void Win32UpdateSystem::sleep(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

Status Win32UpdateSystem::waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) {
    return platform::waitForProcess(pid, timeout);
}

Result<std::unique_ptr<StartedProcess>>
Win32UpdateSystem::startProcess(std::string_view executablePath,
                                std::string_view workingDirectory) {
    Result<platform::KernelHandle> started =
        platform::startProcess(executablePath, workingDirectory);
    if (!started)
        return std::unexpected(started.error());
    return std::make_unique<Win32StartedProcess>(std::move(*started));
}

Result<bool> Win32UpdateSystem::endedWithin(std::unique_ptr<StartedProcess> process,
                                            std::chrono::nanoseconds watch) {
    // Every StartedProcess this system sees is one it made in startProcess.
    return platform::endedWithin(static_cast<Win32StartedProcess&>(*process).take(), watch);
}

Result<bool> Win32UpdateSystem::programRunsFrom(std::string_view directory) {
    return platform::programRunsFrom(directory);
}

Result<std::string> Win32UpdateSystem::systemDirectory() {
    const UINT needed = ::GetSystemDirectoryW(nullptr, 0);
    if (needed == 0)
        return failWin32(::GetLastError());
    std::vector<wchar_t> buffer(needed);
    const UINT length = ::GetSystemDirectoryW(buffer.data(), needed);
    if (length == 0)
        return failWin32(::GetLastError());
    return platform::narrow(std::wstring_view(buffer.data(), length));
}

Status Win32UpdateSystem::setWorkingDirectory(std::string_view path) {
    if (!::SetCurrentDirectoryW(platform::widen(path).c_str()))
        return failWin32(::GetLastError());
    return {};
}

} // namespace updater
