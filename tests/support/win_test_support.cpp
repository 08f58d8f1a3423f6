/*
 * Gives the tests direct Win32 access to files, processes, the registry and fixture reports, with
 * UTF-8 text at the interface and UTF-16 at the system calls. A test usually makes a scratch
 * directory, fills it, starts a program, waits for its exit code or report, and compares what is
 * left on disk. Most file helpers go through the extended path form. Failures come back as empty
 * optionals, false or an empty process handle, so a test must check them. The scratch directory's
 * destructor removes its tree, so programs working in it should have ended by then.
 */
#include "support/win_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <thread>
#include <vector>

#include "marker/outcome.h"
#include "platform/win32/wide.h"

namespace updater::testing {

namespace win_test_support_internal {
namespace {

// Ordinary stretches of text go through platform::widen, and each three-byte surrogate form
// between them is turned into one UTF-16 unit by hand. start marks the first byte not yet
// converted.
std::wstring widenKeepingLoneSurrogates(std::string_view text) {
    std::wstring out;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        // UTF-8 would encode U+D800 to U+DFFF as ED A0 80 to ED BF BF, which strict UTF-8 forbids.
        // ED followed by 80 to 9F is an ordinary character and stays with the normal conversion.
        if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && b2 >= 0x80 && b2 <= 0xBF) {
            out += platform::widen(text.substr(start, i - start));
            // The lead byte ED supplies the top bits 0xD000, and the other two bytes give six bits
            // each. ED A0 80 becomes 0xD000 | 0x800 | 0 = 0xD800, and ED BF BF becomes 0xDFFF.
            out.push_back(static_cast<wchar_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F)));
            // Skips two bytes here and the third through the loop's own increment, while start
            // moves to the byte after the sequence.
            i += 2;
            start = i + 1;
        }
    }
    out += platform::widen(text.substr(start));
    return out;
}

} // namespace
} // namespace win_test_support_internal

// Nothing inside is escaped, so the text should hold no quotes and not end in a backslash, which
// would escape the closing quote under the usual argument parsing.
std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Expects an absolute path: "/a/b" becomes "Z:\a\b", while a relative one would be taken relative
// to the drive's current directory.
std::string windowsPathOf(std::string_view unixPath) {
    std::string out = "Z:";
    for (char c : unixPath)
        out.push_back(c == '/' ? '\\' : c);
    return out;
}

std::string updaterExecutable() {
    return windowsPathOf(UPDATER_BUILD_DIR "/updater.exe");
}

std::string fixtureExecutable(std::string_view name) {
    return windowsPathOf(UPDATER_BUILD_DIR "/fixtures/") + std::string(name) + ".exe";
}

// Swaps the scratch root for the drive letter and keeps the rest, separator included: root +
// "\x\f" becomes "Y:\x\f".
std::string onSecondDrive(std::string_view path) {
    const std::string root = windowsPathOf(UPDATER_BUILD_DIR "/test-scratch");
    EXPECT_TRUE(path.starts_with(root)) << path;
    return "Y:" + std::string(path.substr(root.size()));
}

std::string shortPathOf(std::string_view path) {
    const std::wstring wide = platform::widen(path);
    // Room for the longest path Windows can handle, so one call is enough and no size query is
    // needed.
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        ::GetShortPathNameW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    EXPECT_NE(length, 0u) << path;
    // On success the returned length leaves out the terminating null, so this cuts the buffer to
    // the path alone.
    buffer.resize(length);
    return platform::narrow(buffer);
}

ScratchDirectory::ScratchDirectory(std::string_view label) {
    // Shared by all objects of the process, and atomic so that directories made on several threads
    // get different numbers.
    static std::atomic<int> counter{0};
    const std::string root = windowsPathOf(UPDATER_BUILD_DIR "/test-scratch");
    makeDirectories(root);
    // The directory is this object's own from its creation: a name already taken (by another
    // test program, or left by an interrupted run) is passed over, never emptied and reused.
    // Process ids alone do not make names unique: Wine reuses them, and every server session
    // starts them again at 32. tools/test empties the scratch root before the tests start.
    const std::string stem =
        root + "\\" + std::string(label) + "-" + std::to_string(::GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        path_ = stem + std::to_string(counter++);
        if (::CreateDirectoryW(platform::extendedPath(path_).c_str(), nullptr) ||
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

ScratchDirectory::~ScratchDirectory() {
    removeEverything(path_);
}

std::optional<std::string> readWholeFile(std::string_view path) {
    // Sharing read, write and delete lets a test read a file that another program still holds
    // open, and does not stop that program from renaming or deleting it meanwhile.
    platform::FileHandle file(::CreateFileW(platform::extendedPath(path).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
    if (!file.valid())
        return std::nullopt;
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the count has to be checked as
    // well as the result. An empty file therefore gives an empty string, not nullopt.
    while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
    return out;
}

bool writeWholeFile(std::string_view path, std::string_view bytes) {
    // CREATE_ALWAYS replaces any earlier content, and the share mode of 0 keeps others from
    // opening the file until the handle closes.
    platform::FileHandle file(::CreateFileW(platform::extendedPath(path).c_str(), GENERIC_WRITE, 0,
                                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
    if (!file.valid())
        return false;
    DWORD written = 0;
    return ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
}

// Creates each prefix of the path in turn. The single results are ignored, because a directory
// that already exists also makes the call fail; the attribute check at the end decides.
bool makeDirectories(std::string_view path) {
    std::string current;
    std::size_t start = 0;
    while (start <= path.size()) {
        // For "Z:\a\b" end takes the values 2, 4 and 6: the bare drive is skipped, then "Z:\a" and
        // "Z:\a\b" are created.
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        current = std::string(path.substr(0, end));
        if (end > 2) // skip the bare drive "Z:"
            ::CreateDirectoryW(platform::extendedPath(current).c_str(), nullptr);
        start = end + 1;
    }
    const DWORD attributes = ::GetFileAttributesW(platform::extendedPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool pathExists(std::string_view path) {
    return attributesOfPath(path) != INVALID_FILE_ATTRIBUTES;
}

std::uint32_t attributesOfPath(std::string_view path) {
    return ::GetFileAttributesW(platform::extendedPath(path).c_str());
}

// Works depth first, since a directory must be empty before it can be removed. A link to a
// directory takes the file branch, where DeleteFileW refuses it and RemoveDirectoryW then removes
// the link alone. Nothing is reported, so a caller that depends on the removal must check for
// itself.
void removeEverything(std::string_view path) {
    const std::wstring wide = platform::extendedPath(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // Windows refuses to delete a read-only file, so the attribute is cleared first and the others
    // are kept.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    // A directory link is removed as itself, never entered.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW entry;
        std::vector<std::string> names;
        platform::FindHandle find(::FindFirstFileW((wide + L"\\*").c_str(), &entry));
        if (find.valid()) {
            do {
                const std::wstring_view name = entry.cFileName;
                if (name != L"." && name != L"..")
                    names.push_back(platform::narrow(name));
            } while (::FindNextFileW(find.get(), &entry));
        }
        // The names are collected and the search closed before anything is deleted, because an
        // open search handle can keep the directory from being removed.
        find.reset();
        for (const std::string& name : names)
            removeEverything(std::string(path) + "\\" + name);
        ::RemoveDirectoryW(wide.c_str());
    } else if (!::DeleteFileW(wide.c_str())) {
        ::RemoveDirectoryW(wide.c_str());
    }
}

namespace win_test_support_internal {
namespace {

// The prefix carries the path relative to the starting directory, so a file f in d gets the key
// "d\f" at any depth.
void addTree(Tree& out, const std::string& directory, const std::string& prefix) {
    WIN32_FIND_DATAW entry;
    platform::FindHandle find(
        ::FindFirstFileW((platform::extendedPath(directory) + L"\\*").c_str(), &entry));
    if (!find.valid())
        return;
    do {
        const std::string name = platform::narrow(entry.cFileName);
        // In a do-while loop, continue still evaluates the condition, which fetches the next
        // entry.
        if (name == "." || name == "..")
            continue;
        const std::string path = directory + "\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out[prefix + name] = directoryInTree;
            addTree(out, path, prefix + name + "\\");
        } else {
            out[prefix + name] = readWholeFile(path).value_or("<unreadable>");
        }
    } while (::FindNextFileW(find.get(), &entry));
}

} // namespace
} // namespace win_test_support_internal

Tree treeOf(const std::string& directory) {
    Tree out;
    win_test_support_internal::addTree(out, directory, "");
    return out;
}

StartedProcess startProgram(std::string_view application, std::string_view commandLine,
                            std::string_view workingDirectory, std::uint32_t creationFlags) {
    // CreateProcessW may write into it. A lone surrogate written in its WTF-8 form reaches the
    // program as the lone UTF-16 unit it stands for.
    std::wstring commandLineBuffer =
        win_test_support_internal::widenKeepingLoneSurrogates(commandLine);
    const std::wstring applicationWide = platform::widen(application);
    const std::wstring directoryWide = platform::widen(workingDirectory);
    // The NUL handles must be inheritable, and CreateProcessW must be told to inherit handles, or
    // the child's standard handles would not be valid in it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    platform::FileHandle nulIn(::CreateFileW(L"NUL", GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                             OPEN_EXISTING, 0, nullptr));
    platform::FileHandle nulOut(::CreateFileW(L"NUL", GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                              OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nulIn.get();
    startup.hStdOutput = nulOut.get();
    startup.hStdError = nulOut.get();
    PROCESS_INFORMATION info{};
    StartedProcess started;
    if (!::CreateProcessW(applicationWide.c_str(), commandLineBuffer.data(), nullptr, nullptr, TRUE,
                          creationFlags, nullptr,
                          directoryWide.empty() ? nullptr : directoryWide.c_str(), &startup,
                          &info)) {
        // Rare under Wine with many tests at once: say why, since the test only sees "no process".
        const DWORD error = ::GetLastError();
        std::fprintf(stderr, "CreateProcessW of %s failed with %lu\n",
                     std::string(application).c_str(), static_cast<unsigned long>(error));
        return started;
    }
    ::CloseHandle(info.hThread);
    // From here the returned object owns the process handle, which keeps the exit code available
    // after the process has ended.
    started.process.reset(info.hProcess);
    started.id = info.dwProcessId;
    return started;
}

// An empty result also covers a process that never started and a failed query, so it does not by
// itself prove that the program is still running.
std::optional<std::uint32_t> waitForExit(const StartedProcess& process,
                                         std::chrono::milliseconds limit) {
    if (!process.process.valid())
        return std::nullopt;
    if (::WaitForSingleObject(process.process.get(), static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.process.get(), &code))
        return std::nullopt;
    return code;
}

std::optional<std::uint32_t> runProgram(std::string_view application, std::string_view commandLine,
                                        std::chrono::milliseconds limit,
                                        std::string_view workingDirectory,
                                        std::uint32_t creationFlags) {
    StartedProcess process =
        startProgram(application, commandLine, workingDirectory, creationFlags);
    const std::optional<std::uint32_t> code = waitForExit(process, limit);
    // Also reached when the program never started; terminate does nothing for an empty handle.
    if (!code)
        terminate(process);
    return code;
}

std::optional<std::uint32_t> endTheWineSession() {
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    const std::string wineboot =
        platform::narrow(std::wstring_view(system, length)) + "\\wineboot.exe";
    return runProgram(wineboot, inQuotes(wineboot) + " --end-session", std::chrono::seconds(30));
}

std::optional<std::string> runOnceValue(HKEY root, std::string_view name) {
    wchar_t data[1024];
    // RegGetValueW counts in bytes, here 2048, which holds 1023 characters and the null. A longer
    // value fails the call and looks like a missing one.
    DWORD size = sizeof data;
    if (::RegGetValueW(root, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                       platform::widen(name).c_str(), RRF_RT_REG_SZ, nullptr, data,
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    return platform::narrow(data);
}

std::vector<std::string> repairFoldersFor(std::string_view parent,
                                          std::string_view installDirectory) {
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry{};
    const platform::FindHandle find(::FindFirstFileW(
        platform::widen(std::string(parent) + "\\updater-repair-*").c_str(), &entry));
    for (bool more = find.valid(); more; more = ::FindNextFileW(find.get(), &entry)) {
        const std::string folder = std::string(parent) + "\\" + platform::narrow(entry.cFileName);
        const std::optional<std::string> text = readWholeFile(folder + "\\repair.json");
        const std::optional<outcomeRecord> record = text ? parseOutcome(*text) : std::nullopt;
        // The comparison is exact, so another letter case or the short form of the same directory
        // does not match. Folders whose repair.json is missing or does not parse are passed over.
        if (record && record->installDirectory == installDirectory)
            found.push_back(folder);
    }
    return found;
}

bool inAWineSessionOfItsOwn() {
    // With no buffer the call returns the size needed, including the null, so the variable counts
    // as set whatever its value.
    return ::GetEnvironmentVariableW(L"UPDATER_OWN_WINE_SESSION", nullptr, 0) != 0;
}

void terminate(const StartedProcess& process) {
    if (process.process.valid()) {
        ::TerminateProcess(process.process.get(), 99);
        ::WaitForSingleObject(process.process.get(), 5000);
    }
}

// Splits each line at its first equals sign, so "a=b=c" gives the key "a" and the value "b=c".
// Lines without one are ignored, and a repeated key keeps its last value.
Report parseReport(std::string_view text) {
    Report report;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (const auto equals = line.find('='); equals != std::string_view::npos)
            report[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        start = end + 1;
    }
    return report;
}

std::optional<Report> waitForReport(std::string_view path) {
    // 500 attempts with pauses of 20 ms make up the 10 s limit. The first successful read is
    // final, which relies on the report appearing whole.
    for (int i = 0; i < 500; ++i) {
        if (std::optional<std::string> text = readWholeFile(path))
            return parseReport(*text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

} // namespace updater::testing
