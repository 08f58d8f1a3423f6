// Hostile and unlucky input handed to the real updater.exe under Wine: each is refused before
// anything is touched, and a refused plan's failed marker lands only where it may.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/plan_fixture.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::hostile_input_e2e_cases {
namespace {

const std::string refusedMarker =
    R"({"status":"failed","version":"1.2.3","reason":"helper_validation"})";

// The table below runs in this many slices, each a test of its own that takes every fifth case,
// so that CTest runs them side by side: one after another they were the Windows tests' longest.
constexpr std::size_t refusedPlanSlices = 5;
class refusedPlans : public ::testing::TestWithParam<std::size_t> {};

// Each case replaces one option of a valid plan (the later value wins), or takes away what the
// plan names, and must end with exit 1 and nothing on disk changed but, where
// `markerAtStatusPath` says so, the failed marker at the status path (no temporary file beside
// it).
TEST_P(refusedPlans, touchNothingAndWriteTheMarkerOnlyWhereItMayGo) {
    struct Case {
        std::string label;
        std::string option; // name and value, appended to the valid plan
        bool markerAtStatusPath;
        std::string marker = refusedMarker;
        std::function<void(const Plan&)> arrange = {}; // before the run and its snapshot
        // An option about the case's own plan, appended after `option`.
        std::function<std::string(const Plan&)> optionOfPlan = {};
    };
    Plan layout("hostile-layout");
    const std::string root = layout.root.path();
    const std::string drive = root.substr(0, 2);
    const std::string afterDrive = root.substr(2);
    const std::vector<Case> cases = {
        {"executable is the NUL device", " --executable-name NUL.exe", true},
        {"executable is a console device", " --executable-name CONIN$.exe", true},
        {"executable is a COM port", " --executable-name com1.Exe", true},
        {"staged spelled with \\\\?\\ inside the install directory",
         " --staged-directory " + inQuotes("\\\\?\\" + root + "\\App\\new"), true},
        {"staged spelled with \\\\?\\ as the install directory's parent",
         " --staged-directory " + inQuotes("\\\\?\\" + root), true},
        {"staged in the device namespace", " --staged-directory " + inQuotes("\\\\.\\" + root),
         true},
        {"staged in the NT namespace", " --staged-directory " + inQuotes("\\??\\" + root + "\\S"),
         true},
        {"staged relative", " --staged-directory Staged", true},
        {"staged drive-relative", " --staged-directory " + drive + "Staged", true},
        {"staged rooted without a drive", " --staged-directory " + inQuotes(afterDrive), true},
        {"staged named after a device", " --staged-directory " + inQuotes(root + "\\con"), true},
        {"status inside the backup path",
         " --status-path " + inQuotes(root + "\\App.update-backup-1.2.3\\update-result.json"),
         false},
        {"status inside the install directory",
         " --status-path " + inQuotes(root + "\\App\\update-result.json"), false},
        {"status inside the install directory through \\\\?\\",
         " --status-path " + inQuotes("\\\\?\\" + root + "\\App\\update-result.json"), false},
        {"status inside the staged directory",
         " --status-path " + inQuotes(root + "\\Staged\\sub\\update-result.json"), false},
        {"status relative", " --status-path update-result.json --staged-directory Staged", false},
        {"status with another name", " --status-path " + inQuotes(root + "\\Data\\result.json"),
         false},
        {"install directory with a lone surrogate",
         " --current-directory " + inQuotes(root + "\\App\xED\xA0\x80"), true},
        {"version that reads as an option", " --version --silent", true,
         R"({"status":"failed","version":"--silent","reason":"helper_validation"})"},
        {"empty version", " --version \"\"", true,
         R"({"status":"failed","version":"","reason":"helper_validation"})"},
        {"executable with another extension", " --executable-name tool.exe.bak", true},
        {"backup elsewhere than beside the install directory",
         " --backup-directory " + inQuotes(root + "\\elsewhere\\App.update-backup-1.2.3"), true},
        {"staged executable missing", "", true, refusedMarker,
         [](const Plan& p) { removeEverything(p.staged + "\\Tool.exe"); }},
        {"install directory missing", "", true, refusedMarker,
         [](const Plan& p) { removeEverything(p.current); }},
        {"status path in another case than the file's",
         "",
         false,
         refusedMarker,
         {},
         [](const Plan& p) {
             return " --status-path " + inQuotes(p.root / "Data\\Update-Result.json");
         }},
    };
    for (std::size_t index = GetParam(); index < cases.size(); index += refusedPlanSlices) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.label);
        Plan plan("hostile");
        if (c.arrange)
            c.arrange(plan);
        const Tree before = plan.snapshot();
        // In the plan's root, so that a marker written relative to the helper's working
        // directory would show in the snapshot.
        const std::string option = c.option + (c.optionOfPlan ? c.optionOfPlan(plan) : "");
        EXPECT_EQ(runUpdater(plan.arguments() + option, plan.root.path()), 1u);
        Tree after = plan.snapshot();
        if (c.markerAtStatusPath) {
            EXPECT_EQ(readWholeFile(plan.statusPath), c.marker);
            after.erase("Data");
            after.erase("Data\\update-result.json");
        }
        EXPECT_EQ(after, before);
    }
}

INSTANTIATE_TEST_SUITE_P(hostileInput, refusedPlans,
                         ::testing::Range<std::size_t>(0, refusedPlanSlices));

TEST(hostileInput, aProcessIdAbove32BitsIsRefusedAsInvalid) {
    Plan plan("hostile-pid");
    const Tree before = plan.snapshot();
    // 2^32 + 42 would otherwise be cut to 42, which names some other process.
    EXPECT_EQ(runUpdater(plan.arguments("4294967338")), 2u);
    EXPECT_EQ(runUpdater(plan.arguments("4294967296")), 2u);
    EXPECT_EQ(plan.snapshot(), before);
}

// A plan whose staged executable is the sample_app fixture that runs for 6 s, past the 5 s
// watch, and then ends by itself; once the helper has ended, the test waits for the new version,
// if it was started, before the scratch tree goes.
struct RunnableUpdate : Plan {
    explicit RunnableUpdate(std::string_view label) : Plan(label) {
        EXPECT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                                platform::extendedPath(staged + "\\Tool.exe").c_str(), FALSE));
        EXPECT_TRUE(writeWholeFile(staged + "\\Tool.exe.cfg",
                                   "report=" + (root / "new-version.txt") + "\nsleep=6000\n"));
    }
    ~RunnableUpdate() {
        // The report is renamed into place whole when the new version starts, and the helper
        // has ended: no report means it was never started.
        if (const std::optional<std::string> text = readWholeFile(root / "new-version.txt")) {
            const Report report = parseReport(*text);
            const platform::KernelHandle process(::OpenProcess(
                SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(report.at("pid")))));
            if (process.valid())
                ::WaitForSingleObject(process.get(), 15000);
        }
    }
};

TEST(hostileInput, aTwoHundredLevelTreeWithAnEmptyFileAtItsBottomIsCopiedWhole) {
    RunnableUpdate update("hostile-deep");
    std::string deep = update.staged;
    for (int level = 0; level < 200; ++level)
        deep += "\\d";
    ASSERT_TRUE(makeDirectories(deep));
    ASSERT_TRUE(writeWholeFile(deep + "\\empty.dat", ""));
    const Tree staged = treeOf(update.staged);
    EXPECT_EQ(runUpdater(update.arguments() + " --silent"), 0u);
    EXPECT_EQ(treeOf(update.current), staged);
    EXPECT_EQ(readWholeFile(update.current + deep.substr(update.staged.size()) + "\\empty.dat"),
              "");
    EXPECT_FALSE(pathExists(update.backup));
}

TEST(hostileInput, aCommandLineOfTheLongestLengthWindowsTakesIsReadWhole) {
    RunnableUpdate update("hostile-long-line");
    const std::string exe = updaterExecutable();
    // 32,767 characters with the terminating zero: an unrecognised option pads the line, and the
    // real options come after it, so a line cut short would lose them.
    const std::string rest = update.arguments() + " --silent";
    const std::string head = inQuotes(exe) + " --padding ";
    const std::size_t padding = 32766 - head.size() - rest.size();
    const std::string commandLine = head + std::string(padding, 'x') + rest;
    ASSERT_EQ(commandLine.size(), 32766u);
    EXPECT_EQ(runProgram(exe, commandLine, std::chrono::seconds(60)), 0u);
    EXPECT_FALSE(pathExists(update.backup));
    EXPECT_EQ(readWholeFile(update.current + "\\Tool.exe.cfg").has_value(), true);
}

// Changes a staged file over and over, on a thread of the test program (a Win32 program like the
// helper, so the wineserver applies the sharing rules between them as Windows would), until it is
// stopped or `change` returns false; 60 s at most. The first change is made before the
// constructor returns, so the file is already changing when the helper starts.
class StagedFileChanger {
  public:
    explicit StagedFileChanger(std::function<bool()> change) : change_(std::move(change)) {
        running_ = change_();
        changes_ = running_ ? 1 : 0;
        thread_ = std::thread([this] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (running_ && std::chrono::steady_clock::now() < end && change_()) {
                ++changes_;
                ::Sleep(1);
            }
        });
    }
    ~StagedFileChanger() { stop(); }
    // Ends the changes; how many times `change` returned true.
    std::uint64_t stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        return changes_;
    }

  private:
    std::function<bool()> change_;
    std::atomic<bool> running_ = true;
    std::atomic<std::uint64_t> changes_ = 0;
    std::thread thread_;
};

// Bytes that differ throughout, so that a file put together from two versions shows.
std::string patterned(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = random();
        for (std::size_t i = 0; i < 8 && at + i < size; ++i)
            bytes[at + i] = static_cast<char>(word >> (8 * i));
    }
    return bytes;
}

constexpr std::size_t bigStagedSize = 32 * 1024 * 1024;

// A staged file another program keeps appending to: the copy cannot take one version of it, and
// must not install any part of it as if it were the file. Files are opened sharing reading alone,
// so the helper cannot open one that is open for writing: the update fails with the sharing
// violation and the old version is back at the install path, whole.
TEST(hostileInput, aStagedFileBeingWrittenFailsTheUpdateUncopiedAndTheOldVersionStays) {
    RunnableUpdate plan("hostile-growing");
    const std::string big = plan.staged + "\\Big.dat";
    const std::string initial = patterned(bigStagedSize, 1);
    ASSERT_TRUE(writeWholeFile(big, initial));
    const Tree installed = treeOf(plan.current);

    const platform::FileHandle appender(
        ::CreateFileW(platform::extendedPath(big).c_str(), FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(appender.valid());
    const std::string block = patterned(4096, 2);
    StagedFileChanger changer([&] {
        DWORD written = 0;
        return ::WriteFile(appender.get(), block.data(), static_cast<DWORD>(block.size()), &written,
                           nullptr) != FALSE;
    });
    const std::string log = plan.root / "update.log";
    const std::optional<std::uint32_t> exitCode =
        runUpdater(plan.arguments() + " --silent --log-file " + inQuotes(log));
    const std::uint64_t appended = changer.stop();

    EXPECT_EQ(exitCode, 1u);
    EXPECT_EQ(readWholeFile(plan.statusPath),
              R"({"status":"failed","version":"1.2.3","reason":"helper_replace"})");
    EXPECT_NE(readWholeFile(log).value_or("").find(
                  "stage helper_replace failed: win32 error 32: Sharing violation."),
              std::string::npos)
        << readWholeFile(log).value_or("no log");
    EXPECT_GT(appended, 1u);
    // The old version is back whole, and nothing of the file that grew was kept.
    if (const std::optional<std::string> copied = readWholeFile(plan.current + "\\Big.dat")) {
        const std::string now = readWholeFile(big).value_or("");
        ADD_FAILURE() << "installed " << copied->size() << " bytes of a staged file that grew from "
                      << initial.size() << " to " << now.size() << " bytes (" << appended
                      << " appends); a prefix of it: " << now.starts_with(*copied);
    }
    EXPECT_TRUE(treeOf(plan.current) == installed); // not printed: the new tree holds 32 MiB
    EXPECT_FALSE(pathExists(plan.backup));
}

// A staged file replaced whole (a rename over it), over and over, while the copy runs. The copy
// takes the one version it opened, byte for byte: while the helper holds the file open, a rename
// over it is refused (the helper's handle does not share deletion), and its length is that of
// the file it holds. A rename at the very moment of the open makes the open fail with a sharing
// violation, and one between the listing of its directory and the open gives the helper another
// file than the listing named ("staged tree changed during the copy"): the update then fails,
// and the old version is back whole. Either way, never a mix.
TEST(hostileInput, aStagedFileReplacedWhileItIsCopiedIsInstalledAsOneWholeVersionOrNotAtAll) {
    RunnableUpdate update("hostile-replaced");
    const std::string big = update.staged + "\\Big.dat";
    // Each version starts with its number, and differs from the others throughout.
    const auto version = [](int number) {
        const std::string head = "version " + std::to_string(number) + "\n";
        return head + patterned(bigStagedSize - 4096 * number - head.size(), number);
    };
    ASSERT_TRUE(writeWholeFile(big, version(0)));
    ASSERT_TRUE(writeWholeFile(update.root / "version-1", version(1)));
    ASSERT_TRUE(writeWholeFile(update.root / "version-2", version(2)));
    const Tree installed = treeOf(update.current);

    // A hard link to a version written once makes each replacement a rename, so that one is
    // tried every millisecond or so while the copy reads the file.
    const std::string next = update.root / "next";
    const std::wstring nextWide = platform::extendedPath(next);
    const std::wstring bigWide = platform::extendedPath(big);
    int replacements = 0;
    std::vector<DWORD> refusals;
    StagedFileChanger changer([&] {
        if (pathExists(update.root / "new-version.txt"))
            return false; // copied and started: nothing more to change under the copy
        const int number = 1 + replacements % 2;
        if (!pathExists(next) &&
            !::CreateHardLinkW(
                nextWide.c_str(),
                platform::extendedPath(update.root / ("version-" + std::to_string(number))).c_str(),
                nullptr))
            return false;
        if (::MoveFileExW(nextWide.c_str(), bigWide.c_str(), MOVEFILE_REPLACE_EXISTING))
            ++replacements;
        else
            refusals.push_back(::GetLastError());
        return true;
    });
    const std::string log = update.root / "update.log";
    const std::optional<std::uint32_t> exitCode =
        runUpdater(update.arguments() + " --silent --log-file " + inQuotes(log));
    const std::uint64_t tries = changer.stop();
    std::printf("exit code %d; %llu tries: %d replacements, %zu refused (first code %lu)\n",
                exitCode ? static_cast<int>(*exitCode) : -1, static_cast<unsigned long long>(tries),
                replacements, refusals.size(),
                refusals.empty() ? 0ul : static_cast<unsigned long>(refusals.front()));
    EXPECT_GT(replacements, 0);

    if (exitCode == 0u) {
        const std::string copied = readWholeFile(update.current + "\\Big.dat").value_or("");
        const int number = copied.starts_with("version ") ? std::atoi(copied.c_str() + 8) : -1;
        SCOPED_TRACE("installed version " + std::to_string(number));
        EXPECT_TRUE(number >= 0 && number <= 2 && copied == version(number));
    } else {
        EXPECT_EQ(exitCode, 1u);
        const std::string written = readWholeFile(log).value_or("no log");
        EXPECT_TRUE(
            written.find("stage helper_replace failed: win32 error 32: Sharing violation.") !=
                std::string::npos ||
            written.find("stage helper_replace failed: staged tree changed during the "
                         "copy") != std::string::npos)
            << written;
        EXPECT_EQ(readWholeFile(update.statusPath),
                  R"({"status":"failed","version":"1.2.3","reason":"helper_replace"})");
        EXPECT_EQ(treeOf(update.current), installed);
        EXPECT_FALSE(pathExists(update.backup));
    }
}

// --- On demand: minutes and gigabytes, so disabled in the default run ------------------------
//
//   tools/wine-run build/windows/tests/e2e_tests.exe
//       --gtest_also_run_disabled_tests --gtest_filter='hostileInput.DISABLED_*'
//
// with the prefix's server started first (docs/reliability.md says how). Each prints the helper's
// wall time and the copy's time as the helper's log tells it.

// The helper's log line that ends with `text`: its milliseconds since the start.
std::optional<long> loggedAt(const std::string& log, std::string_view text) {
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string_view line(log.data() + start, end - start);
        if (line.find(text) != std::string_view::npos)
            return std::atol(std::string(line.substr(0, 8)).c_str());
        start = end + 1;
    }
    return std::nullopt;
}

// Runs the helper over a large plan, bounded by 10 minutes, and prints its figures.
std::optional<std::uint32_t> runLargeUpdate(const RunnableUpdate& update, std::string_view what) {
    const std::string exe = updaterExecutable();
    const std::string log = update.root / "update.log";
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::uint32_t> exitCode = runProgram(
        exe, inQuotes(exe) + update.arguments() + " --silent --log-file " + inQuotes(log),
        std::chrono::minutes(10));
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const std::string text = readWholeFile(log).value_or("");
    const auto between = [&](std::string_view first, std::string_view second) {
        const std::optional<long> from = loggedAt(text, first), to = loggedAt(text, second);
        return from && to ? *to - *from : -1L;
    };
    std::printf("%.*s: exit code %d, helper %lld ms in all, copy %ld ms, clean-up %ld ms\n",
                static_cast<int>(what.size()), what.data(),
                exitCode ? static_cast<int>(*exitCode) : -1, static_cast<long long>(wall.count()),
                between("moved the install directory to", "the staged tree stands in the install"),
                between("still runs after 5 s", "update completed"));
    return exitCode;
}

TEST(hostileInput, DISABLED_twentyThousandStagedFilesAreCopiedByteForByte) {
    RunnableUpdate update("hostile-20000");
    // 100 directories of 200 files beside the executable, of 0 to 4 KiB each, each one different.
    std::mt19937_64 random(20000);
    for (int directory = 0; directory < 100; ++directory) {
        const std::string path = update.staged + "\\d" + std::to_string(directory);
        ASSERT_TRUE(makeDirectories(path));
        for (int file = 0; file < 200; ++file) {
            const std::string bytes = std::to_string(directory * 200 + file) + "\n" +
                                      patterned(random() % 4096, random());
            ASSERT_TRUE(writeWholeFile(path + "\\f" + std::to_string(file) + ".dat", bytes));
        }
    }
    const Tree staged = treeOf(update.staged);
    ASSERT_EQ(staged.size(), 100u + 20000u + 2u); // and Tool.exe, Tool.exe.cfg

    EXPECT_EQ(runLargeUpdate(update, "20,000 files"), 0u);
    const Tree installed = treeOf(update.current);
    std::size_t differing = 0;
    for (const auto& [path, bytes] : staged) {
        const auto found = installed.find(path);
        differing += found == installed.end() || found->second != bytes;
    }
    EXPECT_EQ(installed.size(), staged.size());
    EXPECT_EQ(differing, 0u);
    EXPECT_FALSE(pathExists(update.backup));
    EXPECT_FALSE(pathExists(update.staged));
}

// A file of 4 GiB and a bit, made with SetEndOfFile, which Wine turns into an ftruncate: the file
// is sparse on the Linux side and costs only its marks. The marks stand where a length or an
// offset kept in 32 bits would go wrong: across 2^32 and past it, and at the very end.
TEST(hostileInput, DISABLED_aSparseStagedFileOverFourGiBIsCopiedByteForByte) {
    RunnableUpdate update("hostile-4gib");
    const std::string big = update.staged + "\\Big.dat";
    constexpr std::uint64_t fourGiB = std::uint64_t{1} << 32;
    constexpr std::uint64_t length = fourGiB + 3 * 1024 * 1024 + 5;
    const std::pair<std::uint64_t, std::string> marks[] = {{0, "start"},
                                                           {fourGiB - 3, "across 2^32"},
                                                           {fourGiB + 70000, "past 2^32"},
                                                           {length - 3, "end"}};
    {
        const platform::FileHandle file(::CreateFileW(platform::extendedPath(big).c_str(),
                                                      GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file.valid());
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(length);
        ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(file.get()));
        for (const auto& [offset, text] : marks) {
            at.QuadPart = static_cast<LONGLONG>(offset);
            DWORD written = 0;
            ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
            ASSERT_TRUE(::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()),
                                    &written, nullptr));
            ASSERT_EQ(written, text.size());
        }
    }

    EXPECT_EQ(runLargeUpdate(update, "a sparse file of 4 GiB and 3 MiB"), 0u);
    // The staged file is gone with the staged directory: the copy is compared, piece by piece,
    // with what the staged file held, zeros but for the marks.
    const platform::FileHandle copied(
        ::CreateFileW(platform::extendedPath(update.current + "\\Big.dat").c_str(), GENERIC_READ,
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(copied.valid());
    LARGE_INTEGER copiedLength{};
    ASSERT_TRUE(::GetFileSizeEx(copied.get(), &copiedLength));
    EXPECT_EQ(static_cast<std::uint64_t>(copiedLength.QuadPart), length);
    constexpr std::size_t piece = 16 * 1024 * 1024;
    std::string expected, actual(piece, '\0');
    std::uint64_t differingPieces = 0;
    for (std::uint64_t at = 0; at < length; at += piece) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - at));
        expected.assign(size, '\0');
        for (const auto& [offset, text] : marks) {
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (offset + i >= at && offset + i < at + size)
                    expected[static_cast<std::size_t>(offset + i - at)] = text[i];
            }
        }
        DWORD got = 0;
        ASSERT_TRUE(
            ::ReadFile(copied.get(), actual.data(), static_cast<DWORD>(size), &got, nullptr));
        ASSERT_EQ(got, size) << "at " << at;
        differingPieces += std::string_view(actual.data(), size) != expected;
    }
    EXPECT_EQ(differingPieces, 0u);
    EXPECT_FALSE(pathExists(update.backup));
    EXPECT_FALSE(pathExists(update.staged));
}

} // namespace
} // namespace updater::testing::hostile_input_e2e_cases
