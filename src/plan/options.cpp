#include "plan/options.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// Options that stand alone, each with the field it sets; every other option takes the next
// argument as its value.
struct Flag {
    std::string_view name;
    bool options::*field;
};
constexpr Flag flags[] = {
    {"--silent", &options::silent},
    {"--recover", &options::recover},
    {"--write-outcome", &options::writeOutcome},
    {"--copy-before-swap", &options::copyBeforeSwap},
    {"--arm-repair", &options::armRepair},
    {"--confirmable-start", &options::confirmableStart},
    {"--repair", &options::repair},
};

const Flag* flagNamed(std::string_view name) {
    for (const Flag& flag : flags)
        if (flag.name == name)
            return &flag;
    return nullptr;
}

bool isFlag(std::string_view name) {
    return flagNamed(name) != nullptr;
}

constexpr std::string_view relocateOption = "--relocate-for-process-id";

// A process id: a decimal in 1..4294967295. Windows process ids are 32 bits wide: a larger value
// must not be cut to its low half, which would name some other process.
std::optional<std::int64_t> parseProcessId(std::string_view text) {
    const std::optional<std::int64_t> pid = parseInteger(text);
    if (!pid || *pid <= 0 || *pid > std::int64_t{UINT32_MAX})
        return std::nullopt;
    return pid;
}

} // namespace

Result<options> parseOptions(const std::vector<std::string>& arguments) {
    // The options with values, in order; one given twice counts as it was given last.
    std::vector<std::pair<std::string_view, std::string_view>> values;
    options parsed;
    for (std::size_t i = 0; i < arguments.size();) {
        const std::string& name = arguments[i];
        if (const Flag* flag = flagNamed(name)) {
            parsed.*(flag->field) = true;
            ++i;
            continue;
        }
        if (name.size() < 2 || !name.starts_with("--") || i + 1 >= arguments.size())
            return fail("invalid arguments");
        values.emplace_back(name, arguments[i + 1]);
        i += 2;
    }

    const auto given = [&](std::string_view name) {
        return std::find_if(values.rbegin(), values.rend(),
                            [&](const auto& value) { return value.first == name; });
    };
    const auto valueOf = [&](std::string_view name) {
        const auto found = given(name);
        return found == values.rend() ? std::string() : std::string(found->second);
    };
    // A recovery has no application to wait for: the id may be left out, but one given must be
    // valid all the same.
    if ((!parsed.recover && !parsed.repair) || given("--current-process-id") != values.rend()) {
        const std::optional<std::int64_t> pid = parseProcessId(valueOf("--current-process-id"));
        if (!pid)
            return fail("invalid process id");
        parsed.currentPID = *pid;
    }
    if (given(relocateOption) != values.rend()) {
        const std::optional<std::int64_t> caller = parseProcessId(valueOf(relocateOption));
        if (!caller)
            return fail("invalid process id");
        parsed.relocateForPID = *caller;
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
    // The window's texts are only shown, like the version.
    const auto shown = [&](std::string_view name) { return replaceLoneSurrogates(valueOf(name)); };
    parsed.window = windowTexts{
        .title = shown("--window-title"),
        .monogram = shown("--window-monogram"),
        .productName = shown("--window-product-name"),
        .subtitle = shown("--window-subtitle"),
        .heading = shown("--window-heading"),
        .closing = shown("--window-closing-text"),
        .updating = shown("--window-updating-text"),
        .starting = shown("--window-starting-text"),
        .rollback = shown("--window-rollback-text"),
        .sessionEnd = shown("--window-session-end-text"),
    };
    // The argument is handed on to the old version as it came, lone surrogates and all.
    if (const auto found = given("--relaunch-after-rollback"); found != values.rend())
        parsed.relaunchArgument = std::string(found->second);
    return parsed;
}

std::vector<std::string> argumentsWithoutRelocation(const std::vector<std::string>& arguments) {
    // The same walk as parseOptions's, so that a value that reads like the option stays.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < arguments.size();) {
        const std::size_t width = isFlag(arguments[i]) || i + 1 >= arguments.size() ? 1 : 2;
        if (arguments[i] != relocateOption || width == 1)
            kept.insert(kept.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i),
                        arguments.begin() + static_cast<std::ptrdiff_t>(i + width));
        i += width;
    }
    return kept;
}

} // namespace updater
