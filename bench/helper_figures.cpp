// Measures updater.exe as an application meets it, in one run, and prints each figure with its
// goal and the reference measured beside it (bench/helper-figures builds and starts it; see
// docs/benchmarks.md, "The helper's figures"):
//
//   1. the executable's size;
//   2. the time from CreateProcessW to the ready marker standing at the status path, against
//      the time from CreateProcessW to a small file standing for the reference program
//      (figures_probe.exe, a GUI program built the same way that writes the file and exits);
//   3. the peak working set of a whole silent update, against the reference's;
//   4. the helper's own overhead from the main application's end to the new version's start:
//      (T1 - T0) - the copy - the pauses the helper makes on purpose.
// Updates with the progress window are measured too (memory and overhead), for information.
//
//   helper_figures.exe WORK-DIRECTORY UPDATER-EXE PROBE-EXE [--rounds N] [--updates M]
//                      [--windowed W]
//
// WORK-DIRECTORY must not exist; it is made, used and removed. N alternating start-up rounds
// (default 20), M silent updates of the copy benchmark's application tree (default 8), then W with
// the progress window (default 3; they need a display). Every wait is bounded. Exit code 0 when
// every run went as planned (whether or not a goal is met), 1 when a run failed, 2 on bad
// arguments.
//
// Times come from QueryPerformanceCounter, one clock for every process of the machine (under
// Wine too), so a time read in one process can be compared with a time read in another.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_trees.h"
#include "platform/win32/handle.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "unflushed_file_system.h"
#include "update/backup.h"
#include "update/copy_tree.h"
#include "update/perform_update.h"

#include <psapi.h>

namespace {

using updater::bench::census;
using updater::platform::extendedPath;
using updater::platform::KernelHandle;
using updater::platform::narrow;
using updater::platform::widen;

// --- time ----------------------------------------------------------------------------------

LONGLONG counterNow() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double milliseconds(LONGLONG from, LONGLONG to) {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }();
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency);
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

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

// The counter when `path` was first seen, polled every millisecond, or nothing when the process
// ended first or the limit passed.
std::optional<LONGLONG> waitForFile(const std::string& path, const KernelHandle& process,
                                    DWORD limitMs) {
    const LONGLONG started = counterNow();
    for (;;) {
        if (exists(path))
            return counterNow();
        if (ended(process, 0))
            return exists(path) ? std::optional(counterNow()) : std::nullopt;
        if (milliseconds(started, counterNow()) > limitMs)
            return std::nullopt;
        ::Sleep(1);
    }
}

// What GetProcessMemoryInfo says of a process. Under Wine the peak working set is the process's
// high-water mark of resident memory (VmHWM); private bytes are the resident anonymous memory
// now (RssAnon plus swap), which Wine returns as the pagefile usage and as its "peak" (PrivateUsage
// stays 0): it is no peak, so the largest value seen stands for it here.
struct Memory {
    double peakWorkingSet = 0;
    double privateBytes = 0;
    bool read = false;

    void sample(const KernelHandle& process) {
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        if (!::GetProcessMemoryInfo(process.get(),
                                    reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                    sizeof counters) ||
            counters.PeakWorkingSetSize == 0)
            return;
        read = true;
        peakWorkingSet = std::max(peakWorkingSet, static_cast<double>(counters.PeakWorkingSetSize));
        privateBytes = std::max(
            privateBytes,
            static_cast<double>(std::max(counters.PrivateUsage, counters.PeakPagefileUsage)));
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

// --- the plan --------------------------------------------------------------------------------

constexpr std::string_view newVersionName = "NewVersion.exe";
constexpr std::string_view version = "1.0.1";

struct Plan {
    explicit Plan(const std::string& directory)
        : root(directory), current(root + "\\App"), staged(root + "\\Staged"),
          backup(current + ".update-backup-" + std::string(version)), data(root + "\\Data"),
          status(data + "\\update-result.json") {}

    // An install directory with one file, and a staged directory with the new version and, when
    // given, a tree beside it.
    bool make(const std::string& probe, const updater::bench::TreeShape* tree = nullptr) const {
        return makeDirectory(root) && makeDirectory(current) && makeDirectory(data) &&
               writeWholeFile(current + "\\old.txt", "the old version") &&
               (tree ? updater::bench::writeTree(staged, *tree, updater::bench::applicationTreeSeed)
                     : makeDirectory(staged)) &&
               copyFile(probe, staged + "\\" + std::string(newVersionName));
    }

    std::string arguments(DWORD applicationId, bool silent, std::string_view extra = {}) const {
        return "--current-process-id " + std::to_string(applicationId) + " --current-directory " +
               quoted(current) + " --staged-directory " + quoted(staged) + " --backup-directory " +
               quoted(backup) + " --executable-name " + std::string(newVersionName) +
               " --version " + std::string(version) + " --status-path " + quoted(status) +
               (silent ? " --silent" : "") + std::string(extra);
    }

    std::string root, current, staged, backup, data, status;
};

// --- 2 and 3: start-up and memory ---------------------------------------------------------------

struct StartFigures {
    std::vector<double> times;    // ms from CreateProcessW to the file
    std::vector<double> creation; // ms in CreateProcessW itself
    Memory memory;                // when the file stood, and right after the process ended
};

struct Startup {
    StartFigures helper, reference, durable;
};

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

    // The main application the helper is told to wait for; it stays up for every round.
    std::optional<Started> application = start(probe, "application " + applicationEnd.name());
    if (!application)
        return false;

    const std::string referenceFile = plan.data + "\\reference.txt";
    enum class Who { reference, durable, helper };
    bool ok = true;
    // Round -1 warms the caches up and is not counted.
    for (int round = -1; round < rounds && ok; ++round) {
        // The programs take turns, each round starting with another one, so that none always
        // follows the same one.
        const Who order[3][3] = {{Who::reference, Who::helper, Who::durable},
                                 {Who::helper, Who::durable, Who::reference},
                                 {Who::durable, Who::reference, Who::helper}};
        for (const Who who : order[(round + 3) % 3]) {
            const bool isHelper = who == Who::helper;
            const std::string& file = isHelper ? plan.status : referenceFile;
            ::DeleteFileW(extendedPath(file).c_str());
            std::optional<Started> started =
                isHelper ? start(updater, plan.arguments(application->id, true))
                         : start(probe, std::string(who == Who::reference ? "touch " : "durable ") +
                                            quoted(file) + " " + hold.name());
            if (!started) {
                ok = false;
                break;
            }
            const std::optional<LONGLONG> seen = waitForFile(file, started->process, 30'000);
            StartFigures warmUp;
            StartFigures& figures = round < 0               ? warmUp
                                    : who == Who::helper    ? out.helper
                                    : who == Who::reference ? out.reference
                                                            : out.durable;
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
                figures.memory.sample(started->process);
            }
            // The helper waits for the application: it is ended here, which stops it where it
            // stands (it has touched nothing but the status file). The reference waits for its
            // event.
            if (isHelper)
                ::TerminateProcess(started->process.get(), 1);
            else
                hold.set();
            if (!ended(started->process, 30'000)) {
                std::fprintf(stderr, "a program did not end within 30 s\n");
                ::TerminateProcess(started->process.get(), 1);
                ok = false;
            }
            figures.memory.sample(started->process);
            hold.reset();
        }
    }
    applicationEnd.set();
    if (!ended(application->process, 30'000))
        ::TerminateProcess(application->process.get(), 1);
    removeTree(plan.root);
    return ok;
}

// --- 3 and 4: whole updates ---------------------------------------------------------------------

struct LogTimes {
    std::optional<double> ready, waited, moved, copied, started;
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
        else if (what.starts_with("the staged tree stands in the install directory"))
            times.copied = ms;
        else if (what.starts_with("started ") && what.find(" as process ") != std::string::npos)
            times.started = ms;
        else if (what.starts_with("move aside, attempt "))
            ++times.moveRetries;
        else if (what.starts_with("copying the staged tree: "))
            times.flushMethod = what.substr(std::string_view("copying the staged tree: ").size());
    }
    return times;
}

struct UpdateRun {
    double appEndToNewVersion = 0; // T1 - T0
    double copy = 0;               // the copy, from the log
    double pauses = 0;             // the pauses the helper made on purpose
    double endSeen = 0;   // T0 -> the helper has seen the end (its clock lined up at the marker)
    double rename = 0;    // the log: the end seen -> moved aside, less the window's pause
    double startCall = 0; // the log: copied -> the new version's process made
    double newStart = 0;  // the new version's process made -> T1
    double unflushedCopy = 0; // the same staged tree copied without any flush, just before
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

// One update of the application tree with a diagnostic log, silent or with the progress window.
bool updateOnce(const std::string& work, const std::string& updater, const std::string& probe,
                int index, bool silent, UpdateFigures& out) {
    const Plan plan(work + "\\update-" + std::to_string(index));
    const std::string log = work + "\\update-" + std::to_string(index) + ".log";
    const updater::bench::TreeShape tree = updater::bench::applicationTree();
    if (!plan.make(probe, &tree)) {
        std::fprintf(stderr, "cannot make the update plan under %s\n", plan.root.c_str());
        return false;
    }
    const auto stagedCensus = census(plan.staged);
    const std::optional<double> unflushedCopy =
        unflushedCopyOf(plan.staged, plan.root + "\\unflushed-copy");
    if (!unflushedCopy) {
        std::fprintf(stderr, "update %d: the copy without flush failed\n", index);
        removeTree(plan.root);
        return false;
    }

    const std::string tag = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(index);
    Event applicationEnd("helper-figures-application-" + tag);
    Event stop("helper-figures-stop-" + tag);
    const std::string report = plan.data + "\\new-version.txt";
    ::SetEnvironmentVariableW(L"HELPER_FIGURES_REPORT", widen(report).c_str());
    ::SetEnvironmentVariableW(L"HELPER_FIGURES_STOP", widen(stop.name()).c_str());

    bool ok = applicationEnd.valid() && stop.valid();
    std::optional<Started> application =
        ok ? start(probe, "application " + applicationEnd.name()) : std::nullopt;
    std::optional<Started> helper =
        application
            ? start(updater, plan.arguments(application->id, silent, " --log-file " + quoted(log)))
            : std::nullopt;
    if (!helper) {
        applicationEnd.set();
        removeTree(plan.root);
        return false;
    }

    LONGLONG t0 = 0, t1 = 0;
    KernelHandle newVersion;
    const std::optional<LONGLONG> readySeen = waitForFile(plan.status, helper->process, 30'000);
    if (!readySeen) {
        std::fprintf(stderr, "update %d: no ready marker within 30 s\n", index);
        ok = false;
    } else {
        // The application ends as soon as the helper is ready, as one that uses the client
        // library does.
        applicationEnd.set();
        if (!ended(application->process, 30'000)) {
            std::fprintf(stderr, "update %d: the application did not end\n", index);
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

        const std::optional<LONGLONG> reported = waitForFile(report, helper->process, 120'000);
        const std::optional<std::string> text = reported ? readWholeFile(report) : std::nullopt;
        unsigned long long counter = 0, id = 0;
        if (!text || std::sscanf(text->c_str(), "%llu %llu", &counter, &id) != 2) {
            std::fprintf(stderr, "update %d: the new version did not report its start\n", index);
            ok = false;
        } else {
            t1 = static_cast<LONGLONG>(counter);
            newVersion.reset(
                ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
        }
    }

    // The helper watches the new version for 5 s, then removes the backup and ends. Its memory
    // is read every 50 ms while it runs, and once more right after its end (Wine still answers
    // for a moment after a process has ended; later it gives zeros, then error 5).
    const LONGLONG waitStarted = counterNow();
    while (!ended(helper->process, 50)) {
        out.memory.sample(helper->process);
        if (milliseconds(waitStarted, counterNow()) > 120'000) {
            std::fprintf(stderr, "update %d: the helper did not end within 120 s\n", index);
            ::TerminateProcess(helper->process.get(), 1);
            ok = false;
        }
    }
    out.memory.sample(helper->process);
    DWORD exitCode = 1;
    ::GetExitCodeProcess(helper->process.get(), &exitCode);
    if (exitCode != 0) {
        std::fprintf(stderr, "update %d: the helper ended with code %lu\n", index, exitCode);
        ok = false;
    }
    stop.set();
    if (newVersion.valid() && !ended(newVersion, 30'000))
        ::TerminateProcess(newVersion.get(), 1);
    applicationEnd.set();

    if (ok && census(plan.current) != stagedCensus) {
        std::fprintf(stderr, "update %d: the install directory is not the staged tree\n", index);
        ok = false;
    }
    const std::optional<std::string> logText = readWholeFile(log);
    const LogTimes times = readLog(logText ? *logText : "");
    if (ok && (!times.ready || !times.waited || !times.moved || !times.copied || !times.started)) {
        std::fprintf(stderr, "update %d: the log lacks a stage's line\n", index);
        ok = false;
    }
    if (ok) {
        UpdateRun run;
        run.appEndToNewVersion = milliseconds(t0, t1);
        run.copy = *times.copied - *times.moved;
        const double windowPause = silent ? 0 : static_cast<double>(updater::windowedPause.count());
        run.pauses =
            windowPause + times.moveRetries * static_cast<double>(updater::moveRetryPause.count());
        // The helper's log counts from its own start: its clock is lined up with the counter where
        // the launcher saw the ready marker (at most a poll and a truncated millisecond late).
        run.endSeen = (*times.waited - *times.ready) - milliseconds(*readySeen, t0);
        run.rename = *times.moved - *times.waited - windowPause;
        run.startCall = *times.started - *times.copied;
        run.newStart = run.appEndToNewVersion - run.endSeen - (*times.started - *times.waited);
        run.unflushedCopy = *unflushedCopy;
        out.runs.push_back(run);
        out.flushMethod = times.flushMethod;
    }
    removeTree(plan.root);
    ::DeleteFileW(extendedPath(log).c_str());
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
    std::printf("   %-46s %8.1f ms  (min %.1f, max %.1f)\n", what, median(values), lowest(values),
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

void reportSize(std::uint64_t size, std::uint64_t probeSize) {
    std::printf("1. Size of updater.exe: %s bytes (%.1f KiB)\n", grouped(size).c_str(),
                static_cast<double>(size) / 1024);
    std::printf("   goal at most 256 KiB: %s\n", verdict(true, size <= 256 * 1024));
    std::printf("   (the reference, figures_probe.exe: %s bytes)\n\n", grouped(probeSize).c_str());
}

void reportStart(const Startup& startup) {
    const double helper = median(startup.helper.times);
    const double reference = median(startup.reference.times);
    const double durable = median(startup.durable.times);
    std::printf("2. Start: from CreateProcessW until the file stands (polled every 1 ms), median\n"
                "   of %zu alternating rounds\n",
                startup.helper.times.size());
    printSpread("updater.exe, until the ready marker stands", startup.helper.times);
    printSpread("reference, until its file stands", startup.reference.times);
    printSpread("reference writing as the marker is written", startup.durable.times);
    printSpread("  (of the reference's: in CreateProcessW)", startup.reference.creation);
    const double ratio = reference > 0 ? helper / reference : 0;
    std::printf("   updater.exe / reference: %.2f; goal at most 1.2: %s\n", ratio,
                verdict(reference > 0, ratio <= 1.2));
    std::printf("   (updater.exe / reference writing as the marker is written: %.2f)\n",
                durable > 0 ? helper / durable : 0);
    // The same ratio taken two other ways, less moved by other work on the machine: round by
    // round (the two starts of a round are close in time), and between the fastest starts.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < startup.helper.times.size() && i < startup.reference.times.size();
         ++i)
        ratios.push_back(startup.helper.times[i] / startup.reference.times[i]);
    std::printf(
        "   (the same, the median of each round's ratio: %.2f; fastest / fastest: %.2f)\n\n",
        median(ratios),
        reference > 0 ? lowest(startup.helper.times) / lowest(startup.reference.times) : 0);
}

void reportMemory(const UpdateFigures& silent, const UpdateFigures& windowed,
                  const Startup& startup) {
    std::printf("3. Peak memory: peak working set (private bytes, the largest seen), read with\n"
                "   GetProcessMemoryInfo by the launcher\n");
    const auto line = [](const char* what, const Memory& memory) {
        if (memory.read)
            std::printf("   %-46s %8.2f MiB  (private %.2f MiB)\n", what,
                        mib(memory.peakWorkingSet), mib(memory.privateBytes));
        else
            std::printf("   %-46s not measured\n", what);
    };
    line("updater.exe, a whole silent update", silent.memory);
    line("updater.exe, at its ready marker", startup.helper.memory);
    line("reference, at its file", startup.reference.memory);
    const Memory& reference = startup.reference.memory;
    const bool measured = silent.memory.read && reference.read;
    const double difference = mib(silent.memory.peakWorkingSet - reference.peakWorkingSet);
    std::printf("   silent update - reference: %+.2f MiB; goal within 2 MiB: %s\n",
                measured ? difference : 0.0, verdict(measured, difference <= 2.0));
    if (windowed.memory.read) {
        line("updater.exe, a whole update with its window", windowed.memory);
        std::printf("   (with its window - reference: %+.2f MiB)\n",
                    mib(windowed.memory.peakWorkingSet - reference.peakWorkingSet));
    }
    std::printf("\n");
}

struct Columns {
    std::vector<double> span, copy, pauses, overhead, endSeen, rename, startCall, newStart, own,
        unflushedCopy;
    explicit Columns(const std::vector<UpdateRun>& runs) {
        for (const UpdateRun& r : runs) {
            span.push_back(r.appEndToNewVersion);
            copy.push_back(r.copy);
            pauses.push_back(r.pauses);
            overhead.push_back(r.overhead());
            endSeen.push_back(r.endSeen);
            rename.push_back(r.rename);
            startCall.push_back(r.startCall);
            newStart.push_back(r.newStart);
            own.push_back(r.overhead() - r.startCall - r.newStart);
            unflushedCopy.push_back(r.unflushedCopy);
        }
    }
};

// Where the overhead goes, from the helper's log (whole milliseconds) lined up with the counter.
void printBreakdown(const Columns& c) {
    std::printf("   of which:\n");
    printSpread("  T0 -> the helper has seen the end", c.endSeen);
    printSpread("  the end seen -> moved aside", c.rename);
    printSpread("  tree stands -> new version's process made", c.startCall);
    printSpread("  process made -> new version's first code", c.newStart);
    printSpread("the overhead less the new version's start", c.own);
}

void reportOverhead(const UpdateFigures& silent, const UpdateFigures& windowed,
                    const Startup& startup) {
    const updater::bench::TreeShape tree = updater::bench::applicationTree();
    std::printf("4. Overhead from the application's end (T0) to the new version's start (T1):\n"
                "   silent updates of the application tree (%s files, %.1f MiB, and the new\n"
                "   version), median of %zu\n",
                grouped(tree.files.size()).c_str(), mib(static_cast<double>(tree.bytes())),
                silent.runs.size());
    if (silent.runs.empty()) {
        std::printf("   goal under 30 ms: not measured\n");
        return;
    }
    const Columns c(silent.runs);
    printSpread("T1 - T0", c.span);
    printSpread("the copy (the log: moved aside -> tree stands)", c.copy);
    printSpread("pauses made on purpose (move retries)", c.pauses);
    printSpread("overhead: T1 - T0 - copy - pauses", c.overhead);
    std::printf("   goal under 30 ms: %s\n", verdict(true, median(c.overhead) < 30));
    printBreakdown(c);
    std::printf(
        "   (for scale, the reference's start: %.1f ms in CreateProcessW, %.1f ms until its\n"
        "   file stood)\n",
        median(startup.reference.creation), median(startup.reference.times));
    if (windowed.runs.empty())
        return;
    const Columns w(windowed.runs);
    std::printf("   with the progress window, median of %zu:\n", windowed.runs.size());
    printSpread("T1 - T0", w.span);
    printSpread("the copy", w.copy);
    printSpread("pauses made on purpose (the window's 600 ms)", w.pauses);
    printSpread("overhead", w.overhead);
    printBreakdown(w);
}

// The downtime, the application's end to the new version's first code, beside what it is made
// of that no helper can avoid: the copy without any flush and a bare process start.
void printDowntime(const char* how, const UpdateFigures& figures, const Startup& startup) {
    if (figures.runs.empty())
        return;
    const Columns c(figures.runs);
    std::printf("   %s, median of %zu (flush method: %s):\n", how, figures.runs.size(),
                figures.flushMethod.empty() ? "not in the log" : figures.flushMethod.c_str());
    printSpread("downtime: T1 - T0", c.span);
    printSpread("  the durable copy (from the log)", c.copy);
    printSpread("  the same copy without any flush", c.unflushedCopy);
    printSpread("  T0 -> the helper has seen the end", c.endSeen);
    printSpread("  pauses made on purpose", c.pauses);
    printSpread("  a bare process start (the reference's)", startup.reference.times);
    std::vector<double> ratios;
    for (const UpdateRun& r : figures.runs)
        ratios.push_back(r.unflushedCopy > 0 ? r.copy / r.unflushedCopy : 0);
    std::printf("   durable copy / copy without flush: %.2f (median of each update's own ratio "
                "%.2f)\n",
                median(c.copy) / median(c.unflushedCopy), median(ratios));
    std::printf("   downtime - unflushed copy - pauses - bare start: %.1f ms\n",
                median(c.span) - median(c.unflushedCopy) - median(c.pauses) -
                    median(startup.reference.times));
}

void reportDowntime(const UpdateFigures& silent, const UpdateFigures& windowed,
                    const Startup& startup) {
    std::printf("\n5. Downtime, the application's end (T0) to the new version's first code (T1),\n"
                "   updates of the application tree, beside the same copy without any flush\n"
                "   (made just before each update) and a bare process start of the same run\n");
    if (silent.runs.empty() && windowed.runs.empty()) {
        std::printf("   not measured\n");
        return;
    }
    printDowntime("silent", silent, startup);
    printDowntime("with the progress window", windowed, startup);
    const bool batch = silent.flushMethod.find("written out") != std::string::npos;
    if (!silent.runs.empty()) {
        const Columns c(silent.runs);
        const double ratio = median(c.copy) / median(c.unflushedCopy);
        if (batch)
            std::printf("   goal: the durable copy within 1.3x the copy without flush: %s\n",
                        verdict(true, ratio <= 1.3));
        else
            std::printf("   the batch method did not run here (the fallback flushed each file): "
                        "no goal, the cost is %.2fx\n",
                        ratio);
    }
    if (!windowed.runs.empty()) {
        const Columns w(windowed.runs);
        std::printf("   goal: with the window, T0 -> the end seen under 10 ms: %s\n",
                    verdict(true, median(w.endSeen) < 10));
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

int run(const std::string& work, const std::string& updater, const std::string& probe, int rounds,
        int silentUpdates, int windowedUpdates) {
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
    std::printf("updater.exe's figures, one run under %s: %d start-up rounds, %d silent updates, "
                "%d with the window\n\n",
                wineVersion().c_str(), rounds, silentUpdates, windowedUpdates);

    Startup startup;
    bool ok = startupRounds(work, updater, probe, rounds, startup);
    UpdateFigures silent, windowed;
    for (int index = 0; index < silentUpdates + windowedUpdates && ok; ++index) {
        const bool isSilent = index < silentUpdates;
        if (index == silentUpdates)
            startDesktop();
        ok = updateOnce(work, updater, probe, index, isSilent, isSilent ? silent : windowed);
    }
    removeTree(work);

    reportSize(*size, *probeSize);
    reportStart(startup);
    reportMemory(silent, windowed, startup);
    reportOverhead(silent, windowed, startup);
    reportDowntime(silent, windowed, startup);
    if (!ok)
        std::fprintf(stderr, "a run failed: the figures above are incomplete\n");
    return ok ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(narrow(argv[i]));
    int rounds = 20, updates = 8, windowed = 3;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if ((option == "--rounds" || option == "--updates" || option == "--windowed") &&
            i + 1 < arguments.size()) {
            const int value = std::atoi(arguments[++i].c_str());
            if (option == "--rounds")
                rounds = std::max(1, value);
            else
                (option == "--updates" ? updates : windowed) = std::max(0, value);
        } else {
            positional.push_back(option);
        }
    }
    if (positional.size() != 3) {
        std::fprintf(stderr, "usage: helper_figures WORK-DIRECTORY UPDATER-EXE PROBE-EXE "
                             "[--rounds N] [--updates M] [--windowed W]\n");
        return 2;
    }
    return run(positional[0], positional[1], positional[2], rounds, updates, windowed);
}
