#pragma once
// The rights the new version starts with. An elevated helper reads the application's token while
// the application still runs, and when the application ran with fewer rights, keeps a duplicate
// of it and starts the new version with it (platform/start_token.h decides; this is the Win32
// half). With no difference in rights the start is startProcess, unchanged.

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/diagnostic_log.h"
#include "platform/start_token.h"
#include "platform/threads.h"
#include "platform/win32/handle.h"

namespace updater::platform {

enum class TokenOwner { helper, application };

// Whether a token is elevated (TokenElevation); the owner is only for readers in tests. Under
// Wine every token reads as elevated, so a difference in rights is shown there through a reader
// of the test's.
using ElevationReader = Result<bool> (*)(HANDLE token, TokenOwner owner);
[[nodiscard]] Result<bool> tokenElevation(HANDLE token, TokenOwner owner);

// A primary token duplicated from `token` (TOKEN_QUERY, TOKEN_DUPLICATE, TOKEN_ASSIGN_PRIMARY:
// what startProcessWithToken needs). The error is DuplicateTokenEx's.
[[nodiscard]] Result<KernelHandle> primaryTokenFrom(HANDLE token);
// A primary token made from the linked token of `token` (TokenLinkedToken). Windows gives a
// caller without SE_TCB only an identification token, which cannot be made primary (1346).
[[nodiscard]] Result<KernelHandle> primaryLinkedToken(HANDLE token);

// Passes the right to bring a window to the front to the process (AllowSetForegroundWindow,
// bound by name from user32). The error is the call's; callers ignore it. Defined apart, in
// foreground_win32.cpp, so that the client library takes it without the new version's start.
[[nodiscard]] Status passForegroundRight(std::uint32_t processId);

class StartRightsKeeper {
  public:
    explicit StartRightsKeeper(ElevationReader reader = tokenElevation) : reader_(reader) {}

    // Reads the helper's and the application's rights, once: later calls do nothing. When the
    // helper is elevated and the application is not, keeps a primary token of the application's
    // and one of the helper's linked token, each where it can be made, and logs what failed.
    // Nothing is logged and nothing kept otherwise.
    void keepApplicationRights(std::uint32_t processId, DiagnosticLog& log);

    // Starts the new version with the tokens in startTokenOrder's order (startInOrder logs).
    [[nodiscard]] Result<KernelHandle> startNewVersion(std::string_view executablePath,
                                                       std::string_view workingDirectory,
                                                       DiagnosticLog& log);

    // Starts the application again with `argument` (none when empty), with the tokens in
    // relaunchTokenOrder's order. A helper that never read the application's rights (a recovery
    // without its process id) reads its own elevation first. With no token to use, starts
    // nothing: "the helper runs elevated without the application's rights".
    [[nodiscard]] Result<KernelHandle> relaunchApplication(std::string_view executablePath,
                                                           std::string_view workingDirectory,
                                                           std::string_view argument,
                                                           DiagnosticLog& log);

    // The user the new version starts as when it gets the application's token: that token's
    // user as a string SID (S-1-5-21-...). The error is "the application's token is not kept"
    // when the start uses no token of the application's, or the platform's.
    [[nodiscard]] Result<std::string> applicationUser();

    // What was read and kept (for tests).
    StartRights rights();

  private:
    [[nodiscard]] Result<KernelHandle> startInTokenOrder(const std::vector<StartToken>& order,
                                                         std::string_view executablePath,
                                                         std::string_view workingDirectory,
                                                         std::string_view argument,
                                                         DiagnosticLog& log);

    ElevationReader reader_;
    Mutex mutex_;
    bool read_ = false;
    StartRights rights_;
    KernelHandle applicationToken_;
    KernelHandle linkedToken_;
};

} // namespace updater::platform
