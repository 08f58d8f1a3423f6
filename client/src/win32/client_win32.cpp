// The Windows half of the client: the real ClientSystem (starting the helper, waiting on it, the
// run locks, reading files shared with the helper, the system's messages) and the real file
// system, which the C API passes to the orchestration.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_system.h"
#include "orchestration.h"
#include "plan/windows_path.h"
#include "platform/relocation.h"
#include "platform/win32/crypto_win32.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/handle.h"
#include "platform/win32/procedure.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/start_rights_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "win32/start_helper.h"

#include <shellapi.h>

namespace updater::client {

using platform::KernelHandle;
using platform::widen;

namespace {

// How long the elevated helper may take to copy itself and start the copy.
constexpr DWORD relocationLimitMs = 30000;

class Win32HelperProcess final : public HelperProcess {
  public:
    std::uint32_t id() const override { return processId; }
    std::optional<std::string> relocatedImage() const override { return relocatedTo; }
    Result<std::optional<std::uint32_t>> exitCode() override {
        const DWORD waited = ::WaitForSingleObject(process.get(), 0);
        if (waited == WAIT_FAILED)
            return std::unexpected(Error::win32(::GetLastError()));
        if (waited != WAIT_OBJECT_0)
            return std::optional<std::uint32_t>();
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.get(), &code))
            return std::unexpected(Error::win32(::GetLastError()));
        return std::optional<std::uint32_t>(code);
    }
    Status pause(std::chrono::milliseconds pause) override {
        if (::WaitForSingleObject(process.get(), static_cast<DWORD>(pause.count())) == WAIT_FAILED)
            return std::unexpected(Error::win32(::GetLastError()));
        return {};
    }
    Result<std::uint32_t> waitForExit(std::chrono::milliseconds limit) override;

    KernelHandle process;
    std::uint32_t processId = 0;
    std::optional<std::string> relocatedTo;
};

Result<std::uint32_t> Win32HelperProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto milliseconds = static_cast<DWORD>(
        std::min<long long>(limit.count(), static_cast<long long>(INFINITE) - 1));
    switch (::WaitForSingleObject(process.get(), milliseconds)) {
    case WAIT_OBJECT_0: {
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.get(), &code))
            return std::unexpected(Error::win32(::GetLastError()));
        return code;
    }
    case WAIT_TIMEOUT:
        return std::unexpected(helperStillRunning);
    default:
        return std::unexpected(Error::win32(::GetLastError()));
    }
}

Result<std::string> systemDirectory() {
    const UINT needed = ::GetSystemDirectoryW(nullptr, 0);
    if (needed == 0)
        return failWin32(::GetLastError());
    std::wstring buffer(needed, L'\0');
    const UINT length = ::GetSystemDirectoryW(buffer.data(), needed);
    if (length == 0)
        return failWin32(::GetLastError());
    buffer.resize(length);
    return platform::narrow(buffer);
}

// A file's bytes, at most `limit` of them and a buffer more, read with every sharing mode: the
// helper renames its markers onto the status file and appends to its log while we read. With
// `identity`, also which file it was (from the same handle the bytes came through).
Result<std::string> readShared(std::string_view path, std::size_t limit,
                               std::optional<FileIdentity>* identity) {
    const platform::FileHandle file(
        ::CreateFileW(platform::extendedPath(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return std::unexpected(Error::win32(::GetLastError()));
    if (identity) {
        updater::Result<FileIdentity> read = platform::identityOfOpenFile(file.get());
        if (!read)
            return std::unexpected(read.error());
        *identity = *read;
    }
    std::string text;
    char buffer[16384];
    DWORD got = 0;
    while (text.size() < limit) {
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return std::unexpected(Error::win32(::GetLastError()));
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    return text;
}

// The relocated helper's process, followed from the first process of an elevated start: that one
// copies itself out of the install directory, starts the copy, duplicates the copy's handle into
// this process and ends with the handle's value as its exit code (platform/relocation.h).
Result<KernelHandle> followRelocatedHelper(KernelHandle first) {
    switch (::WaitForSingleObject(first.get(), relocationLimitMs)) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_TIMEOUT:
        return std::unexpected(relocationNotFollowed);
    default:
        return std::unexpected(Error::win32(::GetLastError()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(first.get(), &code))
        return std::unexpected(Error::win32(::GetLastError()));
    // 2: a command line the helper refused before relocating; 1: it could not relocate.
    if (code == relocationFailedExitCode || code == 2)
        return std::unexpected(relocationFailed);
    const std::optional<std::uint64_t> value = relocatedHandleOfExitCode(code);
    if (!value)
        return std::unexpected(relocationNotFollowed);
    // The helper's own codes never look like a handle; one that does came from outside (the first
    // process was ended with it). It is taken only when it names a process handle of this
    // process's that is not the first one's; a process handle held elsewhere in this process
    // with that very value is the one case this cannot tell apart.
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*value));
    const DWORD processId = ::GetProcessId(handle);
    if (processId == 0 || processId == ::GetProcessId(first.get()))
        return std::unexpected(relocationNotFollowed);
    return KernelHandle(handle);
}

// The full path of a process's image; nothing when it cannot be read.
std::optional<std::string> imagePathOf(HANDLE process) {
    std::wstring buffer(32768, L'\0');
    auto size = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size))
        return std::nullopt;
    buffer.resize(size);
    return platform::narrow(buffer);
}

Result<void*> shellExecuteRunas(std::string_view program, std::string_view parameters,
                                std::string_view directory) {
    const std::wstring programWide = widen(program);
    const std::wstring parametersWide = widen(parameters);
    const std::wstring directoryWide = widen(directory);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS: the process handle is what the start follows. NOASYNC: the call is done
    // when it returns, for callers that exit right after. FLAG_NO_UI: a failure comes back as an
    // error, never as a message box of the shell's.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = programWide.c_str();
    info.lpParameters = parametersWide.c_str();
    info.lpDirectory = directoryWide.c_str();
    info.nShow = SW_SHOWNORMAL;
    // ERROR_CANCELLED (1223) when the user declines the consent prompt.
    if (!::ShellExecuteExW(&info))
        return std::unexpected(Error::win32(::GetLastError()));
    return static_cast<void*>(info.hProcess);
}

// FROM_SYSTEM alone: no inserts, since no arguments could be given for them.
std::string systemMessage(std::uint32_t code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr)
        return std::string();
    // The buffer is the system's (LocalAlloc): freed whatever the conversion does.
    const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
        view.remove_suffix(1);
    return platform::narrow(view);
}

} // namespace

namespace detail {

ForegroundRightPasser passForegroundRight = platform::passForegroundRight;
ElevatedStarter startElevated = shellExecuteRunas;

Result<std::unique_ptr<HelperProcess>>
startProcessDetached(std::string_view program, const std::vector<std::string>& arguments,
                     bool elevated) {
    // Never a directory of the application: a working directory inside the install directory
    // would keep the helper from moving it.
    Result<std::string> directory = systemDirectory();
    if (!directory)
        return std::unexpected(directory.error());
    const std::wstring directoryWide = widen(*directory);
    const std::wstring programWide = widen(program);

    auto state = std::make_unique<Win32HelperProcess>();

    if (elevated) {
        // The shipped helper relocates itself before anything else and hands its copy's process
        // to this one.
        std::vector<std::string> relocating = arguments;
        relocating.emplace_back("--relocate-for-process-id");
        relocating.emplace_back(std::to_string(::GetCurrentProcessId()));
        // The arguments alone: the elevated start puts the program's quoted path in front.
        std::string parameters = commandLine("", relocating);
        parameters.erase(0, parameters.find(' ') + 1);
        Result<void*> first = startElevated(program, parameters, *directory);
        if (!first)
            return std::unexpected(first.error());
        if (*first == nullptr)
            return std::unexpected(startedWithoutHandle);
        Result<KernelHandle> relocated = followRelocatedHelper(KernelHandle(*first));
        if (!relocated)
            return std::unexpected(relocated.error());
        state->process = std::move(*relocated);
        state->processId = ::GetProcessId(state->process.get());
        state->relocatedTo = imagePathOf(state->process.get());
        // The application is about to exit and take its foreground right with it: the helper
        // passes it on to the new version. Ignored when refused (this process is not in front).
        (void)passForegroundRight(state->processId);
        return std::unique_ptr<HelperProcess>(std::move(state));
    }

    const std::wstring line = widen(commandLine(program, arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // bInheritHandles FALSE: no handle of the application (a log file, a socket, its own lock)
    // reaches the helper, or through it the new version, which would outlive the application.
    // The start's error, 0 once started.
    const auto create = [&](DWORD flags) -> DWORD {
        std::wstring writable = line; // CreateProcessW writes into it
        return ::CreateProcessW(programWide.c_str(), writable.data(), nullptr, nullptr, FALSE,
                                flags, nullptr, directoryWide.c_str(), &startup, &started)
                   ? 0
                   : ::GetLastError();
    };
    // The helper leaves the application's job where the job allows it: a job that ends its
    // processes when it closes (an installer's, a launcher's) would otherwise end the helper
    // together with the application, in the middle of the update. Where the job refuses that
    // (access denied), the helper starts inside it, as any program the application starts.
    DWORD error = create(CREATE_BREAKAWAY_FROM_JOB);
    if (error == ERROR_ACCESS_DENIED)
        error = create(0);
    if (error != 0)
        return std::unexpected(Error::win32(error));
    KernelHandle(started.hThread).reset();
    state->process.reset(started.hProcess);
    state->processId = started.dwProcessId;
    (void)passForegroundRight(state->processId); // as above
    return std::unique_ptr<HelperProcess>(std::move(state));
}

updater::Status probeWritable(std::string_view directory) {
    const std::string probe =
        joinPath(directory, ".updater-probe-" + std::to_string(::GetCurrentProcessId()));
    // DELETE access and FILE_FLAG_DELETE_ON_CLOSE: creating it proves the right to delete it,
    // and it is gone on close, even if this process dies in between.
    const platform::FileHandle file(::CreateFileW(
        platform::extendedPath(probe).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.valid())
        return updater::failWin32(::GetLastError());
    return {};
}

} // namespace detail

namespace {

class Win32ClientSystem final : public ClientSystem {
  public:
    Result<std::unique_ptr<HelperProcess>> startDetached(std::string_view program,
                                                         const std::vector<std::string>& arguments,
                                                         bool elevated) override {
        return detail::startProcessDetached(program, arguments, elevated);
    }
    Result<LockState> lockStateOf(std::string_view path) override {
        return platform::lockStateOf(path);
    }
    Status probeWritable(std::string_view directory) override {
        return detail::probeWritable(directory);
    }
    Result<std::string> readShared(std::string_view path, std::size_t limit,
                                   std::optional<FileIdentity>* identity) override {
        return client::readShared(path, limit, identity);
    }
    Status copyNewFile(std::string_view from, std::string_view to) override {
        if (!::CopyFileW(platform::extendedPath(from).c_str(), platform::extendedPath(to).c_str(),
                         TRUE))
            return failWin32(::GetLastError());
        return {};
    }
    Result<std::string> executablePath() override { return platform::thisExecutablePath(); }
    std::optional<std::string> temporaryDirectory() override {
        std::wstring temporary(MAX_PATH + 1, L'\0');
        const DWORD length = ::GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
        if (length == 0 || length > temporary.size())
            return std::nullopt;
        temporary.resize(length);
        return platform::narrow(temporary);
    }
    std::uint32_t currentProcessId() override { return ::GetCurrentProcessId(); }
    bool processRuns(std::uint32_t id) override {
        const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
        if (process == nullptr)
            return ::GetLastError() != ERROR_INVALID_PARAMETER; // no such process
        const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        ::CloseHandle(process);
        return running;
    }
    std::uint64_t tickCount() override { return ::GetTickCount64(); }
    MonotonicTime now() override { return std::chrono::steady_clock::now(); }
    Result<std::string> systemDirectory() override { return client::systemDirectory(); }
    void pause(std::chrono::milliseconds pause) override {
        ::Sleep(static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
            pause.count(), 0, std::numeric_limits<DWORD>::max() - 1)));
    }
    Result<std::uint64_t> freeSpace(std::string_view directory) override {
        // The function wants a directory, and with the \\?\ prefix one ending in a separator.
        std::wstring path = platform::extendedPath(directory);
        if (!path.empty() && path.back() != L'\\')
            path.push_back(L'\\');
        ULARGE_INTEGER available{};
        if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
            return failWin32(::GetLastError());
        return static_cast<std::uint64_t>(available.QuadPart);
    }
    std::string systemMessage(std::uint32_t code) override { return client::systemMessage(code); }
    std::optional<std::string> userDataDirectory() override {
        // The user's own profile folder for local data; the variable is what the shell sets for
        // every program of the user (kernel32 alone, no shell call).
        std::wstring value(32768, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0 || length >= value.size())
            return std::nullopt;
        value.resize(length);
        return platform::narrow(value);
    }
    Result<bool> setEvent(std::string_view name) override {
        // EVENT_MODIFY_STATE is all SetEvent needs, and all the helper's access list grants.
        const KernelHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, widen(name).c_str()));
        if (!event.valid()) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND)
                return false;
            return failWin32(error);
        }
        if (!::SetEvent(event.get()))
            return failWin32(::GetLastError());
        return true;
    }
    Cryptography* cryptography() override { return &systemCryptography(); }
};

} // namespace

// The library's own instance, not the helper's systemFileSystem(): that one comes wired to the
// helper's operating system (process_win32 and its threads), which the library never needs.
FileSystem& clientFileSystem() {
    static Win32FileSystem files;
    return files;
}

ClientSystem& clientSystem() {
    static Win32ClientSystem system;
    return system;
}

} // namespace updater::client
