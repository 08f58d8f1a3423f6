#include "platform/start_token.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/win32_numbers.h"

namespace updater {

std::vector<StartToken> startTokenOrder(const StartRights& rights) {
    // The two processes are compared, never the helper alone: where every process reads as
    // elevated (Wine, or an application itself elevated), nothing differs and nothing changes.
    if (!rights.helperElevated || !rights.applicationElevated || *rights.applicationElevated)
        return {StartToken::unchanged};
    // With both tokens kept this gives application, linked, helper; with neither, the helper's
    // alone.
    std::vector<StartToken> order;
    if (rights.applicationTokenKept)
        order.push_back(StartToken::application);
    if (rights.linkedTokenKept)
        order.push_back(StartToken::linked);
    order.push_back(StartToken::helper);
    return order;
}

std::vector<StartToken> relaunchTokenOrder(const StartRights& rights) {
    // Must come before startTokenOrder, which answers {unchanged} for unknown rights: a plain
    // start the erase below would not remove.
    if (rights.helperElevated && !rights.applicationElevated)
        return {};
    std::vector<StartToken> order = startTokenOrder(rights);
    // {unchanged} passes through untouched, while an order of {helper} alone becomes empty.
    std::erase(order, StartToken::helper);
    return order;
}

bool startErrorConcernsProgram(std::uint32_t win32Code) {
    // ERROR_ELEVATION_REQUIRED (740) is not among them: a program that asks for elevation is
    // refused a limited token, and the helper's own may still start it.
    static constexpr std::array<std::uint32_t, 6> programErrors{
        errorFileNotFound,       errorPathNotFound,       errorBadExeFormat,
        errorFilenameExcedRange, errorExeMachineMismatch, errorDirectory,
    };
    return std::ranges::find(programErrors, win32Code) != programErrors.end();
}

std::string_view startTokenName(StartToken token) {
    switch (token) {
    case StartToken::unchanged:
        return {};
    case StartToken::application:
        return "the application's token";
    case StartToken::linked:
        return "the linked token";
    case StartToken::helper:
        return "the helper's own token";
    }
    return {};
}

Result<StartToken> startInOrder(const std::vector<StartToken>& order,
                                FunctionRef<Status(StartToken)> attempt,
                                std::string_view executable, DiagnosticLog& log) {
    std::optional<Error> last;
    for (const StartToken token : order) {
        const std::string with =
            std::string(executable) + " with " + std::string(startTokenName(token));
        const Status started = attempt(token);
        if (started) {
            if (token != StartToken::unchanged)
                log.write("started " + with);
            return token;
        }
        if (token != StartToken::unchanged)
            log.failure("starting " + with, started.error());
        if (started.error().isWin32() && startErrorConcernsProgram(started.error().win32Code()))
            return std::unexpected(started.error());
        last = started.error();
    }
    return std::unexpected(last.value_or(Error::message("nothing to start with")));
}

} // namespace updater
