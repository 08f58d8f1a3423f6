// The portable half of the client: the plan's arguments, the backup path, and the decisions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decisions.h"
#include "plan/command_line.h"
#include "plan/utf.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"

namespace updater::client {

Error fromCore(const updater::Error& error) {
    // Core messages are string literals, so the text outlives any error made of it.
    return error.isWin32() ? Error::win32(error.win32Code()) : Error::message(error.text().data());
}

std::string backupDirectory(const Plan& plan) {
    return cleanPath(plan.installDirectory) + ".update-backup-" + plan.version;
}

std::string defaultLogPath(const Plan& plan) {
    return joinPath(parentPath(plan.statusPath), "update-log.txt");
}

namespace {

std::vector<std::string> planArguments(const Plan& plan, std::string_view logPath) {
    std::vector<std::string> arguments = {
        "--current-directory", plan.installDirectory, "--staged-directory", plan.stagedDirectory,
        "--backup-directory",  backupDirectory(plan), "--executable-name",  plan.executableName,
        "--version",           plan.version,          "--status-path",      plan.statusPath};
    if (plan.silent)
        arguments.emplace_back("--silent");
    if (!logPath.empty()) {
        arguments.emplace_back("--log-file");
        arguments.emplace_back(logPath);
    }
    return arguments;
}

} // namespace

std::vector<std::string> updateArguments(const Plan& plan, std::uint32_t processId,
                                         std::string_view logPath) {
    std::vector<std::string> arguments = {"--current-process-id", std::to_string(processId)};
    for (std::string& argument : planArguments(plan, logPath))
        arguments.push_back(std::move(argument));
    return arguments;
}

std::vector<std::string> recoveryArguments(const Plan& plan, std::string_view logPath) {
    std::vector<std::string> arguments = planArguments(plan, logPath);
    arguments.emplace_back("--recover");
    return arguments;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& arguments) {
    // The program's name is split by the same rules as the rest.
    std::string out = quoteArgument(program);
    for (const std::string& argument : arguments) {
        out += ' ';
        out += quoteArgument(argument);
    }
    return out;
}

namespace {

// A reader for the one shape the helper writes: an object of string members. Every escape JSON
// allows is read, so a marker written by any JSON writer reads back too.
class MarkerReader {
  public:
    explicit MarkerReader(std::string_view text) : text_(text) {}

    std::optional<StatusMarker> read() {
        StatusMarker marker;
        bool haveStatus = false, haveVersion = false;
        skipBlanks();
        if (!take('{'))
            return std::nullopt;
        skipBlanks();
        if (!take('}')) {
            do {
                skipBlanks();
                std::optional<std::string> key = string();
                skipBlanks();
                if (!key || !take(':'))
                    return std::nullopt;
                skipBlanks();
                std::optional<std::string> value = string();
                if (!value)
                    return std::nullopt;
                if (*key == "status") {
                    marker.status = std::move(*value);
                    haveStatus = true;
                } else if (*key == "version") {
                    marker.version = std::move(*value);
                    haveVersion = true;
                } else if (*key == "reason") {
                    marker.reason = std::move(*value);
                }
                skipBlanks();
            } while (take(','));
            if (!take('}'))
                return std::nullopt;
        }
        skipBlanks();
        if (position_ != text_.size() || !haveStatus || !haveVersion)
            return std::nullopt;
        return marker;
    }

  private:
    bool take(char c) {
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }
    void skipBlanks() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r'))
            ++position_;
    }
    std::optional<char32_t> hex4() {
        if (text_.size() - position_ < 4)
            return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[position_++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<char32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }
    std::optional<std::string> string() {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        while (position_ < text_.size()) {
            const char c = text_[position_++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (position_ == text_.size())
                return std::nullopt;
            switch (text_[position_++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::optional<char32_t> unit = hex4();
                if (!unit)
                    return std::nullopt;
                char32_t codePoint = *unit;
                // A surrogate pair is one character; a lone surrogate reads as U+FFFD.
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF &&
                    text_.substr(position_).starts_with("\\u")) {
                    const std::size_t before = position_;
                    position_ += 2;
                    const std::optional<char32_t> low = hex4();
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF)
                        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
                    else
                        position_ = before;
                }
                if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
                    codePoint = replacementCharacter;
                appendUtf8(out, codePoint);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace

std::optional<StatusMarker> parseStatusMarker(std::string_view text) {
    return MarkerReader(text).read();
}

std::optional<WaitResult> readinessOf(const std::optional<StatusMarker>& marker,
                                      std::string_view version,
                                      std::optional<std::uint32_t> exitCode) {
    const bool ours = marker && marker->version == version;
    if (ours && marker->status == "failed")
        return WaitResult{Readiness::failed, marker->reason, exitCode};
    if (exitCode)
        return WaitResult{Readiness::exited, "", exitCode};
    if (ours && marker->status == "ready")
        return WaitResult{Readiness::ready, "", std::nullopt};
    return std::nullopt;
}

LastUpdate decideLastUpdate(const Evidence& evidence, std::string_view planVersion,
                            std::string_view runningVersion) {
    LastUpdate last;
    last.backupPresent = evidence.backupPresent;
    last.version = std::string(evidence.marker ? evidence.marker->version : planVersion);
    const bool ready = evidence.marker && evidence.marker->status == "ready";
    const bool failed = evidence.marker && evidence.marker->status == "failed";
    if (evidence.lockHeld) {
        // A helper is at work: its marker and the backup are still changing.
        last.outcome = Outcome::underWay;
    } else if (failed) {
        last.outcome = Outcome::failed;
        last.reason = evidence.marker->reason;
    } else if (evidence.backupPresent) {
        // The old version stands at the backup path, or part of it: only --recover knows what
        // to keep.
        last.outcome = Outcome::interrupted;
    } else if (ready) {
        // The helper ends with the marker's removal; a ready marker is left when it died, or
        // when that last removal failed after the new version had started.
        last.outcome =
            runningVersion == evidence.marker->version ? Outcome::succeeded : Outcome::interrupted;
    } else {
        last.outcome = runningVersion == planVersion ? Outcome::succeeded : Outcome::none;
    }
    return last;
}

Result<bool> decideElevation(const updater::Status& installProbe,
                             const updater::Status& parentProbe) {
    bool needed = false;
    for (const updater::Status* probe : {&installProbe, &parentProbe}) {
        if (*probe)
            continue;
        // A recovery may find the install directory gone (moved aside by a helper that died):
        // then the parent alone decides.
        if (probe == &installProbe && (probe->error() == updater::Error::win32(errorFileNotFound) ||
                                       probe->error() == updater::Error::win32(errorPathNotFound)))
            continue;
        if (probe->error() != updater::Error::win32(errorAccessDenied))
            return std::unexpected(fromCore(probe->error()));
        needed = true;
    }
    return needed;
}

} // namespace updater::client
