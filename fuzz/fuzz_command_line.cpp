// The command line: quoting any argument list and splitting it again gives the list back, and the
// option parser accepts exactly the lists a plain reading of the documented walk accepts, with
// every path field exactly the argument value that came last for its option.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "oracle.h"
#include "plan/command_line.h"
#include "plan/options.h"

namespace {

// What the documented walk gives: nothing when it fails, else the last value of each option.
struct Walk {
    bool wellFormed = true;
    bool silent = false;
    bool recover = false;
    bool writeOutcome = false;
    bool copyBeforeSwap = false;
    bool armRepair = false;
    bool repair = false;
    bool confirmableStart = false;
    std::map<std::string, std::string> last;
};

// The options that stand alone, as the documentation lists them.
const std::map<std::string, bool Walk::*> flags = {
    {"--silent", &Walk::silent},
    {"--recover", &Walk::recover},
    {"--write-outcome", &Walk::writeOutcome},
    {"--copy-before-swap", &Walk::copyBeforeSwap},
    {"--arm-repair", &Walk::armRepair},
    {"--repair", &Walk::repair},
    {"--confirmable-start", &Walk::confirmableStart},
};

Walk walk(const std::vector<std::string>& arguments) {
    Walk w;
    for (std::size_t i = 0; i < arguments.size();) {
        if (const auto flag = flags.find(arguments[i]); flag != flags.end()) {
            w.*(flag->second) = true;
            i += 1;
        } else if (arguments[i].rfind("--", 0) == 0 && i + 1 < arguments.size()) {
            w.last[arguments[i]] = arguments[i + 1];
            i += 2;
        } else {
            w.wellFormed = false;
            break;
        }
    }
    return w;
}

// The process id of the text when it is a valid one: '+' and leading zeros allowed, 1..2^32-1.
std::int64_t processIdOf(std::string text) {
    if (!text.empty() && text[0] == '+')
        text.erase(0, 1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    text.erase(0, text.find_first_not_of('0'));
    if (text.empty() || text.size() > 10 || (text.size() == 10 && text > "4294967295"))
        return 0;
    return std::stoll(text);
}

// Each ED A0..BF 80..BF becomes EF BF BD.
std::string withSurrogatesReplaced(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        if (at(i) == 0xED && i + 2 < text.size() && at(i + 1) >= 0xA0 && at(i + 1) <= 0xBF &&
            at(i + 2) >= 0x80 && at(i + 2) <= 0xBF) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void checkQuotingRoundTrip(const std::string& program, const std::vector<std::string>& arguments) {
    std::string commandLine = updater::quoteArgument(program);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        commandLine += i % 2 == 0 ? " " : " \t ";
        commandLine += updater::quoteArgument(arguments[i]);
    }
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> split = updater::splitCommandLine(commandLine);
    CHECK(split == expected, commandLine);
}

void checkParsing(const std::vector<std::string>& arguments) {
    const updater::Result<updater::options> parsed = updater::parseOptions(arguments);
    const Walk w = walk(arguments);
    const auto valueOf = [&](const char* name) {
        const auto found = w.last.find(name);
        return found == w.last.end() ? std::string() : found->second;
    };
    if (!w.wellFormed) {
        CHECK(!parsed && parsed.error().text() == "invalid arguments");
        return;
    }
    // --recover and --repair need no process id; one given must be valid all the same.
    const bool pidGiven = w.last.contains("--current-process-id");
    const std::int64_t pid = processIdOf(valueOf("--current-process-id"));
    if (pid == 0 && ((!w.recover && !w.repair) || pidGiven)) {
        CHECK(!parsed && parsed.error().text() == "invalid process id",
              valueOf("--current-process-id"));
        return;
    }
    CHECK(parsed.has_value(), valueOf("--current-process-id"));
    CHECK(parsed->currentPID == pid, valueOf("--current-process-id"));
    // Paths and the executable name exactly as given: a replaced byte would name another place.
    CHECK(parsed->currentDirectory == valueOf("--current-directory"), parsed->currentDirectory);
    CHECK(parsed->stagedDirectory == valueOf("--staged-directory"), parsed->stagedDirectory);
    CHECK(parsed->backupDirectory == valueOf("--backup-directory"), parsed->backupDirectory);
    CHECK(parsed->statusPath == valueOf("--status-path"), parsed->statusPath);
    CHECK(parsed->executableName == valueOf("--executable-name"), parsed->executableName);
    CHECK(parsed->version == withSurrogatesReplaced(valueOf("--version")), parsed->version);
    CHECK(parsed->silent == w.silent);
    CHECK(parsed->recover == w.recover);
    CHECK(parsed->logFile == valueOf("--log-file"), parsed->logFile);
    CHECK(parsed->writeOutcome == w.writeOutcome);
    CHECK(parsed->copyBeforeSwap == w.copyBeforeSwap);
    CHECK(parsed->armRepair == w.armRepair);
    CHECK(parsed->confirmableStart == w.confirmableStart);
    CHECK(parsed->repair == w.repair);
    // The relaunch's argument is handed on exactly as given; the window's texts are only shown.
    CHECK(parsed->relaunchArgument.has_value() == w.last.contains("--relaunch-after-rollback"));
    if (parsed->relaunchArgument)
        CHECK(*parsed->relaunchArgument == valueOf("--relaunch-after-rollback"),
              *parsed->relaunchArgument);
    CHECK(parsed->window.title == withSurrogatesReplaced(valueOf("--window-title")),
          parsed->window.title);
    CHECK(parsed->window.rollback == withSurrogatesReplaced(valueOf("--window-rollback-text")),
          parsed->window.rollback);
}

} // namespace

// The input: the program's name and the arguments, separated by NUL bytes. Lone surrogates come
// as the entry's lossless conversion gives them, ED A0 80 to ED BF BF.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts = fuzz::splitAtNul(data, size, 64);
    const std::string program = texts.front();
    const std::vector<std::string> arguments(texts.begin() + 1, texts.end());
    checkParsing(arguments);
    checkQuotingRoundTrip(program, arguments);
    return 0;
}
