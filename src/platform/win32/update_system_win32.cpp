#include "platform/win32/update_system_win32.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plan/windows_path.h"
#include "platform/repair.h"
#include "platform/start_confirmation.h"
#include "platform/win32/crypto_win32.h"
#include "platform/win32/process_wait_win32.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/repair_win32.h"
#include "platform/win32/restart_manager_win32.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

#include <sddl.h>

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

void Win32UpdateSystem::keepApplicationRights(std::int64_t pid) {
    rights_.keepApplicationRights(static_cast<std::uint32_t>(pid), log_);
    // The wait's procedures too: bound here, the wait on the update's thread takes no loader
    // lock while the window's thread loads user32. A failure shows again in the wait itself.
    (void)platform::bindProcessWait();
}

Status Win32UpdateSystem::waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) {
    // The application's token is read at the latest here, before it can have ended.
    keepApplicationRights(pid);
    return platform::waitForProcess(pid, timeout);
}

Result<std::unique_ptr<StartedProcess>>
Win32UpdateSystem::startProcess(std::string_view executablePath,
                                std::string_view workingDirectory) {
    Result<platform::KernelHandle> started =
        rights_.startNewVersion(executablePath, workingDirectory, log_);
    if (!started)
        return std::unexpected(started.error());
    auto process = std::make_unique<Win32StartedProcess>(std::move(*started));
    // The application gave the helper its right to bring a window to the front before it
    // exited (the client library does); passed on, the new version's window opens in front
    // rather than behind the windows the user went to meanwhile. Nothing depends on it.
    if (const Status passed = seams_.passForegroundRight(process->id()); !passed)
        log_.failure("passing the foreground right to process " + std::to_string(process->id()) +
                         " (ignored)",
                     passed.error());
    return process;
}

Result<bool> Win32UpdateSystem::endedWithin(std::unique_ptr<StartedProcess> process,
                                            std::chrono::nanoseconds watch,
                                            std::optional<std::uint32_t>* exitCode) {
    // Every StartedProcess this system sees is one it made in startProcess.
    startConfirmed_ = false;
    return platform::endedWithin(static_cast<Win32StartedProcess&>(*process).take(), watch,
                                 exitCode, startConfirmation_.get(), &startConfirmed_);
}

std::string platform::startConfirmationAccess(std::string_view user) {
    // 0x00100002: SYNCHRONIZE | EVENT_MODIFY_STATE. OW: the owner, the helper's own user.
    std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;";
    sddl += user.empty() ? std::string_view("OW") : user;
    // No write up from medium integrity: the label is the application's level at most.
    sddl += ")S:(ML;;NW;;;ME)";
    return sddl;
}

Status Win32UpdateSystem::offerStartConfirmation() {
    // The new version runs as the application's user when it starts with the application's token;
    // otherwise as the helper's.
    const Result<std::string> user = rights_.applicationUser();
    const std::wstring access =
        platform::widen(platform::startConfirmationAccess(user ? *user : ""));
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(access.c_str(), SDDL_REVISION_1,
                                                                &made, nullptr))
        return failWin32(::GetLastError());
    const platform::LocalMemory descriptor(made);
    // Not inheritable; manual reset, so that a confirmation given before the watch begins stays.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const std::wstring name = platform::widen(startConfirmationEventName(::GetCurrentProcessId()));
    platform::KernelHandle event(::CreateEventW(&attributes, TRUE, FALSE, name.c_str()));
    if (!event.valid())
        return failWin32(::GetLastError());
    // Someone made it before: its state and access list are not the helper's to trust.
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
        return fail("the start confirmation's name is taken");
    startConfirmation_ = std::move(event);
    return {};
}

Result<std::uint32_t> Win32UpdateSystem::relaunchApplication(std::string_view executablePath,
                                                             std::string_view workingDirectory,
                                                             std::string_view argument) {
    const Result<platform::KernelHandle> started =
        rights_.relaunchApplication(executablePath, workingDirectory, argument, log_);
    if (!started)
        return std::unexpected(started.error());
    // Nothing watches it: the handle is closed as it goes out of scope.
    const auto id = static_cast<std::uint32_t>(::GetProcessId(started->get()));
    if (const Status passed = seams_.passForegroundRight(id); !passed)
        log_.failure("passing the foreground right to process " + std::to_string(id) + " (ignored)",
                     passed.error());
    return id;
}

Result<bool> Win32UpdateSystem::programRunsFrom(std::string_view directory) {
    if (programs_ && programs_->directory() == directory)
        return programs_->programRuns();
    return platform::programRunsFrom(directory);
}

Result<std::vector<std::string>>
Win32UpdateSystem::programsRunningFrom(std::string_view directory) {
    if (programs_ && programs_->directory() == directory)
        return programs_->programsRunning();
    return platform::programsRunningFrom(directory);
}

void Win32UpdateSystem::learnProgramsRunningFrom(std::string_view directory) {
    programs_ = std::make_unique<platform::ProgramWatch>(std::string(directory));
    // Without a thread nothing is learned, and the questions examine every process.
    (void)programs_->learnInBackground();
}

Result<std::vector<std::string>>
Win32UpdateSystem::programsHoldingFilesUnder(std::string_view directory) {
    return platform::programsHoldingFilesUnder(directory);
}

Cryptography* Win32UpdateSystem::cryptography() {
    return &systemCryptography();
}

Status Win32UpdateSystem::holdSessionEnd(std::string_view reason) {
    return sessionHold_.hold(reason, log_);
}

void Win32UpdateSystem::releaseSessionEnd() {
    sessionHold_.release();
}

Status Win32UpdateSystem::armRepair(std::string_view planRecord) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return failWin32(::GetLastError());
    const platform::KernelHandle ownToken(token);
    const Result<bool> elevated =
        seams_.readElevation(ownToken.get(), platform::TokenOwner::helper);
    if (!elevated)
        return std::unexpected(elevated.error());
    const Result<platform::RepairParents> parents = platform::systemRepairParents();
    if (!parents)
        return std::unexpected(parents.error());
    const platform::RepairScope scope =
        *elevated ? platform::RepairScope::machine : platform::RepairScope::user;
    const Result<std::string> folder =
        platform::armRepair(planRecord, scope, *parents, systemFileSystem());
    if (!folder)
        return std::unexpected(folder.error());
    // What support needs to run the repair by hand: the value and its command.
    log_.write(std::string(scope == platform::RepairScope::machine ? "HKLM" : "HKCU") +
               " RunOnce value " + lastElement(*folder) + ": " +
               repairCommand(joinPath(*folder, repairCopyName)).value_or(""));
    return {};
}

void Win32UpdateSystem::disarmRepairs(std::string_view installDirectory) {
    const Result<platform::RepairParents> parents = platform::systemRepairParents();
    if (!parents) {
        log_.failure("taking back the repairs at the next sign-in", parents.error());
        return;
    }
    platform::disarmRepairs(installDirectory, *parents, systemFileSystem(), log_);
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
