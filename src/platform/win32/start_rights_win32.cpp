// Reading and keeping the tokens the new version may start with.

#include "platform/win32/start_rights_win32.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/win32/procedure.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/security_procedures.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

#include <sddl.h>

namespace updater::platform {

namespace {

constexpr DWORD startTokenAccess = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;

[[nodiscard]] Result<KernelHandle> ownToken() {
    HANDLE token = nullptr;
    if (!security::openProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return failWin32(::GetLastError());
    return KernelHandle(token);
}

} // namespace

Result<bool> tokenElevation(HANDLE token, TokenOwner) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!security::getTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
        return failWin32(::GetLastError());
    return elevation.TokenIsElevated != 0;
}

Result<KernelHandle> primaryTokenFrom(HANDLE token) {
    HANDLE primary = nullptr;
    if (!security::duplicateTokenEx(token, startTokenAccess, nullptr, SecurityImpersonation,
                                    TokenPrimary, &primary))
        return failWin32(::GetLastError());
    return KernelHandle(primary);
}

Result<KernelHandle> primaryLinkedToken(HANDLE token) {
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!security::getTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size))
        return failWin32(::GetLastError());
    const KernelHandle held(linked.LinkedToken);
    return primaryTokenFrom(held.get());
}

void StartRightsKeeper::keepApplicationRights(std::uint32_t processId, DiagnosticLog& log) {
    const std::lock_guard lock(mutex_);
    if (std::exchange(read_, true))
        return;
    // The helper's own elevation first: a helper that is not elevated has nothing to give up,
    // and never opens the application.
    const Result<KernelHandle> own = ownToken();
    if (!own)
        return;
    const Result<bool> helperElevated = reader_(own->get(), TokenOwner::helper);
    if (!helperElevated || !*helperElevated)
        return;
    rights_.helperElevated = true;

    // PROCESS_QUERY_LIMITED_INFORMATION is all OpenProcessToken needs, and an elevated helper
    // holds it on any process of its user. A process gone or closed to it leaves the
    // application's rights unknown, and the start unchanged: the two are never compared blind.
    const KernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process.valid())
        return;
    HANDLE opened = nullptr;
    if (!security::openProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &opened))
        return;
    const KernelHandle applicationToken(opened);
    const Result<bool> applicationElevated =
        reader_(applicationToken.get(), TokenOwner::application);
    if (!applicationElevated)
        return;
    rights_.applicationElevated = *applicationElevated;
    if (*applicationElevated)
        return;

    // The application ran with fewer rights. Its token is duplicated now, while it runs: once it
    // has ended there is nothing left to open.
    if (Result<KernelHandle> kept = primaryTokenFrom(applicationToken.get()); kept) {
        applicationToken_ = std::move(*kept);
        rights_.applicationTokenKept = true;
    } else {
        log.failure("keeping the application's token", kept.error());
    }
    if (Result<KernelHandle> linked = primaryLinkedToken(own->get()); linked) {
        linkedToken_ = std::move(*linked);
        rights_.linkedTokenKept = true;
    } else {
        log.failure("keeping the linked token", linked.error());
    }
}

Result<KernelHandle> StartRightsKeeper::startInTokenOrder(const std::vector<StartToken>& order,
                                                          std::string_view executablePath,
                                                          std::string_view workingDirectory,
                                                          std::string_view argument,
                                                          DiagnosticLog& log) {
    KernelHandle process;
    const auto attempt = [&](StartToken token) -> Status {
        Result<KernelHandle> started =
            token == StartToken::application
                ? startProcessWithToken(applicationToken_.get(), executablePath, workingDirectory,
                                        argument)
            : token == StartToken::linked
                ? startProcessWithToken(linkedToken_.get(), executablePath, workingDirectory,
                                        argument)
                : startProcess(executablePath, workingDirectory, argument);
        if (!started)
            return std::unexpected(started.error());
        process = std::move(*started);
        return {};
    };
    const Result<StartToken> used = startInOrder(order, attempt, executablePath, log);
    if (!used)
        return std::unexpected(used.error());
    return process;
}

Result<KernelHandle> StartRightsKeeper::startNewVersion(std::string_view executablePath,
                                                        std::string_view workingDirectory,
                                                        DiagnosticLog& log) {
    const std::lock_guard lock(mutex_);
    return startInTokenOrder(startTokenOrder(rights_), executablePath, workingDirectory, {}, log);
}

Result<KernelHandle> StartRightsKeeper::relaunchApplication(std::string_view executablePath,
                                                            std::string_view workingDirectory,
                                                            std::string_view argument,
                                                            DiagnosticLog& log) {
    const std::lock_guard lock(mutex_);
    // Without the application's process there is nothing to compare with: only the helper's own
    // elevation is read, and an elevated helper then starts nothing.
    if (!std::exchange(read_, true)) {
        const Result<KernelHandle> own = ownToken();
        const Result<bool> elevated =
            own ? reader_(own->get(), TokenOwner::helper) : Result<bool>(true);
        rights_.helperElevated = !elevated || *elevated;
    }
    const std::vector<StartToken> order = relaunchTokenOrder(rights_);
    if (order.empty())
        return fail("the helper runs elevated without the application's rights");
    return startInTokenOrder(order, executablePath, workingDirectory, argument, log);
}

Result<std::string> StartRightsKeeper::applicationUser() {
    const std::lock_guard lock(mutex_);
    if (!applicationToken_.valid())
        return fail("the application's token is not kept");
    DWORD size = 0;
    (void)security::getTokenInformation(applicationToken_.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (size == 0 || !security::getTokenInformation(applicationToken_.get(), TokenUser,
                                                    buffer.data(), size, &size))
        return failWin32(::GetLastError());
    wchar_t* text = nullptr;
    if (!security::convertSidToStringSidW(
            reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return failWin32(::GetLastError());
    const LocalMemory owned(text);
    return narrow(text);
}

StartRights StartRightsKeeper::rights() {
    const std::lock_guard lock(mutex_);
    return rights_;
}

} // namespace updater::platform
