// The demo's sample application: one program for all its versions, which updates itself through
// the client library as a real application would. Its version is the text of version.txt beside
// it.
//
// It lives where an installed application does, under a root of its own (tools/demo lays it out):
//   <root>\Program Files\Sample App\     Sample.exe, version.txt, and updater.exe and
//                                        updater_client.dll, shipped with it
//   <root>\ProgramData\Sample App\       its data: the staged update (staged-VERSION), the
//                                        helper's status file, outcome record and log
//   <root>\Program Files\sample-app.log  what each version did, one line each step
//
//   Sample.exe --update-to VERSION [--silent]
//       VERSION is staged: check the staged tree, start the helper (copied out of the install
//       directory by the library) with the application's own window texts and a relaunch after a
//       rollback, wait for its "ready" and exit, which lets the helper swap the installation.
//       --silent: no progress window.
//   Sample.exe [--relaunched-after-failed-update]
//       A normal start, such as the helper's start of the new version, or its start of the old
//       version again after a failed update (with the argument): find out what became of the last
//       update from the status file's path alone (while the helper still finishes it, wait for its
//       end), write that and the helper's log to sample-app.log, clean up, then stay up for 15 s.
//
// A build that is broken on purpose: with exit-at-once.txt beside it, the program exits as soon as
// it has noted its start, with the code that file holds (3221225477 = 0xC0000005, the code of an
// access violation), as a version that crashes at start would.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <updater_client/updater_client.hpp>

namespace uc = updater::client;
using namespace std::chrono_literals;

namespace {

std::string narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string parentOf(const std::string& path) {
    return path.substr(0, path.find_last_of('\\'));
}
std::string nameOf(const std::string& path) {
    return path.substr(path.find_last_of('\\') + 1);
}

// A small file's text without its line break; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
    const HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    char buffer[256];
    DWORD got = 0;
    const BOOL read = ::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    ::CloseHandle(file);
    if (!read)
        return std::nullopt;
    std::string text(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void writeFile(const std::string& path, std::string_view text, DWORD disposition) {
    const HANDLE file = ::CreateFileW(widen(path).c_str(),
                                      disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
                                      FILE_SHARE_READ, nullptr, disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

// The error as a person reads it: the system's message with its number, or the library's fixed
// message, and the step that failed on which path.
std::string describe(const uc::Error& error) {
    std::string text =
        error.code() == uc::Errc::system
            ? "win32 error " + std::to_string(error.systemCode()) + " (" + error.message() + ")"
            : error.message();
    if (!error.step().empty())
        text += ", " + error.step() + (error.path().empty() ? "" : " " + error.path());
    return text;
}

std::string outcomeName(uc::Outcome outcome) {
    switch (outcome) {
    case uc::Outcome::none:
        return "none";
    case uc::Outcome::succeeded:
        return "succeeded";
    case uc::Outcome::failed:
        return "failed";
    case uc::Outcome::underWay:
        return "under way";
    case uc::Outcome::interrupted:
        return "interrupted";
    case uc::Outcome::needsAttention:
        return "needs attention";
    }
    return "unknown";
}

// The helper's log as lines, without their CR LF.
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// The outcome record's details, as a person reads them.
std::string describe(const uc::OutcomeDetails& details) {
    std::string text = details.run + " " + details.state;
    if (details.helperExitCode)
        text += ", helper exit code " + std::to_string(*details.helperExitCode);
    if (!details.failedStep.empty())
        text += ", failed step \"" + details.failedStep + "\"";
    if (details.systemError)
        text += ", win32 error " + std::to_string(*details.systemError);
    if (!details.message.empty())
        text += ", message \"" + details.message + "\"";
    if (details.newVersionExitCode)
        text += ", the new version exited with " + hex(*details.newVersionExitCode);
    if (details.recoveryRan)
        text += ", a recovery ran";
    text += details.relaunched ? ", the old version relaunched" : ", nothing relaunched";
    return text;
}

std::string runEndName(uc::RunEnd end) {
    switch (end) {
    case uc::RunEnd::ended:
        return "ended";
    case uc::RunEnd::interrupted:
        return "was interrupted";
    case uc::RunEnd::timedOut:
        return "still runs after 30 s";
    case uc::RunEnd::cancelled:
        return "was not waited for";
    }
    return "unknown";
}

constexpr std::string_view relaunchArgument = "--relaunched-after-failed-update";

// The application's own progress window: its name, monogram and texts instead of the built-in
// ones. Every text fits the window's fixed layout; a longer one would be cut at its box.
uc::WindowTexts sampleWindowTexts() {
    return uc::WindowTexts{
        .title = "Sample App update",
        .monogram = "SA",
        .productName = "Sample", // the name's box is narrow: "Sample App" would be cut
        .subtitle = "Safe update",
        .heading = "Updating Sample App",
        .closingText = "Waiting for Sample App to close\u2026",
        .updatingText = "Replacing the files\u2026",
        .startingText = "Starting the new version\u2026",
        .rollbackText = "The update did not finish: putting the old version back\u2026",
    };
}

class SampleApp {
  public:
    SampleApp() {
        std::wstring path(32768, L'\0');
        path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
        executable_ = narrow(path);
        install_ = parentOf(executable_);
        const std::string programFiles = parentOf(install_);
        data_ = parentOf(programFiles) + "\\ProgramData\\" + nameOf(install_);
        log_ = programFiles + "\\sample-app.log";
        version_ = readSmallFile(install_ + "\\version.txt").value_or("unknown");
    }

    void note(const std::string& line) const {
        writeFile(log_, "version " + version_ + " " + line + "\n", OPEN_ALWAYS);
    }

    std::string statusPath() const { return data_ + "\\update-result.json"; }

    // The plan of the update to `version`. Only the start needs it: on the next start the
    // outcome record beside the status file holds it.
    uc::Plan planFor(const std::string& version, bool silent) const {
        return uc::Plan{
            .installDirectory = install_,
            .stagedDirectory = data_ + "\\staged-" + version,
            .version = version,
            .executableName = nameOf(executable_),
            .statusPath = statusPath(),
            .silent = silent,
        };
    }

    // A broken build ends here, right after noting its start.
    void endAtOnceIfBroken() const {
        if (const std::optional<std::string> code =
                readSmallFile(install_ + "\\exit-at-once.txt")) {
            note("is a broken build: exits at once with " +
                 hex(static_cast<std::uint32_t>(std::stoul(*code))));
            ::ExitProcess(static_cast<UINT>(std::stoul(*code)));
        }
    }

    int update(const std::string& version, bool silent) const {
        const auto started = std::chrono::steady_clock::now();
        const uc::Plan plan = planFor(version, silent);
        // What the helper's copy would refuse, found before anything is started.
        const uc::Result<std::vector<uc::StagedProblem>> problems = uc::checkStagedTree(plan);
        if (!problems) {
            note("could not check the staged tree: " + describe(problems.error()));
            return 1;
        }
        if (!problems->empty()) {
            note("the staged tree of " + version + " has " + std::to_string(problems->size()) +
                 " problems, the first " + problems->front().path + ": " +
                 problems->front().message);
            return 1;
        }
        note("checked the staged tree of " + version + ": nothing the copy would refuse");
        uc::Result<uc::Helper> helper =
            uc::startUpdate(plan, {.helperPath = install_ + "\\updater.exe",
                                   .windowTexts = sampleWindowTexts(),
                                   .relaunchArgument = std::string(relaunchArgument)});
        if (!helper) {
            note("could not start the update to " + version + ": " + describe(helper.error()));
            return 1;
        }
        note("started the helper " + helper->executablePath() +
             (helper->copied() ? " (a copy of the one in its install directory)" : "") +
             " as process " + std::to_string(helper->processId()) + ", its log " +
             helper->logPath());
        const uc::Result<uc::WaitResult> wait = helper->waitForReady(30s);
        if (!wait) {
            note("could not wait for the helper: " + describe(wait.error()));
            return 1;
        }
        if (wait->readiness != uc::Readiness::ready) {
            note("the helper is not ready: " +
                 (wait->readiness == uc::Readiness::failed ? "failed in " + wait->reason
                  : wait->exitCode ? "it exited with code " + std::to_string(*wait->exitCode)
                                   : std::string("no answer within 30 s")));
            return 1;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        note("saw the helper ready after " + std::to_string(waited.count()) + " ms; exiting");
        return 0;
    }

    // On every start: what became of the last update, from the status file's path alone.
    void checkLastUpdate(bool relaunched) const {
        const auto started = std::chrono::steady_clock::now();
        // The helper that started this version (the new one, or the old one again) is still
        // finishing its run: wait for its end. A real application does this off its UI thread.
        const uc::Result<uc::OutcomeWait> waited = uc::waitForOutcome(statusPath(), 30s);
        if (!waited) {
            note("could not wait for the helper's run: " + describe(waited.error()));
            return;
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        note("waited " + std::to_string(took.count()) + " ms: the helper's run " +
             runEndName(waited->end));
        const uc::Result<uc::LastUpdate> last = uc::inspectLastUpdate(statusPath(), version_);
        if (!last) {
            note("could not inspect the last update: " + describe(last.error()));
            return;
        }
        note("found the last update " + outcomeName(last->outcome) + ", version " + last->version +
             (last->reason.empty() ? "" : ", reason " + last->reason) +
             (last->backupPresent ? ", a backup left" : ", no backup left"));
        if (last->details)
            note("details: " + describe(*last->details));
        if (relaunched)
            note("was started again by the helper after the failed update to " + last->version);
        if (!last->logPath.empty()) {
            uc::Result<std::string> text = uc::readLog(last->logPath);
            if (!text) {
                note("could not read the helper's log: " + describe(text.error()));
            } else {
                const std::vector<std::string> lines = linesOf(*text);
                note("read the helper's log: " + std::to_string(lines.size()) + " lines, first \"" +
                     (lines.empty() ? "" : lines.front()) + "\", last \"" +
                     (lines.empty() ? "" : lines.back()) + "\"");
            }
        }
        // What the last runs left (a staged folder after a success, unused helper copies).
        if (last->details && last->outcome != uc::Outcome::underWay &&
            last->outcome != uc::Outcome::interrupted) {
            const uc::Result<std::size_t> removed = uc::cleanUp(last->details->plan);
            note(removed
                     ? "cleaned up: leftovers of earlier runs removed: " + std::to_string(*removed)
                     : "could not clean up: " + describe(removed.error()));
        }
    }

    void run(bool relaunched) const {
        std::wstring cwd(32768, L'\0');
        cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
        note("started as process " + std::to_string(::GetCurrentProcessId()) +
             ", working directory " + narrow(cwd) + (relaunched ? ", relaunched" : ""));
        endAtOnceIfBroken();
        checkLastUpdate(relaunched);
        std::this_thread::sleep_for(15s);
        note("exiting");
    }

  private:
    std::string executable_, install_, data_, log_, version_;
};

} // namespace

int wmain(int argc, wchar_t** argv) {
    const SampleApp app;
    std::optional<std::string> updateTo;
    bool silent = false;
    bool relaunched = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view argument = argv[i];
        if (argument == L"--update-to" && i + 1 < argc)
            updateTo = narrow(argv[++i]);
        else if (argument == L"--silent")
            silent = true;
        else if (narrow(argument) == relaunchArgument)
            relaunched = true;
    }
    if (!updateTo) {
        app.run(relaunched);
        return 0;
    }
    app.note("started as process " + std::to_string(::GetCurrentProcessId()) + ", to update to " +
             *updateTo + (silent ? ", silently" : ""));
    return app.update(*updateTo, silent);
}
