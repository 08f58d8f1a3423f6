#pragma once
// Which token the new version is started with. An elevated helper waiting for an application that
// ran without elevation starts the new version as the application ran, not with its own rights;
// with no difference in rights the start is the plain one. The Win32 half that reads the tokens
// and starts the process is platform/win32/start_rights_win32.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "function_ref.h"
#include "platform/diagnostic_log.h"

namespace updater {

enum class StartToken {
    unchanged,   // the plain start: no difference in rights, nothing to choose
    application, // the duplicate of the application's primary token, taken while it ran
    linked,      // the linked (limited) token of the helper's elevated token
    helper,      // the helper's own token, once nothing else could be used
};

// What the helper knows of the two processes' rights when the new version starts.
struct StartRights {
    bool helperElevated = false;
    // The application token's elevation, when it could be read while the application ran;
    // nothing when it could not (the process was gone, or its token could not be opened).
    std::optional<bool> applicationElevated;
    // A primary token duplicated from the application's is held.
    bool applicationTokenKept = false;
    // A primary token made from the helper's linked token is held.
    bool linkedTokenKept = false;
};

// The starts to try, in order, each after the one before failed for a reason of its token.
// Only {unchanged} when the helper is not elevated, when the application's elevation is
// unknown, or when it is the helper's; otherwise the application's token, the linked token and
// the helper's own, each where held, the helper's own always last.
[[nodiscard]] std::vector<StartToken> startTokenOrder(const StartRights& rights);

// The starts to try when the application is started again after a rollback: as for the new
// version, but never the helper's own token where the helper is elevated and the application was
// not, and nothing at all when the helper is elevated and the application's rights are unknown:
// the application is never started with more rights than it ran with. Empty: start nothing.
[[nodiscard]] std::vector<StartToken> relaunchTokenOrder(const StartRights& rights);

// Whether a failed start's Win32 code concerns the program or its working directory (not found,
// not a program, a name too long) rather than the token: another token would fail alike, so no
// further start is tried.
[[nodiscard]] bool startErrorConcernsProgram(std::uint32_t win32Code);

// "the application's token", "the linked token", "the helper's own token"; empty for unchanged.
[[nodiscard]] std::string_view startTokenName(StartToken token);

// Calls `attempt` for each start of `order` until one succeeds, and returns the token it used.
// Each failure is logged ("starting EXE with TOKEN: ERROR"), and so is a start with a token
// ("started EXE with TOKEN"); the unchanged start logs nothing. A failure the next token would
// meet alike (startErrorConcernsProgram), or the last one, is returned as it came.
[[nodiscard]] Result<StartToken> startInOrder(const std::vector<StartToken>& order,
                                              FunctionRef<Status(StartToken)> attempt,
                                              std::string_view executable, DiagnosticLog& log);

} // namespace updater
