#include "plan/options.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "plan/utf.h"

namespace updater {
namespace {

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // The magnitude may reach 2^63 for a negative value.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative)
        return static_cast<std::int64_t>(magnitude);
    return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

} // namespace

Result<options> parseOptions(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string, std::less<>> values;
    options parsed;
    for (std::size_t i = 0; i < arguments.size();) {
        const std::string& name = arguments[i];
        if (name == "--silent") {
            parsed.silent = true;
            ++i;
            continue;
        }
        if (name == "--recover") {
            parsed.recover = true;
            ++i;
            continue;
        }
        if (name.size() < 2 || !name.starts_with("--") || i + 1 >= arguments.size())
            return fail("invalid arguments");
        values[name] = arguments[i + 1];
        i += 2;
    }

    const auto valueOf = [&](std::string_view name) {
        const auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    };
    // A recovery has no application to wait for: the id may be left out, but one given must be
    // valid all the same.
    if (!parsed.recover || values.contains("--current-process-id")) {
        const std::optional<std::int64_t> pid = parseInteger(valueOf("--current-process-id"));
        // Windows process ids are 32 bits wide: a larger value must not be cut to its low half,
        // which would name some other process.
        if (!pid || *pid <= 0 || *pid > std::int64_t{UINT32_MAX})
            return fail("invalid process id");
        parsed.currentPID = *pid;
    }
    parsed.currentDirectory = valueOf("--current-directory");
    parsed.stagedDirectory = valueOf("--staged-directory");
    parsed.backupDirectory = valueOf("--backup-directory");
    parsed.executableName = valueOf("--executable-name");
    // The version is only shown (in the status file), so a lone surrogate may become U+FFFD;
    // the paths and the executable name stay exactly as given, so that validation can refuse
    // them rather than act on a place they do not name.
    parsed.version = replaceLoneSurrogates(valueOf("--version"));
    parsed.statusPath = valueOf("--status-path");
    parsed.logFile = valueOf("--log-file");
    return parsed;
}

} // namespace updater
