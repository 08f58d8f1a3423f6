// The demo's sample application: one program for all its versions, which updates itself through
// the client library with the quick start's code (docs/quick-start.md), as a real application
// would. Its version is the text of version.txt beside it.
//
// It lives where an installed application does, under a root of its own (tools/demo lays it out):
//   <root>\Program Files\Sample App\     Sample.exe, version.txt, updater-trusted-keys.txt (its
//                                        publisher's key: only signed versions come in), and
//                                        updater.exe and updater_client.dll, shipped with it
//   <root>\ProgramData\Sample App\       its data: the staged update (staged-VERSION), the
//                                        helper's status file, outcome record and log
//   <root>\Program Files\sample-app.log  what each version did, one line each step
//
//   Sample.exe [--update-to VERSION [--silent]]
//       Every start: the quick start's startUp (what became of the last update, answered once;
//       the helper's watch of this version ended early), written to sample-app.log. Then, with
//       --update-to, VERSION is staged (the shell's "download"): the quick start's update (the
//       staged tree checked, the helper started with the application's own window texts, its
//       "ready" and the new version complete beside the installation waited for), and exit, which
//       lets the helper swap the installation. Without it, stay up for 15 s.
//       --silent: no progress window.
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
    case uc::Outcome::untrusted:
        return "untrusted";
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

std::string startupName(uc::StartupOutcome outcome) {
    switch (outcome) {
    case uc::StartupOutcome::nothingNew:
        return "nothing new";
    case uc::StartupOutcome::updated:
        return "updated";
    case uc::StartupOutcome::rolledBack:
        return "rolled back";
    case uc::StartupOutcome::recovered:
        return "recovered";
    case uc::StartupOutcome::needsAttention:
        return "needs attention";
    case uc::StartupOutcome::recovering:
        return "recovering";
    case uc::StartupOutcome::underWay:
        return "an update under way";
    }
    return "unknown";
}

// The application's own progress window: its name, monogram and texts instead of the built-in
// ones. Every text fits the window's fixed layout; a longer one would be cut at its box.
uc::WindowTexts windowTexts() {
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

// What the quick start's code takes from the application: where it is installed, its data folder
// and status file, its version and executable, whether nobody watches its updates.
std::string installFolder, dataFolder, statusPath, version, executableName;
bool silent = false;
std::string appLog;

void note(const std::string& line) {
    writeFile(appLog, "version " + version + " " + line + "\n", OPEN_ALWAYS);
}

// The application's "download": the shell has staged the version already; nothing to fetch.
bool download(const std::string& newVersion, const std::string& intoFolder) {
    const bool there = ::GetFileAttributesW(widen(intoFolder + "\\" + executableName).c_str()) !=
                       INVALID_FILE_ATTRIBUTES;
    note((there ? "found " : "found nothing of ") + newVersion + " staged in " + intoFolder);
    return there;
}

const auto started = std::chrono::steady_clock::now();
std::string sinceStart() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count()) +
           " ms";
}

// How the application makes way for the helper.
void exitApplication() {
    note("exits after " + sinceStart() + " to make way for the helper");
    ::ExitProcess(0);
}

// What the user is told at a start: here, lines of sample-app.log.
void tellTheUser(const uc::Startup& startup) {
    const uc::LastUpdate& last = startup.last;
    note("was told at its start: " + startupName(startup.outcome) +
         (startup.exitNow ? ", exit now" : ""));
    note("found the last update " + outcomeName(last.outcome) + ", version " + last.version +
         (last.reason.empty() ? "" : ", reason " + last.reason) +
         (last.backupPresent ? ", a backup left" : ", no backup left"));
    if (last.details)
        note("details: " + describe(*last.details));
    if (startup.outcome == uc::StartupOutcome::rolledBack && last.details &&
        last.details->relaunched)
        note("was started again by the helper after the failed update to " + last.version);
    if (!last.logPath.empty()) {
        uc::Result<std::string> text = uc::readLog(last.logPath);
        if (!text) {
            note("could not read the helper's log: " + describe(text.error()));
        } else {
            const std::vector<std::string> lines = linesOf(*text);
            note("read the helper's log: " + std::to_string(lines.size()) + " lines, first \"" +
                 (lines.empty() ? "" : lines.front()) + "\", last \"" +
                 (lines.empty() ? "" : lines.back()) + "\"");
        }
    }
}

// The quick start's code (docs/quick-start.md), as it stands there.
// At every start, before anything else.
void startUp() {
    uc::confirmStarted(statusPath); // this version runs: the helper's watch may end
    const uc::Result<uc::Startup> startup = uc::handleStartup(statusPath, version);
    if (startup && startup->outcome != uc::StartupOutcome::nothingNew)
        tellTheUser(*startup);
    if (startup && startup->exitNow)
        exitApplication();
}

// To update once a new version is out.
void update(const std::string& next) {
    const std::string stagedFolder = dataFolder + R"(\staging\staged-)" + next;
    const uc::Plan plan{installFolder, stagedFolder, next, executableName, statusPath, silent};
    const uc::Result<std::string> staged = uc::beginStaging(plan);
    if (staged && download(next, *staged) && uc::applyUpdate(plan, {.windowTexts = windowTexts()}))
        exitApplication(); // the helper has the new version complete beside the installation
}
// The end of the quick start's code.

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    const std::string executable = narrow(path);
    installFolder = parentOf(executable);
    executableName = nameOf(executable);
    const std::string programFiles = parentOf(installFolder);
    dataFolder = parentOf(programFiles) + "\\ProgramData\\" + nameOf(installFolder);
    statusPath = dataFolder + "\\update-result.json";
    appLog = programFiles + "\\sample-app.log";
    version = readSmallFile(installFolder + "\\version.txt").value_or("unknown");
    std::optional<std::string> updateTo;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view argument = argv[i];
        if (argument == L"--update-to" && i + 1 < argc)
            updateTo = narrow(argv[++i]);
        else if (argument == L"--silent")
            silent = true;
    }
    std::wstring cwd(32768, L'\0');
    cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    note("started as process " + std::to_string(::GetCurrentProcessId()) + ", working directory " +
         narrow(cwd) +
         (updateTo ? ", to update to " + *updateTo + (silent ? ", silently" : "") : ""));
    // A broken build ends here, right after noting its start.
    if (const std::optional<std::string> code =
            readSmallFile(installFolder + "\\exit-at-once.txt")) {
        note("is a broken build: exits at once with " +
             hex(static_cast<std::uint32_t>(std::stoul(*code))));
        ::ExitProcess(static_cast<UINT>(std::stoul(*code)));
    }
    startUp();
    note("handled its start in " + sinceStart());
    if (updateTo)
        update(*updateTo);
    if (updateTo) {
        note("could not update to " + *updateTo + ": " + describe(uc::Error::last()));
        return 1;
    }
    std::this_thread::sleep_for(15s);
    note("exiting");
    return 0;
}
