// How two costs users wait for grow with what the machine and the tree hold, each beside a
// reference measured in the same run (bench/helper-figures runs it after helper_figures.exe; see
// docs/benchmarks.md, "What grows with the machine and the tree"):
//
//   1. the look for programs running from the install directory, against the number of other
//      processes, each started from a folder of its own: the whole scan (every process examined,
//      as every look did before the watch), the watch's learning (while the application runs)
//      and its question once the application has ended, beside the system's process list alone;
//   2. the staged tree copy against the tree's depth (one directory and one file a level) and
//      its breadth (as many directories side by side, one file in each), with and without the
//      flushes, beside the same number of files copied from one flat directory.
//
//   scaling_figures.exe WORK-DIRECTORY PROBE-EXE [--processes 0,50,100,200]
//                       [--levels 50,100,200,400] [--rounds N]
//
// WORK-DIRECTORY must not exist; it is made, used and removed. PROBE-EXE is figures_probe.exe,
// which plays the idle processes. N rounds of each measure (default 3; the median is shown). An
// empty list leaves its part out.
// Exit code 0 when everything ran (whether or not a goal is met), 1 when something failed, 2 on
// bad arguments.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_clock.h"
#include "bench_trees.h"
#include "platform/win32/handle.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "unflushed_file_system.h"
#include "update/copy_tree.h"

#include <tlhelp32.h>
#include <winternl.h>

namespace {

using updater::bench::counterNow;
using updater::bench::median;
using updater::bench::milliseconds;
using updater::platform::extendedPath;
using updater::platform::KernelHandle;
using updater::platform::narrow;
using updater::platform::widen;

double millisecondsSince(LONGLONG from) {
    return milliseconds(from, counterNow());
}

// The median time of `rounds` calls of `measure`, which returns false when it failed.
template <typename Measure> std::optional<double> timed(int rounds, Measure measure) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const LONGLONG started = counterNow();
        if (!measure())
            return std::nullopt;
        times.push_back(millisecondsSince(started));
    }
    return median(times);
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

std::vector<int> numbers(const std::string& list) {
    std::vector<int> values;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at)
            values.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return values;
}

// --- 1. the running programs -------------------------------------------------------------------

// ntdll's process list, the one call every enumeration of processes is made from.
bool listProcesses() {
    using Query = NTSTATUS(NTAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    static std::vector<std::byte> buffer(4 * 1024 * 1024);
    ULONG needed = 0;
    return query && query(SystemProcessInformation, buffer.data(),
                          static_cast<ULONG>(buffer.size()), &needed) == 0;
}

bool toolhelpSnapshot() {
    const updater::platform::FileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!snapshot.valid())
        return false;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
    }
    return true;
}

// Idle processes, each started from a folder of its own as figures_probe's "application", which
// waits for one event (at most 120 s) and ends.
class IdleProcesses {
  public:
    IdleProcesses(std::string work, std::string probe)
        : work_(std::move(work)), probe_(std::move(probe)),
          event_("scaling-figures-idle-" + std::to_string(::GetCurrentProcessId())),
          stop_(::CreateEventW(nullptr, TRUE, FALSE, widen(event_).c_str())) {}
    ~IdleProcesses() {
        ::SetEvent(stop_.get());
        for (KernelHandle& process : processes_)
            if (::WaitForSingleObject(process.get(), 10'000) != WAIT_OBJECT_0)
                ::TerminateProcess(process.get(), 1);
    }
    std::size_t count() const { return processes_.size(); }

    bool growTo(std::size_t count) {
        while (processes_.size() < count) {
            const std::string folder = work_ + "\\program-" + std::to_string(processes_.size());
            const std::string executable = folder + "\\Idle.exe";
            if (!::CreateDirectoryW(extendedPath(folder).c_str(), nullptr) ||
                !::CopyFileW(extendedPath(probe_).c_str(), extendedPath(executable).c_str(), TRUE))
                return false;
            std::wstring commandLine = widen("\"" + executable + "\" application " + event_);
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (!::CreateProcessW(widen(executable).c_str(), commandLine.data(), nullptr, nullptr,
                                  FALSE, 0, nullptr, widen(folder).c_str(), &startup, &info))
                return false;
            KernelHandle(info.hThread).reset();
            processes_.emplace_back(info.hProcess);
        }
        // Time for the new ones to reach their wait, so that their starts are not measured.
        ::Sleep(500);
        return true;
    }

  private:
    std::string work_, probe_, event_;
    KernelHandle stop_;
    std::vector<KernelHandle> processes_;
};

struct ScanRow {
    std::size_t others = 0;   // the idle processes started here
    std::size_t listed = 0;   // every process of the machine, as the list gave them
    double list = 0;          // the process list alone
    double snapshot = 0;      // the toolhelp snapshot
    double wholeScan = 0;     // programsRunningFrom: every process examined
    double learning = 0;      // ProgramWatch::learn
    double question = 0;      // ProgramWatch::programsRunning once learned
    std::size_t examined = 0; // by the last question
};

std::size_t processCount() {
    std::size_t count = 0;
    const updater::platform::FileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry))
        ++count;
    return count;
}

std::optional<ScanRow> scanRow(const std::string& install, std::size_t others, int rounds) {
    ScanRow row;
    row.others = others;
    row.listed = processCount();
    const auto none = [](const updater::Result<std::vector<std::string>>& found) {
        return found && found->empty();
    };
    const std::optional<double> list = timed(rounds, listProcesses);
    const std::optional<double> snapshot = timed(rounds, toolhelpSnapshot);
    const std::optional<double> whole =
        timed(rounds, [&] { return none(updater::platform::programsRunningFrom(install)); });
    std::optional<updater::platform::ProgramWatch> watch;
    const std::optional<double> learning = timed(rounds, [&] {
        watch.emplace(install);
        watch->learn();
        return true;
    });
    const std::optional<double> question =
        timed(rounds, [&] { return none(watch->programsRunning()); });
    if (!list || !snapshot || !whole || !learning || !question)
        return std::nullopt;
    row.list = *list;
    row.snapshot = *snapshot;
    row.wholeScan = *whole;
    row.learning = *learning;
    row.question = *question;
    row.examined = watch->lastExamined().size();
    return row;
}

bool reportScan(const std::string& work, const std::string& probe, const std::vector<int>& counts,
                int rounds) {
    const std::string install = work + "\\App";
    if (!::CreateDirectoryW(extendedPath(install).c_str(), nullptr))
        return false;
    IdleProcesses idle(work, probe);
    std::vector<ScanRow> rows;
    for (const int count : counts) {
        if (!idle.growTo(static_cast<std::size_t>(std::max(0, count)))) {
            std::fprintf(stderr, "cannot start %d idle processes\n", count);
            return false;
        }
        const std::optional<ScanRow> row = scanRow(install, idle.count(), rounds);
        if (!row) {
            std::fprintf(stderr, "a look for running programs failed\n");
            return false;
        }
        rows.push_back(*row);
    }
    std::printf("1. The look for programs running from the install directory, against the other\n"
                "   processes running (each idle, from a folder of its own; nothing runs from the\n"
                "   install directory), median of %d:\n",
                rounds);
    std::printf("   %-7s %-7s %10s %10s %11s %10s %10s %9s\n", "started", "listed", "list (ref)",
                "toolhelp", "whole scan", "learning", "question", "examined");
    for (const ScanRow& r : rows)
        std::printf("   %-7zu %-7zu %7.2f ms %7.2f ms %8.2f ms %7.2f ms %7.2f ms %9zu\n", r.others,
                    r.listed, r.list, r.snapshot, r.wholeScan, r.learning, r.question, r.examined);
    if (rows.size() >= 2) {
        const ScanRow& first = rows.front();
        const ScanRow& last = rows.back();
        const double processes = static_cast<double>(last.listed - first.listed);
        if (processes > 0) {
            std::printf(
                "   each process more: the list %.3f ms, the whole scan %.3f ms, the learning "
                "%.3f ms, the question %.3f ms\n",
                (last.list - first.list) / processes,
                (last.wholeScan - first.wholeScan) / processes,
                (last.learning - first.learning) / processes,
                (last.question - first.question) / processes);
            std::printf("   the question less the list: %.2f ms with %zu processes started, "
                        "%.2f ms with %zu\n",
                        first.question - first.list, first.others, last.question - last.list,
                        last.others);
        }
        std::printf("   goal: the question with %zu processes under 5 ms: %s (%.2f ms; the list "
                    "alone %.2f ms)\n",
                    last.others, verdict(last.question < 5), last.question, last.list);
    }
    std::printf("\n");
    return true;
}

// --- 2. the copy against depth and breadth ------------------------------------------------------

constexpr std::uint64_t levelFileSize = 4096;

// `levels` directories, each inside the one before and holding one file.
updater::bench::TreeShape deepTree(int levels) {
    updater::bench::TreeShape tree;
    std::string path;
    for (int level = 0; level < levels; ++level) {
        path += (level ? "\\d" : "d") + std::to_string(level);
        tree.directories.push_back(path);
        tree.files.push_back({path + "\\file.bin", levelFileSize});
    }
    return tree;
}

// `count` directories side by side, one file in each.
updater::bench::TreeShape broadTree(int count) {
    updater::bench::TreeShape tree;
    for (int i = 0; i < count; ++i) {
        const std::string directory = "d" + std::to_string(i);
        tree.directories.push_back(directory);
        tree.files.push_back({directory + "\\file.bin", levelFileSize});
    }
    return tree;
}

// `count` files in the root, no directory: the reference.
updater::bench::TreeShape flatTree(int count) {
    updater::bench::TreeShape tree;
    for (int i = 0; i < count; ++i)
        tree.files.push_back({"file" + std::to_string(i) + ".bin", levelFileSize});
    return tree;
}

struct CopyRow {
    int size = 0;
    double deep = 0, broad = 0, flat = 0;                      // without flushes
    double deepDurable = 0, broadDurable = 0, flatDurable = 0; // as the helper copies
};

std::optional<double> timedCopy(updater::FileSystem& files, const std::string& source,
                                const std::string& target, int rounds) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const LONGLONG started = counterNow();
        const bool copied = updater::copyTree(files, source, target).has_value();
        times.push_back(millisecondsSince(started));
        static_cast<void>(updater::systemFileSystem().removeTree(target));
        if (!copied)
            return std::nullopt;
    }
    return median(times);
}

bool reportCopy(const std::string& work, const std::vector<int>& sizes, int rounds) {
    updater::bench::UnflushedFileSystem unflushed;
    updater::FileSystem& durable = updater::systemFileSystem();
    std::vector<CopyRow> rows;
    for (const int size : sizes) {
        CopyRow row;
        row.size = size;
        const struct {
            updater::bench::TreeShape shape;
            double* plain;
            double* flushed;
        } trees[] = {{deepTree(size), &row.deep, &row.deepDurable},
                     {broadTree(size), &row.broad, &row.broadDurable},
                     {flatTree(size), &row.flat, &row.flatDurable}};
        for (const auto& tree : trees) {
            const std::string source = work + "\\tree";
            const std::string target = work + "\\copy";
            if (!updater::bench::writeTree(source, tree.shape, 21)) {
                std::fprintf(stderr, "cannot write a tree of %d under %s\n", size, source.c_str());
                return false;
            }
            const std::optional<double> plain = timedCopy(unflushed, source, target, rounds);
            const std::optional<double> flushed = timedCopy(durable, source, target, rounds);
            static_cast<void>(updater::systemFileSystem().removeTree(source));
            if (!plain || !flushed) {
                std::fprintf(stderr, "a copy of a tree of %d failed\n", size);
                return false;
            }
            *tree.plain = *plain;
            *tree.flushed = *flushed;
        }
        rows.push_back(row);
    }
    std::printf("2. The staged tree copy (copyTree) against the tree's shape, %llu-byte files,\n"
                "   median of %d: N levels (one directory and one file a level), N directories\n"
                "   side by side (one file in each), and N files in the root (the reference)\n",
                static_cast<unsigned long long>(levelFileSize), rounds);
    std::printf("   %-5s %12s %12s %12s %10s %10s   %s\n", "N", "deep", "broad", "flat (ref)",
                "deep/flat", "broad/flat", "with the flushes: deep, broad, flat");
    for (const CopyRow& r : rows)
        std::printf("   %-5d %9.1f ms %9.1f ms %9.1f ms %10.2f %10.2f   %.0f, %.0f, %.0f ms\n",
                    r.size, r.deep, r.broad, r.flat, r.deep / r.flat, r.broad / r.flat,
                    r.deepDurable, r.broadDurable, r.flatDurable);
    if (rows.size() >= 2) {
        const CopyRow& first = rows.front();
        const CopyRow& last = rows.back();
        const auto perLevel = [](double ms, int n) { return ms * 1000.0 / n; };
        std::printf("   a level costs %.0f us at %d levels and %.0f us at %d (%.2fx); a directory "
                    "side by side %.0f us and %.0f us (%.2fx)\n",
                    perLevel(first.deep, first.size), first.size, perLevel(last.deep, last.size),
                    last.size, perLevel(last.deep, last.size) / perLevel(first.deep, first.size),
                    perLevel(first.broad, first.size), perLevel(last.broad, last.size),
                    perLevel(last.broad, last.size) / perLevel(first.broad, first.size));
    }
    std::printf("\n");
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> positional;
    std::string processes = "0,50,100,200", levels = "50,100,200,400";
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = narrow(argv[i]);
        if (i + 1 < argc && argument == "--processes")
            processes = narrow(argv[++i]);
        else if (i + 1 < argc && argument == "--levels")
            levels = narrow(argv[++i]);
        else if (i + 1 < argc && argument == "--rounds")
            rounds = std::max(1, std::atoi(narrow(argv[++i]).c_str()));
        else
            positional.push_back(argument);
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "usage: scaling_figures WORK-DIRECTORY PROBE-EXE [--processes LIST] "
                             "[--levels LIST] [--rounds N]\n");
        return 2;
    }
    const std::string& work = positional[0];
    if (!::CreateDirectoryW(extendedPath(work).c_str(), nullptr)) {
        std::fprintf(stderr, "cannot make %s (it must not exist)\n", work.c_str());
        return 1;
    }
    const std::vector<int> counts = numbers(processes);
    const std::vector<int> sizes = numbers(levels);
    bool ok = counts.empty() || reportScan(work, positional[1], counts, rounds);
    ok = ok && (sizes.empty() || reportCopy(work, sizes, rounds));
    static_cast<void>(updater::systemFileSystem().removeTree(work));
    return ok ? 0 : 1;
}
