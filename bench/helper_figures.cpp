// Measures what users of updater.exe wait for, in one run, and prints each figure with its goal
// and the reference measured beside it (bench/helper-figures builds and starts it; see
// docs/benchmarks.md, "The helper's figures"):
//
//   1. the executable's size (and the client library's);
//   2. the time from CreateProcessW to the ready marker standing at the status path, with the
//      client library's arguments and with the plan alone, against the time from CreateProcessW
//      to a small file standing for the reference (figures_probe.exe, a GUI program built the
//      same way that writes the file and exits);
//   3. the peak working set of a whole silent update, against the reference's, and the libraries
//      the helper has loaded at its peak;
//   4. the helper's overhead from the main application's end to the new version's first code,
//      less the copy, the pauses it makes on purpose and the new version's own process start
//      (the same executable started by this launcher);
//   5. the application's downtime, its end to the new version's first code, for the application
//      tree and a tree of more than 1 GiB, in the in-place order (the application ends at the
//      ready marker, the copy follows the move aside) and in the library's (--copy-before-swap:
//      the application ends once the outcome record says the new version is prepared).
//
//   helper_figures.exe WORK-DIRECTORY UPDATER-EXE PROBE-EXE [--client-library DLL] [--rounds N]
//                      [--updates M] [--windowed W] [--large L]
//
// WORK-DIRECTORY must not exist; it is made, used and removed. N alternating start-up rounds
// (default 20); in each order, M silent updates of the copy benchmark's application tree (default
// 5), W with the progress window (default 2; they need a display) and L silent ones of the large
// tree (default 2). Every wait is bounded. Exit code 0 when every run went as planned (whether or
// not a goal is met), 1 when a run failed, 2 on bad arguments.
//
// Times come from QueryPerformanceCounter, one clock for every process of the machine (under
// Wine too), so a time read in one process can be compared with a time read in another.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "bench_trees.h"
#include "marker/outcome.h"
#include "platform/start_confirmation.h"
#include "platform/win32/handle.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "unflushed_file_system.h"
#include "update/backup.h"
#include "update/copy_tree.h"
#include "update/perform_update.h"

#include <psapi.h>
#include <tlhelp32.h>

namespace {

using updater::bench::census;
using updater::bench::counterNow;
using updater::bench::median;
using updater::bench::milliseconds;
using updater::platform::extendedPath;
using updater::platform::KernelHandle;
using updater::platform::narrow;
using updater::platform::widen;

// What the client library passes to every helper it starts besides the plan and `--log-file`
// with the log beside the status file (client/src/client.cpp: updateArguments, startArguments;
// client/src/orchestration.cpp): kept here as the library has it. The in-place order is the same
// start without --copy-before-swap.
constexpr std::string_view libraryOptions[] = {"--write-outcome", "--copy-before-swap",
                                               "--arm-repair", "--confirmable-start"};
constexpr std::string_view copyBeforeSwapOption = "--copy-before-swap";
// The log's name beside the status file, as the library's defaultLogPath gives it.
constexpr std::string_view libraryLogName = "update-log.txt";

// --- time ----------------------------------------------------------------------------------

double lowest(const std::vector<double>& values) {
    return values.empty() ? 0 : std::ranges::min(values);
}

double highest(const std::vector<double>& values) {
    return values.empty() ? 0 : std::ranges::max(values);
}

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

// --- files ---------------------------------------------------------------------------------

bool exists(const std::string& path) {
    return ::GetFileAttributesW(extendedPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Opened with full sharing, as the client library reads the status file: for a moment after a
// file has been renamed into place, MoveFileExW still holds it open with DELETE access, and an
// open without FILE_SHARE_DELETE then fails with a sharing violation.
std::optional<std::string> readWholeFile(const std::string& path) {
    updater::platform::FileHandle file(
        ::CreateFileW(extendedPath(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return std::nullopt;
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    return text;
}

bool writeWholeFile(const std::string& path, std::string_view text) {
    updater::platform::FileHandle file(::CreateFileW(extendedPath(path).c_str(), GENERIC_WRITE, 0,
                                                     nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                     nullptr));
    DWORD written = 0;
    return file.valid() &&
           ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) &&
           written == text.size();
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(extendedPath(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

bool makeDirectory(const std::string& path) {
    return ::CreateDirectoryW(extendedPath(path).c_str(), nullptr) != 0;
}

bool copyFile(const std::string& from, const std::string& to) {
    return ::CopyFileW(extendedPath(from).c_str(), extendedPath(to).c_str(), TRUE) != 0;
}

void removeTree(const std::string& path) {
    static_cast<void>(updater::systemFileSystem().removeTree(path));
}

// --- processes -----------------------------------------------------------------------------

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Every program is started the same way: no inherited handle, the launcher's environment and
// working directory, no flags. The counter is read just before the call.
struct Started {
    KernelHandle process;
    DWORD id = 0;
    LONGLONG launched = 0;
    LONGLONG returned = 0; // CreateProcessW returned
};

std::optional<Started> start(const std::string& executable, const std::string& arguments) {
    std::wstring commandLine = widen(quoted(executable) + " " + arguments);
    const std::wstring application = widen(executable);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const LONGLONG launched = counterNow();
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &info)) {
        std::fprintf(stderr, "cannot start %s: error %lu\n", executable.c_str(), ::GetLastError());
        return std::nullopt;
    }
    const LONGLONG returned = counterNow();
    KernelHandle(info.hThread).reset();
    return Started{KernelHandle(info.hProcess), info.dwProcessId, launched, returned};
}

bool ended(const KernelHandle& process, DWORD limit) {
    return ::WaitForSingleObject(process.get(), limit) == WAIT_OBJECT_0;
}

// What GetProcessMemoryInfo says of a process. Under Wine the peak working set is the process's
// high-water mark of resident memory (VmHWM); private bytes are the resident anonymous memory
// now (RssAnon plus swap), which Wine returns as the pagefile usage and as its "peak" (PrivateUsage
// stays 0): it is no peak, so the largest value seen stands for it here. Each time the peak rises,
// the process's modules are read (the toolhelp module snapshot): the libraries loaded at the peak.
struct Memory {
    double peakWorkingSet = 0;
    double privateBytes = 0;
    bool read = false;
    std::vector<std::string> modulesAtPeak;
    std::set<std::string> modulesSeen;

    void sample(const Started& process) {
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        if (!::GetProcessMemoryInfo(process.process.get(),
                                    reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                    sizeof counters) ||
            counters.PeakWorkingSetSize == 0)
            return;
        read = true;
        const auto peak = static_cast<double>(counters.PeakWorkingSetSize);
        privateBytes = std::max(
            privateBytes,
            static_cast<double>(std::max(counters.PrivateUsage, counters.PeakPagefileUsage)));
        if (peak <= peakWorkingSet)
            return;
        peakWorkingSet = peak;
        if (std::vector<std::string> modules = modulesOf(process.id); !modules.empty()) {
            modulesSeen.insert(modules.begin(), modules.end());
            modulesAtPeak = std::move(modules);
        }
    }
    void add(const Memory& other) {
        if (!other.read)
            return;
        read = true;
        privateBytes = std::max(privateBytes, other.privateBytes);
        modulesSeen.insert(other.modulesSeen.begin(), other.modulesSeen.end());
        if (other.peakWorkingSet > peakWorkingSet) {
            peakWorkingSet = other.peakWorkingSet;
            modulesAtPeak = other.modulesAtPeak;
        }
    }

  private:
    static std::vector<std::string> modulesOf(DWORD id) {
        std::vector<std::string> names;
        const updater::platform::FileHandle snapshot(
            ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id));
        if (!snapshot.valid())
            return names;
        MODULEENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more;
             more = ::Module32NextW(snapshot.get(), &entry)) {
            std::string name = narrow(entry.szModule);
            std::ranges::transform(name, name.begin(), [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            });
            names.push_back(std::move(name));
        }
        return names;
    }
};

class Event {
  public:
    explicit Event(std::string name)
        : name_(std::move(name)),
          handle_(::CreateEventW(nullptr, TRUE, FALSE, widen(name_).c_str())) {}
    bool valid() const { return handle_.valid(); }
    const std::string& name() const { return name_; }
    void set() { ::SetEvent(handle_.get()); }
    void reset() { ::ResetEvent(handle_.get()); }

  private:
    std::string name_;
    KernelHandle handle_;
};

// The counter when `done` first held, polled every millisecond while `process` runs (its memory
// sampled every 50 ms when given), or nothing when the process ended first or the limit passed.
template <typename Done>
std::optional<LONGLONG> waitFor(Done done, const Started& process, DWORD limitMs,
                                Memory* memory = nullptr) {
    const LONGLONG started = counterNow();
    LONGLONG sampled = started;
    for (;;) {
        if (done())
            return counterNow();
        if (ended(process.process, 0))
            return done() ? std::optional(counterNow()) : std::nullopt;
        if (milliseconds(started, counterNow()) > limitMs)
            return std::nullopt;
        if (memory && milliseconds(sampled, counterNow()) >= 50) {
            memory->sample(process);
            sampled = counterNow();
        }
        ::Sleep(1);
    }
}

std::optional<LONGLONG> waitForFile(const std::string& path, const Started& process, DWORD limitMs,
                                    Memory* memory = nullptr) {
    return waitFor([&] { return exists(path); }, process, limitMs, memory);
}

// --- the plan and how the helper is started ----------------------------------------------------

constexpr std::string_view newVersionName = "NewVersion.exe";
constexpr std::string_view version = "1.0.1";

enum class Order { inPlace, library };

// How one helper is started: the plan alone, or as the library starts it, in either order.
struct Start {
    bool library = false;
    Order order = Order::library;
    bool silent = true;
};

struct Plan {
    explicit Plan(const std::string& directory)
        : root(directory), current(root + "\\App"), staged(root + "\\Staged"),
          backup(current + ".update-backup-" + std::string(version)), data(root + "\\Data"),
          status(data + "\\update-result.json"), log(data + "\\" + std::string(libraryLogName)),
          outcome(updater::outcomePathOf(status)) {}

    // An install directory with one file, and a staged directory with the new version and, when
    // given, a tree beside it.
    bool make(const std::string& probe, const updater::bench::TreeShape* tree = nullptr,
              std::uint64_t seed = updater::bench::applicationTreeSeed) const {
        return makeDirectory(root) && makeDirectory(current) && makeDirectory(data) &&
               writeWholeFile(current + "\\old.txt", "the old version") &&
               (tree ? updater::bench::writeTree(staged, *tree, seed) : makeDirectory(staged)) &&
               copyFile(probe, staged + "\\" + std::string(newVersionName));
    }

    std::string arguments(DWORD applicationId, const Start& how) const {
        std::string text = "--current-process-id " + std::to_string(applicationId) +
                           " --current-directory " + quoted(current) + " --staged-directory " +
                           quoted(staged) + " --backup-directory " + quoted(backup) +
                           " --executable-name " + std::string(newVersionName) + " --version " +
                           std::string(version) + " --status-path " + quoted(status) +
                           (how.silent ? " --silent" : "");
        if (!how.library)
            return text;
        text += " --log-file " + quoted(log);
        for (const std::string_view option : libraryOptions)
            if (how.order == Order::library || option != copyBeforeSwapOption)
                text += " " + std::string(option);
        return text;
    }

    std::string root, current, staged, backup, data, status, log, outcome;
};

std::string libraryArgumentsText() {
    std::string text = "--log-file <status folder>\\" + std::string(libraryLogName);
    for (const std::string_view option : libraryOptions)
        text += " " + std::string(option);
    return text;
}

// --- whole updates ---------------------------------------------------------------------------

struct LogTimes {
    std::optional<double> ready, waited, moved, copied, prepared, started;
    int moveRetries = 0;
    std::string flushMethod; // the log's words for it
};

// The helper's log: "<ms> ms  <line>" per line (CR LF), the milliseconds since its start.
LogTimes readLog(const std::string& text) {
    LogTimes times;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r'))
            line.pop_back();
        const std::size_t unit = line.find(" ms  ");
        if (unit == std::string::npos)
            continue;
        const double ms = std::strtod(line.c_str(), nullptr);
        const std::string_view what = std::string_view(line).substr(unit + 5);
        if (what == "ready marker written")
            times.ready = ms;
        else if (what.starts_with("process ") && what.find(" has ended") != std::string_view::npos)
            times.waited = ms;
        else if (what.starts_with("moved the install directory to "))
            times.moved = ms;
        else if (what.starts_with("the staged tree stands in the install directory") ||
                 what.starts_with("moved the new version into the install directory"))
            times.copied = ms;
        else if (what.starts_with("the new version stands complete beside"))
            times.prepared = ms;
        else if (what.starts_with("started ") && what.find(" as process ") != std::string::npos)
            times.started = ms;
        else if (what.starts_with("move aside, attempt ") || what.starts_with("move in, attempt "))
            ++times.moveRetries;
        else if (what.starts_with("copying the staged tree: "))
            times.flushMethod = what.substr(std::string_view("copying the staged tree: ").size());
    }
    return times;
}

struct UpdateRun {
    double startToReady = 0;       // CreateProcessW of the helper -> the ready marker stands
    double appEndToNewVersion = 0; // T1 - T0: the downtime
    double copy = 0;               // the copy inside the downtime, from the log
    double pauses = 0;             // the pauses the helper made on purpose inside it
    double endSeen = 0;     // T0 -> the helper has seen the end (its clock lined up at the marker)
    double rename = 0;      // the log: the end seen -> moved aside, less the window's pause
    double toFirstCode = 0; // the log: the new tree stands -> T1
    double newStart = 0;    // the same executable started by the launcher, until its first code
    double unflushedCopy = 0; // the same staged tree copied without any flush, just before
    Memory atReady;           // the helper's, when its ready marker stood
    double overhead() const { return appEndToNewVersion - copy - pauses; }
};

struct UpdateFigures {
    std::vector<UpdateRun> runs;
    Memory memory;           // of the helper, over all the runs
    std::string flushMethod; // as the helper's log names it
};

// copyTree of the staged tree with every flush left out, timed, into a folder that is then
// removed: the same copy the update makes, in the same run, without getting anything onto
// stable storage. Nothing when it failed.
std::optional<double> unflushedCopyOf(const std::string& staged, const std::string& target) {
    updater::bench::UnflushedFileSystem files;
    const LONGLONG started = counterNow();
    const bool copied = updater::copyTree(files, staged, target).has_value();
    const double taken = milliseconds(started, counterNow());
    removeTree(target);
    if (!copied)
        return std::nullopt;
    return taken;
}

bool preparedIn(const std::string& outcomePath) {
    const std::optional<std::string> text = readWholeFile(outcomePath);
    const std::optional<updater::outcomeRecord> record =
        text ? updater::parseOutcome(*text) : std::nullopt;
    return record && record->prepared;
}

// The new version's report: "COUNTER PID".
std::optional<std::pair<LONGLONG, DWORD>> readReport(const std::string& path) {
    const std::optional<std::string> text = readWholeFile(path);
    unsigned long long counter = 0, id = 0;
    if (!text || std::sscanf(text->c_str(), "%llu %llu", &counter, &id) != 2)
        return std::nullopt;
    return std::pair{static_cast<LONGLONG>(counter), static_cast<DWORD>(id)};
}

// The installed new version started once more by the launcher itself, as any program is: the
// time from CreateProcessW to its first code, its own start without the helper.
std::optional<double> newVersionStart(const Plan& plan) {
    const std::string report = plan.data + "\\new-version-apart.txt";
    ::DeleteFileW(extendedPath(report).c_str());
    ::SetEnvironmentVariableW(L"HELPER_FIGURES_REPORT", widen(report).c_str());
    std::optional<Started> started =
        start(plan.current + "\\" + std::string(newVersionName), std::string());
    if (!started)
        return std::nullopt;
    const std::optional<LONGLONG> seen = waitForFile(report, *started, 30'000);
    const std::optional<std::pair<LONGLONG, DWORD>> first =
        seen ? readReport(report) : std::nullopt;
    // Its stop event is already set: it ends at once.
    if (!ended(started->process, 30'000))
        ::TerminateProcess(started->process.get(), 1);
    if (!first)
        return std::nullopt;
    return milliseconds(started->launched, first->first);
}

struct UpdateCase {
    Start how;
    const updater::bench::TreeShape* tree = nullptr; // nothing: the new version alone
    std::uint64_t seed = updater::bench::applicationTreeSeed;
    bool measureCopies = true; // the unflushed copy and the new version's start apart
};

// One update with a diagnostic log, played as an application plays it: the application waits
// while the helper gets ready (and, in the library's order, prepared) and then ends; the new
// version reports its first code, and where the helper offers it, its start is confirmed at once,
// as the client library's confirmStarted does.
bool updateOnce(const std::string& work, const std::string& updater, const std::string& probe,
                const std::string& name, const UpdateCase& updateCase, UpdateRun& run,
                Memory& memory, std::string* flushMethod) {
    const Plan plan(work + "\\" + name);
    if (!plan.make(probe, updateCase.tree, updateCase.seed)) {
        std::fprintf(stderr, "cannot make the update plan under %s\n", plan.root.c_str());
        return false;
    }
    const auto stagedCensus = census(plan.staged);
    std::optional<double> unflushedCopy = 0.0;
    if (updateCase.measureCopies)
        unflushedCopy = unflushedCopyOf(plan.staged, plan.root + "\\unflushed-copy");
    if (!unflushedCopy) {
        std::fprintf(stderr, "%s: the copy without flush failed\n", name.c_str());
        removeTree(plan.root);
        return false;
    }

    const std::string tag = std::to_string(::GetCurrentProcessId()) + "-" + name;
    Event applicationEnd("helper-figures-application-" + tag);
    Event stop("helper-figures-stop-" + tag);
    const std::string report = plan.data + "\\new-version.txt";
    ::SetEnvironmentVariableW(L"HELPER_FIGURES_REPORT", widen(report).c_str());
    ::SetEnvironmentVariableW(L"HELPER_FIGURES_STOP", widen(stop.name()).c_str());

    bool ok = applicationEnd.valid() && stop.valid();
    std::optional<Started> application =
        ok ? start(probe, "application " + applicationEnd.name()) : std::nullopt;
    std::optional<Started> helper =
        application ? start(updater, plan.arguments(application->id, updateCase.how))
                    : std::nullopt;
    if (!helper) {
        applicationEnd.set();
        removeTree(plan.root);
        return false;
    }

    LONGLONG t0 = 0, t1 = 0;
    KernelHandle newVersion;
    const std::optional<LONGLONG> readySeen = waitForFile(plan.status, *helper, 30'000);
    if (readySeen) {
        run.startToReady = milliseconds(helper->launched, *readySeen);
        run.atReady.sample(*helper);
        memory.add(run.atReady);
    }
    if (!readySeen) {
        std::fprintf(stderr, "%s: no ready marker within 30 s\n", name.c_str());
        ok = false;
    } else if (updateCase.how.library && updateCase.how.order == Order::library &&
               !waitFor([&] { return preparedIn(plan.outcome); }, *helper, 120'000, &memory)) {
        std::fprintf(stderr, "%s: the outcome record never said \"prepared\"\n", name.c_str());
        ok = false;
    } else {
        applicationEnd.set();
        if (!ended(application->process, 30'000)) {
            std::fprintf(stderr, "%s: the application did not end\n", name.c_str());
            ok = false;
        }
        const LONGLONG appEndSeen = counterNow();
        // The application's exit code is the low half of the counter it read just before it
        // ended; the high half is the one of now, or one less if the low half wrapped since.
        DWORD low = 0;
        ::GetExitCodeProcess(application->process.get(), &low);
        t0 = (appEndSeen & ~LONGLONG{0xFFFFFFFF}) | low;
        if (t0 > appEndSeen)
            t0 -= LONGLONG{1} << 32;

        const std::optional<LONGLONG> reported = waitForFile(report, *helper, 120'000, &memory);
        const std::optional<std::pair<LONGLONG, DWORD>> first =
            reported ? readReport(report) : std::nullopt;
        if (!first) {
            std::fprintf(stderr, "%s: the new version did not report its start\n", name.c_str());
            ok = false;
        } else {
            t1 = first->first;
            newVersion.reset(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, first->second));
            // Where the helper offered a confirmation (--confirmable-start), the new version
            // confirms at once.
            const KernelHandle confirmation(
                ::OpenEventW(EVENT_MODIFY_STATE, FALSE,
                             widen(updater::startConfirmationEventName(helper->id)).c_str()));
            if (confirmation.valid())
                ::SetEvent(confirmation.get());
        }
    }

    // The helper watches the new version (until it confirms, or for 5 s), then removes the backup
    // and ends. Its memory is read every 50 ms while it runs, and once more right after its end
    // (Wine still answers for a moment after a process has ended; later it gives zeros, then
    // error 5).
    if (!waitFor([] { return false; }, *helper, 120'000, &memory) && !ended(helper->process, 0)) {
        std::fprintf(stderr, "%s: the helper did not end within 120 s\n", name.c_str());
        ::TerminateProcess(helper->process.get(), 1);
        ok = false;
    }
    memory.sample(*helper);
    DWORD exitCode = 1;
    ::GetExitCodeProcess(helper->process.get(), &exitCode);
    if (ok && exitCode != 0) {
        std::fprintf(stderr, "%s: the helper ended with code %lu\n", name.c_str(), exitCode);
        ok = false;
    }
    stop.set();
    if (newVersion.valid() && !ended(newVersion, 30'000))
        ::TerminateProcess(newVersion.get(), 1);
    applicationEnd.set();

    if (ok && census(plan.current) != stagedCensus) {
        std::fprintf(stderr, "%s: the install directory is not the staged tree\n", name.c_str());
        ok = false;
    }
    const std::optional<std::string> logText =
        updateCase.how.library ? readWholeFile(plan.log) : "";
    const LogTimes times = readLog(logText ? *logText : "");
    if (ok && updateCase.how.library &&
        (!times.ready || !times.waited || !times.moved || !times.copied || !times.started)) {
        std::fprintf(stderr, "%s: the log lacks a stage's line\n", name.c_str());
        ok = false;
    }
    if (ok && updateCase.how.library) {
        run.appEndToNewVersion = milliseconds(t0, t1);
        const bool copyInside = updateCase.how.order == Order::inPlace;
        run.copy = copyInside ? *times.copied - *times.moved : 0;
        const double windowPause =
            updateCase.how.silent ? 0 : static_cast<double>(updater::windowedPause.count());
        run.pauses =
            windowPause + times.moveRetries * static_cast<double>(updater::moveRetryPause.count());
        // The helper's log counts from its own start: its clock is lined up with the counter where
        // the launcher saw the ready marker (at most a poll and a truncated millisecond late).
        const double logAtT0 = *times.ready + milliseconds(*readySeen, t0);
        run.endSeen = *times.waited - logAtT0;
        run.rename = *times.moved - *times.waited - windowPause;
        run.toFirstCode = milliseconds(t0, t1) - (*times.copied - logAtT0);
        run.unflushedCopy = *unflushedCopy;
        if (flushMethod && !times.flushMethod.empty())
            *flushMethod = times.flushMethod;
        if (updateCase.measureCopies) {
            // A process start under Wine varies by some 10 ms from one to the next: the median
            // of a few.
            std::vector<double> starts;
            for (int i = 0; i < 3 && ok; ++i) {
                const std::optional<double> apart = newVersionStart(plan);
                if (!apart) {
                    std::fprintf(stderr, "%s: the new version's start apart failed\n",
                                 name.c_str());
                    ok = false;
                } else {
                    starts.push_back(*apart);
                }
            }
            run.newStart = median(starts);
        }
    }
    removeTree(plan.root);
    return ok;
}

// --- 2: start-up -------------------------------------------------------------------------------

struct StartFigures {
    std::vector<double> times;    // ms from CreateProcessW to the file
    std::vector<double> creation; // ms in CreateProcessW itself
    Memory memory;                // when the file stood
};

struct Startup {
    StartFigures library, plain, reference, durable;
};

// The rounds: the reference, the reference writing as the marker is written, the helper with the
// plan alone (told to wait for an application that stays up; ended at its marker, having touched
// nothing but the status file) and the helper as the library starts it (a whole update of the new
// version alone, so that nothing it arms or holds is left behind), taking turns.
bool startupRounds(const std::string& work, const std::string& updater, const std::string& probe,
                   int rounds, Startup& out) {
    const Plan plan(work + "\\start");
    if (!plan.make(probe)) {
        std::fprintf(stderr, "cannot make the start-up plan under %s\n", plan.root.c_str());
        return false;
    }
    const std::string tag = std::to_string(::GetCurrentProcessId());
    Event hold("helper-figures-hold-" + tag);
    Event applicationEnd("helper-figures-application-" + tag);
    if (!hold.valid() || !applicationEnd.valid())
        return false;
    std::optional<Started> application = start(probe, "application " + applicationEnd.name());
    if (!application)
        return false;

    const std::string referenceFile = plan.data + "\\reference.txt";
    enum class Who { reference, durable, plain, library };
    const Who order[4][4] = {{Who::reference, Who::plain, Who::durable, Who::library},
                             {Who::plain, Who::library, Who::reference, Who::durable},
                             {Who::durable, Who::reference, Who::library, Who::plain},
                             {Who::library, Who::durable, Who::plain, Who::reference}};
    bool ok = true;
    // Round -1 warms the caches up and is not counted.
    for (int round = -1; round < rounds && ok; ++round) {
        for (const Who who : order[(round + 4) % 4]) {
            StartFigures warmUp;
            StartFigures& figures = round < 0               ? warmUp
                                    : who == Who::library   ? out.library
                                    : who == Who::plain     ? out.plain
                                    : who == Who::reference ? out.reference
                                                            : out.durable;
            if (who == Who::library) {
                UpdateRun run;
                UpdateCase updateCase;
                updateCase.how.library = true;
                updateCase.measureCopies = false;
                Memory whole;
                if (!updateOnce(work, updater, probe, "start-" + std::to_string(round + 1),
                                updateCase, run, whole, nullptr)) {
                    ok = false;
                    break;
                }
                figures.times.push_back(run.startToReady);
                figures.memory.add(run.atReady);
                continue;
            }
            const bool isHelper = who == Who::plain;
            const std::string& file = isHelper ? plan.status : referenceFile;
            ::DeleteFileW(extendedPath(file).c_str());
            std::optional<Started> started =
                isHelper ? start(updater, plan.arguments(application->id, Start{}))
                         : start(probe, std::string(who == Who::reference ? "touch " : "durable ") +
                                            quoted(file) + " " + hold.name());
            if (!started) {
                ok = false;
                break;
            }
            const std::optional<LONGLONG> seen = waitForFile(file, *started, 30'000);
            if (seen && isHelper) {
                const std::optional<std::string> marker = readWholeFile(file);
                if (!marker || marker->find("\"status\":\"ready\"") == std::string::npos) {
                    std::fprintf(stderr, "the status file holds no ready marker: %s\n",
                                 marker ? marker->c_str() : "(unreadable)");
                    ok = false;
                }
            }
            if (!seen) {
                std::fprintf(stderr, "%s: no file within 30 s\n",
                             isHelper ? "updater.exe" : "figures_probe.exe");
                ok = false;
            } else {
                figures.times.push_back(milliseconds(started->launched, *seen));
                figures.creation.push_back(milliseconds(started->launched, started->returned));
                figures.memory.sample(*started);
            }
            if (isHelper)
                ::TerminateProcess(started->process.get(), 1);
            else
                hold.set();
            if (!ended(started->process, 30'000)) {
                std::fprintf(stderr, "a program did not end within 30 s\n");
                ::TerminateProcess(started->process.get(), 1);
                ok = false;
            }
            hold.reset();
        }
    }
    applicationEnd.set();
    if (!ended(application->process, 30'000))
        ::TerminateProcess(application->process.get(), 1);
    removeTree(plan.root);
    return ok;
}

// --- report --------------------------------------------------------------------------------

const char* verdict(bool measured, bool met) {
    return !measured ? "not measured" : met ? "met" : "MISSED";
}

// 212480 as "212,480".
std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

void printSpread(const char* what, const std::vector<double>& values) {
    std::printf("   %-50s %8.1f ms  (min %.1f, max %.1f)\n", what, median(values), lowest(values),
                highest(values));
}

std::string wineVersion() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll ? ::GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (found == nullptr)
        return "Windows";
    using Version = const char* (*)();
    return std::string("Wine ") + std::bit_cast<Version>(found)();
}

void reportSize(std::uint64_t size, std::uint64_t probeSize, std::optional<std::uint64_t> dll) {
    std::printf("1. Size of updater.exe: %s bytes (%.1f KiB)\n", grouped(size).c_str(),
                static_cast<double>(size) / 1024);
    std::printf("   goal at most 256 KiB: %s\n", verdict(true, size <= 256 * 1024));
    if (dll)
        std::printf("   (the client library, updater_client.dll: %s bytes, %.1f KiB)\n",
                    grouped(*dll).c_str(), static_cast<double>(*dll) / 1024);
    std::printf("   (the reference, figures_probe.exe: %s bytes)\n\n", grouped(probeSize).c_str());
}

void reportStart(const Startup& startup) {
    const double library = median(startup.library.times);
    const double plain = median(startup.plain.times);
    const double reference = median(startup.reference.times);
    const double durable = median(startup.durable.times);
    std::printf("2. Start: from CreateProcessW until the file stands (polled every 1 ms), median\n"
                "   of %zu alternating rounds\n",
                startup.reference.times.size());
    printSpread("updater.exe as the library starts it, to the marker", startup.library.times);
    printSpread("updater.exe with the plan alone, to the marker", startup.plain.times);
    printSpread("reference, until its file stands", startup.reference.times);
    printSpread("reference writing as the marker is written", startup.durable.times);
    printSpread("  (of the reference's: in CreateProcessW)", startup.reference.creation);
    std::printf("   the library's arguments besides the plan and --silent: %s\n",
                libraryArgumentsText().c_str());
    const double ratio = reference > 0 ? library / reference : 0;
    std::printf("   as the library starts it / reference: %.2f; goal at most 1.2: %s\n", ratio,
                verdict(reference > 0, ratio <= 1.2));
    std::printf("   (the plan alone / reference: %.2f; as the library starts it / reference "
                "writing as the marker is written: %.2f)\n",
                reference > 0 ? plain / reference : 0, durable > 0 ? library / durable : 0);
    // The same ratio taken two other ways, less moved by other work on the machine: round by
    // round (the starts of a round are close in time), and between the fastest starts.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < startup.library.times.size() && i < startup.reference.times.size();
         ++i)
        ratios.push_back(startup.library.times[i] / startup.reference.times[i]);
    std::printf(
        "   (the same, the median of each round's ratio: %.2f; fastest / fastest: %.2f)\n\n",
        median(ratios),
        reference > 0 ? lowest(startup.library.times) / lowest(startup.reference.times) : 0);
}

// One order's updates of one tree, silent or with the window.
struct Series {
    const char* tree;
    Order order;
    bool silent;
    UpdateFigures figures;
};

const char* orderName(Order order) {
    return order == Order::library ? "the library's order" : "the in-place order";
}

void printModules(const char* what, const std::vector<std::string>& modules) {
    std::string line;
    for (const std::string& name : modules)
        line += (line.empty() ? "" : " ") + name;
    std::printf("   %s (%zu): %s\n", what, modules.size(), line.c_str());
}

void reportMemory(const std::vector<Series>& series, const Startup& startup) {
    std::printf("3. Peak memory: peak working set (private bytes, the largest seen), read with\n"
                "   GetProcessMemoryInfo by the launcher every 50 ms\n");
    const auto line = [](const std::string& what, const Memory& memory) {
        if (memory.read)
            std::printf("   %-50s %8.2f MiB  (private %.2f MiB)\n", what.c_str(),
                        mib(memory.peakWorkingSet), mib(memory.privateBytes));
        else
            std::printf("   %-50s not measured\n", what.c_str());
    };
    Memory silentLibrary, windowed;
    for (const Series& s : series) {
        line(std::string("a whole update, ") + s.tree + ", " +
                 (s.order == Order::library ? "library's order" : "in-place order") +
                 (s.silent ? "" : ", window"),
             s.figures.memory);
        if (s.silent && s.order == Order::library)
            silentLibrary.add(s.figures.memory);
        if (!s.silent)
            windowed.add(s.figures.memory);
    }
    line("at the ready marker, as the library starts it", startup.library.memory);
    line("at the ready marker, the plan alone", startup.plain.memory);
    line("reference, at its file", startup.reference.memory);
    const Memory& reference = startup.reference.memory;
    const bool measured = silentLibrary.read && reference.read;
    const double difference = mib(silentLibrary.peakWorkingSet - reference.peakWorkingSet);
    std::printf("   a silent update in the library's order - reference: %+.2f MiB; goal within "
                "2 MiB: %s\n",
                measured ? difference : 0.0, verdict(measured, difference <= 2.0));
    if (windowed.read && reference.read)
        std::printf("   (with its window - reference: %+.2f MiB)\n",
                    mib(windowed.peakWorkingSet - reference.peakWorkingSet));
    printModules("libraries of a silent update at its peak", silentLibrary.modulesAtPeak);
    std::vector<std::string> later;
    for (const std::string& name : silentLibrary.modulesSeen)
        if (std::ranges::find(silentLibrary.modulesAtPeak, name) ==
            silentLibrary.modulesAtPeak.end())
            later.push_back(name);
    printModules("loaded at another moment of it", later);
    printModules("the reference's, at its file", startup.reference.memory.modulesAtPeak);
    std::printf("\n");
}

struct Columns {
    std::vector<double> span, copy, pauses, overhead, endSeen, rename, toFirstCode, newStart, own,
        unflushedCopy, startToReady;
    explicit Columns(const std::vector<UpdateRun>& runs) {
        for (const UpdateRun& r : runs) {
            span.push_back(r.appEndToNewVersion);
            copy.push_back(r.copy);
            pauses.push_back(r.pauses);
            overhead.push_back(r.overhead());
            endSeen.push_back(r.endSeen);
            rename.push_back(r.rename);
            toFirstCode.push_back(r.toFirstCode);
            newStart.push_back(r.newStart);
            own.push_back(r.overhead() - r.newStart);
            unflushedCopy.push_back(r.unflushedCopy);
            startToReady.push_back(r.startToReady);
        }
    }
};

const Series* find(const std::vector<Series>& series, std::string_view tree, Order order,
                   bool silent) {
    for (const Series& s : series)
        if (s.tree == tree && s.order == order && s.silent == silent && !s.figures.runs.empty())
            return &s;
    return nullptr;
}

void reportOverhead(const std::vector<Series>& series) {
    std::printf(
        "4. Overhead from the application's end (T0) to the new version's first code (T1),\n"
        "   silent updates of the application tree, less what the update itself is: the\n"
        "   copy where it falls between the two, the pauses made on purpose and the new\n"
        "   version's own process start (the same executable started by the launcher,\n"
        "   three times right after each update)\n");
    for (const Order order : {Order::inPlace, Order::library}) {
        const Series* s = find(series, "application tree", order, true);
        if (!s) {
            std::printf("   %s: not measured\n", orderName(order));
            continue;
        }
        const Columns c(s->figures.runs);
        std::printf("   %s, median of %zu:\n", orderName(order), s->figures.runs.size());
        printSpread("T1 - T0", c.span);
        printSpread(order == Order::inPlace ? "the copy (the log: moved aside -> tree stands)"
                                            : "the copy (made before T0)",
                    c.copy);
        printSpread("pauses made on purpose (move retries)", c.pauses);
        printSpread("the old figure: T1 - T0 - copy - pauses", c.overhead);
        printSpread("the new version's own start, apart", c.newStart);
        printSpread("overhead: the old figure less that start", c.own);
        std::printf("   goal under 30 ms: %s\n", verdict(true, median(c.own) < 30));
        std::printf("   of which:\n");
        printSpread("  T0 -> the helper has seen the end", c.endSeen);
        printSpread("  the end seen -> moved aside", c.rename);
        printSpread("  the new tree stands -> T1 (the start, from the call)", c.toFirstCode);
    }
    std::printf("\n");
}

void reportDowntime(const std::vector<Series>& series) {
    std::printf("5. Downtime, the application's end (T0) to the new version's first code (T1),\n"
                "   beside what no helper avoids, measured in the same run: the new version's own\n"
                "   start (as in 4), the pauses made on purpose, and in the in-place order the\n"
                "   copy, also without any flush (made just before each update)\n");
    std::printf("   %-38s %10s %10s %10s %10s %12s\n", "median", "downtime", "own start", "pauses",
                "the copy", "the rest");
    for (const Series& s : series) {
        if (s.figures.runs.empty())
            continue;
        const Columns c(s.figures.runs);
        const std::string what =
            std::string(s.tree) + ", " + (s.order == Order::library ? "library's" : "in place") +
            (s.silent ? "" : ", window") + " (" + std::to_string(s.figures.runs.size()) + ")";
        std::printf("   %-38s %7.1f ms %7.1f ms %7.1f ms %7.1f ms %9.1f ms\n", what.c_str(),
                    median(c.span), median(c.newStart), median(c.pauses), median(c.copy),
                    median(c.span) - median(c.newStart) - median(c.pauses) - median(c.copy));
    }
    for (const Series& s : series) {
        if (s.figures.runs.empty() || s.order != Order::inPlace || !s.silent)
            continue;
        const Columns c(s.figures.runs);
        std::printf("   %s, in-place order: the durable copy %.1f ms, the same copy without any "
                    "flush %.1f ms (%.2fx; flush method: %s)\n",
                    s.tree, median(c.copy), median(c.unflushedCopy),
                    median(c.copy) / median(c.unflushedCopy),
                    s.figures.flushMethod.empty() ? "not in the log"
                                                  : s.figures.flushMethod.c_str());
    }
    for (const char* tree : {"application tree", "large tree"}) {
        const Series* s = find(series, tree, Order::library, true);
        if (!s) {
            std::printf("   goal for the %s: not measured\n", tree);
            continue;
        }
        const Columns c(s->figures.runs);
        const double rest = median(c.span) - median(c.newStart) - median(c.pauses);
        std::printf("   goal: the %s in the library's order, downtime less the new version's "
                    "start, under 50 ms: %s (%.1f ms)\n",
                    tree, verdict(true, rest < 50), rest);
    }
    if (const Series* w = find(series, "application tree", Order::library, false)) {
        const Columns c(w->figures.runs);
        const double rest = median(c.span) - median(c.newStart) - median(c.pauses);
        std::printf("   goal: with the window, less the 600 ms pause too, under 50 ms: %s "
                    "(%.1f ms; T0 -> the end seen %.1f ms)\n",
                    verdict(true, rest < 50), rest, median(c.endSeen));
    }
}

// Under Wine the first window of a session also starts the session's desktop, which takes a few
// hundred milliseconds more. A user's desktop is already there: one window made and destroyed
// here first, so that no measured update pays for it.
void startDesktop() {
    const HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                          nullptr, nullptr);
    if (window != nullptr)
        ::DestroyWindow(window);
}

struct Counts {
    int rounds = 20, updates = 5, windowed = 2, large = 2;
};

int run(const std::string& work, const std::string& updater, const std::string& probe,
        const std::optional<std::string>& clientLibrary, const Counts& counts) {
    const std::optional<std::uint64_t> size = fileSize(updater);
    const std::optional<std::uint64_t> probeSize = fileSize(probe);
    if (!size || !probeSize) {
        std::fprintf(stderr, "cannot read the size of %s or %s\n", updater.c_str(), probe.c_str());
        return 1;
    }
    if (!makeDirectory(work)) {
        std::fprintf(stderr, "cannot make %s (it must not exist)\n", work.c_str());
        return 1;
    }
    std::printf("updater.exe's figures, one run under %s: %d start-up rounds; in each order %d "
                "silent updates, %d with the window, %d of the large tree\n\n",
                wineVersion().c_str(), counts.rounds, counts.updates, counts.windowed,
                counts.large);

    Startup startup;
    bool ok = startupRounds(work, updater, probe, counts.rounds, startup);
    const updater::bench::TreeShape application = updater::bench::applicationTree();
    const updater::bench::TreeShape large = updater::bench::largeApplicationTree();
    std::vector<Series> series;
    for (const Order order : {Order::inPlace, Order::library}) {
        series.push_back({"application tree", order, true, {}});
        series.push_back({"large tree", order, true, {}});
        series.push_back({"application tree", order, false, {}});
    }
    bool desktop = false;
    int index = 0;
    for (Series& s : series) {
        const bool isLarge = std::string_view(s.tree) == "large tree";
        const int updates = isLarge ? counts.large : s.silent ? counts.updates : counts.windowed;
        if (!s.silent && updates > 0 && !desktop) {
            startDesktop();
            desktop = true;
        }
        for (int i = 0; i < updates && ok; ++i) {
            UpdateCase updateCase;
            updateCase.how = {true, s.order, s.silent};
            updateCase.tree = isLarge ? &large : &application;
            updateCase.seed =
                isLarge ? updater::bench::largeTreeSeed : updater::bench::applicationTreeSeed;
            UpdateRun run;
            ok = updateOnce(work, updater, probe, "update-" + std::to_string(index++), updateCase,
                            run, s.figures.memory, &s.figures.flushMethod);
            if (ok)
                s.figures.runs.push_back(run);
        }
    }
    removeTree(work);

    std::optional<std::uint64_t> dllSize;
    if (clientLibrary)
        dllSize = fileSize(*clientLibrary);
    reportSize(*size, *probeSize, dllSize);
    reportStart(startup);
    reportMemory(series, startup);
    reportOverhead(series);
    reportDowntime(series);
    std::printf("\n   the trees: the application tree %s files, %.1f MiB; the large tree %s "
                "files, %.1f MiB\n",
                grouped(application.files.size()).c_str(),
                mib(static_cast<double>(application.bytes())), grouped(large.files.size()).c_str(),
                mib(static_cast<double>(large.bytes())));
    if (!ok)
        std::fprintf(stderr, "a run failed: the figures above are incomplete\n");
    return ok ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(narrow(argv[i]));
    Counts counts;
    std::optional<std::string> clientLibrary;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool valued = i + 1 < arguments.size();
        if (valued && option == "--client-library") {
            clientLibrary = arguments[++i];
        } else if (valued && (option == "--rounds" || option == "--updates" ||
                              option == "--windowed" || option == "--large")) {
            const int value = std::max(0, std::atoi(arguments[++i].c_str()));
            if (option == "--rounds")
                counts.rounds = std::max(1, value);
            else
                (option == "--updates"    ? counts.updates
                 : option == "--windowed" ? counts.windowed
                                          : counts.large) = value;
        } else {
            positional.push_back(option);
        }
    }
    if (positional.size() != 3) {
        std::fprintf(stderr, "usage: helper_figures WORK-DIRECTORY UPDATER-EXE PROBE-EXE "
                             "[--client-library DLL] [--rounds N] [--updates M] [--windowed W] "
                             "[--large L]\n");
        return 2;
    }
    return run(positional[0], positional[1], positional[2], clientLibrary, counts);
}
