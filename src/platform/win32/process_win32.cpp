// Starting the new version with exactly the handles, environment and flags it should get, the
// exit watcher of its startup watch, and the programs running from the install directory.

#include "platform/win32/process_win32.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "plan/command_line.h"
#include "plan/places.h"
#include "plan/windows_path.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/procedure.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

#include <tlhelp32.h>
#include <userenv.h>
#include <winternl.h>

namespace updater::platform {

namespace {

struct EnvironmentBlockTraits {
    using Value = wchar_t*;
    static Value invalid() { return nullptr; }
    static void close(Value block) { ::FreeEnvironmentStringsW(block); }
};
using EnvironmentBlock = UniqueHandle<EnvironmentBlockTraits>;

// The attribute list that narrows inheritance to the listed handles; deleted on every way out.
class HandleListAttribute {
  public:
    HandleListAttribute() = default;
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;
    ~HandleListAttribute() {
        if (initialized_)
            ::DeleteProcThreadAttributeList(list());
    }

    // `handles` must stay alive and unchanged until the process has been created: the list
    // points into it.
    [[nodiscard]] Status initialize(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        // The first call only reports the size it needs, failing with ERROR_INSUFFICIENT_BUFFER.
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
            return failWin32(::GetLastError());
        initialized_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                         nullptr))
            return failWin32(::GetLastError());
        return {};
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<std::byte> storage_;
    bool initialized_ = false;
};

[[nodiscard]] Result<FileHandle> openNul(DWORD access) {
    // Inheritable: a handle list may only name handles the child is allowed to inherit.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    FileHandle nul(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul.valid())
        return failWin32(::GetLastError());
    return nul;
}

// What both kinds of start hand the new process: its path and command line as UTF-16, its working
// directory, and the NUL device as its three standard handles.
struct StartTexts {
    std::wstring application;
    std::wstring directory;
    std::wstring commandLine; // CreateProcessW may write into it
};
struct NulStandardHandles {
    FileHandle input, output, errorOutput;
};

[[nodiscard]] Result<StartTexts> startTexts(std::string_view executablePath,
                                            std::string_view workingDirectory,
                                            std::string_view argument) {
    // Plain paths, not the \\?\ form: the new version sees its own path and working directory as
    // given, and may derive its install directory from them.
    StartTexts texts{widen(executablePath), widen(workingDirectory),
                     widen(quoteArgument(executablePath))};
    // The one argument quoted as the splitter reads it back, so the process gets it unchanged.
    if (!argument.empty())
        texts.commandLine += L' ' + widen(quoteArgument(argument));
    // A process's working directory holds at most MAX_PATH - 2 characters (the platform adds the
    // final backslash). The manifest declares this program long-path aware, but Windows lifts
    // that limit only where the system's LongPathsEnabled policy is also set, which nothing here
    // can count on, so Windows may refuse a longer one; Wine 8 corrupts the caller's heap on it
    // instead. Refuse it here, before any handle is made, so the caller rolls back rather than
    // crashes.
    if (texts.directory.size() > MAX_PATH - 2)
        return failWin32(ERROR_FILENAME_EXCED_RANGE);
    return texts;
}

[[nodiscard]] Result<NulStandardHandles> openNulStandardHandles() {
    Result<FileHandle> input = openNul(GENERIC_READ);
    if (!input)
        return std::unexpected(input.error());
    Result<FileHandle> output = openNul(GENERIC_WRITE);
    if (!output)
        return std::unexpected(output.error());
    Result<FileHandle> errorOutput = openNul(GENERIC_WRITE);
    if (!errorOutput)
        return std::unexpected(errorOutput.error());
    return NulStandardHandles{std::move(*input), std::move(*output), std::move(*errorOutput)};
}

// One slot for the watcher's outcome. Shared with the watcher, which may outlive the call that
// made it, so it lives as long as its last holder.
struct ExitQueue {
    struct Outcome {
        bool waited;      // false when the wait itself failed
        DWORD exitStatus; // meaningful only when waited and read
        bool exitCodeRead;
        bool confirmed = false; // the new version said it started well, and still runs
    };
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<Outcome> slot;
};

} // namespace

Result<KernelHandle> startProcess(std::string_view executablePath,
                                  std::string_view workingDirectory, std::string_view argument) {
    Result<StartTexts> texts = startTexts(executablePath, workingDirectory, argument);
    if (!texts)
        return std::unexpected(texts.error());
    Result<NulStandardHandles> nul = openNulStandardHandles();
    if (!nul)
        return std::unexpected(nul.error());

    // Inheritance has to be on for the standard handles to arrive, but without the list every
    // inheritable handle of the helper would go along (a file another thread is writing, say).
    std::vector<HANDLE> inherited{nul->input.get(), nul->output.get(), nul->errorOutput.get()};
    HandleListAttribute attribute;
    if (Status made = attribute.initialize(inherited); !made)
        return std::unexpected(made.error());

    EnvironmentBlock environment(::GetEnvironmentStringsW());
    if (!environment.valid())
        return failWin32(::GetLastError());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // No window state is imposed: the new version shows itself as it always does.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul->input.get();
    startup.StartupInfo.hStdOutput = nul->output.get();
    startup.StartupInfo.hStdError = nul->errorOutput.get();
    startup.lpAttributeList = attribute.list();

    // Nothing beyond these two: no new console, no detaching, no new process group, no breakaway
    // from a job the helper runs in.
    constexpr DWORD creationFlags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(texts->application.c_str(), texts->commandLine.data(), nullptr, nullptr,
                          TRUE, creationFlags, environment.get(), texts->directory.c_str(),
                          &startup.StartupInfo, &started))
        return failWin32(::GetLastError());
    KernelHandle(started.hThread).reset(); // never used
    return KernelHandle(started.hProcess);
}

namespace {

// advapi32 and userenv, bound by name: userenv is not otherwise linked, and a system without
// either gives an error, not a failed load of the whole program.
Procedure<decltype(::CreateProcessWithTokenW)> createProcessWithTokenW{L"advapi32.dll",
                                                                       "CreateProcessWithTokenW"};
Procedure<decltype(::CreateEnvironmentBlock)> createEnvironmentBlock{L"userenv.dll",
                                                                     "CreateEnvironmentBlock"};
Procedure<decltype(::DestroyEnvironmentBlock)> destroyEnvironmentBlock{L"userenv.dll",
                                                                       "DestroyEnvironmentBlock"};

// Made only after destroyEnvironmentBlock was bound, so close() cannot find it missing.
struct UserEnvironmentTraits {
    using Value = void*;
    static Value invalid() { return nullptr; }
    static void close(Value block) {
        if (auto destroy = destroyEnvironmentBlock.get())
            (**destroy)(block);
    }
};
using UserEnvironment = UniqueHandle<UserEnvironmentTraits>;

} // namespace

Result<KernelHandle> startProcessWithToken(HANDLE token, std::string_view executablePath,
                                           std::string_view workingDirectory,
                                           std::string_view argument) {
    Result<StartTexts> texts = startTexts(executablePath, workingDirectory, argument);
    if (!texts)
        return std::unexpected(texts.error());

    const auto start = createProcessWithTokenW.get();
    if (!start)
        return std::unexpected(start.error());
    const auto makeEnvironment = createEnvironmentBlock.get();
    if (!makeEnvironment)
        return std::unexpected(makeEnvironment.error());
    if (auto bound = destroyEnvironmentBlock.get(); !bound)
        return std::unexpected(bound.error());

    // The token's user's environment, not the helper's: an elevated helper started by another
    // administrator (over-the-shoulder consent) has that administrator's profile folders and
    // temporary directory, which are not the application's. FALSE: nothing of the helper's own
    // environment is merged in.
    void* block = nullptr;
    if (!(**makeEnvironment)(&block, token, FALSE))
        return failWin32(::GetLastError());
    const UserEnvironment environment(block);

    Result<NulStandardHandles> nul = openNulStandardHandles();
    if (!nul)
        return std::unexpected(nul.error());

    // CreateProcessWithTokenW, not CreateProcessAsUserW: the latter wants SE_ASSIGNPRIMARYTOKEN
    // for a token that is neither the caller's nor made from it, such as the application's, and
    // an elevated administrator does not hold it; CreateProcessWithTokenW wants SE_IMPERSONATE,
    // which it does hold. The price is the plain STARTUPINFOW: no handle list. None is needed,
    // since the process is made by the secondary logon service, which passes on no handle of the
    // caller's but the three standard handles it names here.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul->input.get();
    startup.hStdOutput = nul->output.get();
    startup.hStdError = nul->errorOutput.get();

    // No profile is loaded (0): the application's user is logged on, its profile already is.
    PROCESS_INFORMATION started{};
    if (!(**start)(token, 0, texts->application.c_str(), texts->commandLine.data(),
                   CREATE_UNICODE_ENVIRONMENT, environment.get(), texts->directory.c_str(),
                   &startup, &started))
        return failWin32(::GetLastError());
    KernelHandle(started.hThread).reset(); // never used
    return KernelHandle(started.hProcess);
}

Result<bool> endedWithin(KernelHandle process, std::chrono::nanoseconds watch,
                         std::optional<std::uint32_t>* exitCode, HANDLE confirmation,
                         bool* confirmed) {
    auto queue = std::make_shared<ExitQueue>();
    // The confirmation event is the caller's for as long as the process's watch may need it: a
    // duplicate goes with the watcher.
    KernelHandle confirmationHeld;
    if (confirmation) {
        HANDLE duplicate = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), confirmation, ::GetCurrentProcess(),
                              &duplicate, SYNCHRONIZE, FALSE, 0))
            confirmationHeld.reset(duplicate);
    }
    // Detached and never stopped: after a successful watch it is still waiting when the helper
    // exits, which ends it. It holds the process handle until the process ends, or until the new
    // version confirms its start: from then on its end is no failed start.
    try {
        std::thread([queue, held = std::move(process), event = std::move(confirmationHeld)] {
            const HANDLE waitables[] = {held.get(), event.get()};
            const DWORD waited =
                ::WaitForMultipleObjects(event.valid() ? 2 : 1, waitables, FALSE, INFINITE);
            ExitQueue::Outcome outcome{waited == WAIT_OBJECT_0, 0, false};
            outcome.confirmed = waited == WAIT_OBJECT_0 + 1;
            if (outcome.waited)
                outcome.exitCodeRead = ::GetExitCodeProcess(held.get(), &outcome.exitStatus) != 0;
            const std::lock_guard lock(queue->mutex);
            queue->slot = outcome;
            queue->filled.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return fail("could not start the exit watcher");
    }

    // The timer starts once the watcher runs; whichever is first decides.
    const auto deadline = std::chrono::steady_clock::now() + watch;
    std::unique_lock lock(queue->mutex);
    const bool answered =
        queue->filled.wait_until(lock, deadline, [&] { return queue->slot.has_value(); });
    if (answered && queue->slot->confirmed) {
        if (confirmed)
            *confirmed = true;
        return false;
    }
    if (answered && exitCode && queue->slot->waited && queue->slot->exitCodeRead)
        *exitCode = static_cast<std::uint32_t>(queue->slot->exitStatus);
    return answered;
}

namespace {

// The full Win32 path of a process's executable, or nothing when it may not be examined.
std::optional<std::string> executablePathOf(DWORD processId) {
    const KernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process.valid())
        return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        auto size = static_cast<DWORD>(buffer.size());
        if (::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) {
            buffer.resize(size);
            return narrow(buffer);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// A process as the system lists it. Its id and its creation time together tell it from a later
// process that was given the same id.
struct ListedProcess {
    DWORD id;
    std::int64_t created; // 0: the list did not say
};

// ntdll, bound by name like every procedure outside kernel32's load-time set.
Procedure<decltype(::NtQuerySystemInformation)> ntQuerySystemInformation{
    L"ntdll.dll", "NtQuerySystemInformation"};

constexpr NTSTATUS statusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

// The toolhelp snapshot, which gives no creation times.
Result<std::vector<ListedProcess>> snapshotProcesses() {
    const FileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid())
        return failWin32(::GetLastError());
    std::vector<ListedProcess> listed;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry))
        listed.push_back({entry.th32ProcessID, 0});
    return listed;
}

// Every process with its creation time, from ntdll's process list in one call (the toolhelp
// snapshot is made from the same list; under Wine the list alone is six times faster, though Wine
// still reads each process's /proc files for it, some 35 us a process). The toolhelp snapshot
// where the list cannot be had. `buffer` is kept between calls: it stays large enough.
Result<std::vector<ListedProcess>> listProcesses(std::vector<std::byte>& buffer) {
    const auto query = ntQuerySystemInformation.get();
    if (!query)
        return snapshotProcesses();
    if (buffer.empty())
        buffer.resize(256 * 1024);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status = (**query)(SystemProcessInformation, buffer.data(),
                                          static_cast<ULONG>(buffer.size()), &needed);
        if (status == statusInfoLengthMismatch && buffer.size() < 64 * 1024 * 1024) {
            // Processes may start before the next call: some room to spare.
            buffer.resize(std::max<std::size_t>(needed, buffer.size()) * 2);
            continue;
        }
        if (status != 0)
            return snapshotProcesses();
        break;
    }
    std::vector<ListedProcess> listed;
    for (std::size_t at = 0;;) {
        SYSTEM_PROCESS_INFORMATION record;
        if (at + sizeof record > buffer.size())
            break;
        std::memcpy(&record, buffer.data() + at, sizeof record);
        listed.push_back({static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record.UniqueProcessId)),
                          record.CreateTime.QuadPart});
        if (record.NextEntryOffset == 0)
            break;
        at += record.NextEntryOffset;
    }
    return listed;
}

// The image's path when process `id` runs an executable in `directory` or below it (`place` its
// place key, when it could be read); nothing when it does not, or may not be examined.
std::optional<std::string> imageInside(DWORD id, std::string_view directory,
                                       const Result<PlaceKey>& place, IdentityMemo& identities) {
    std::optional<std::string> executable = executablePathOf(id);
    if (!executable)
        return std::nullopt;
    bool inside = sameOrNested(directory, *executable);
    if (!inside && place) {
        // The image's path may spell the directory otherwise (another drive letter, an 8.3
        // name, a junction above it): its ancestors are compared by identity. An image whose
        // place cannot be read is passed over, as one that may not be examined is.
        const Result<bool> byIdentity = isSameOrInside(*place, *executable, identities);
        inside = byIdentity && *byIdentity;
    }
    if (!inside)
        return std::nullopt;
    return executable;
}

bool samePlace(const Result<PlaceKey>& a, const Result<PlaceKey>& b) {
    if (!a || !b)
        return !a && !b; // both unreadable: the answers compared texts alone
    return a->anchor == b->anchor && a->below == b->below;
}

bool others(const ListedProcess& listed, DWORD self) {
    return listed.id != 0 && listed.id != self;
}

} // namespace

// Calls `found` with the id and the executable's path of each process other than this one whose
// executable lies in `directory` or below it, until it returns false.
template <typename Found> Status forEachProgramIn(std::string_view directory, Found found) {
    std::vector<std::byte> buffer;
    const Result<std::vector<ListedProcess>> listed = listProcesses(buffer);
    if (!listed)
        return std::unexpected(listed.error());
    const DWORD self = ::GetCurrentProcessId();
    Win32FileSystem files;
    // The directory's place and the identities of the images' folders are read once for the
    // whole scan: the images share most of their ancestors, and every read opens a path (under
    // Wine it also busies another process, where its mount manager runs: docs/wine.md).
    const Result<PlaceKey> place = placeKeyOf(directory, files);
    IdentityMemo identities(files);
    for (const ListedProcess& process : *listed) {
        if (!others(process, self))
            continue;
        const std::optional<std::string> image =
            imageInside(process.id, directory, place, identities);
        if (image && !found(process.id, *image))
            break;
    }
    return {};
}

Result<bool> programRunsFrom(std::string_view directory) {
    bool any = false;
    if (Status looked = forEachProgramIn(directory,
                                         [&](DWORD, const std::string&) {
                                             any = true;
                                             return false;
                                         });
        !looked)
        return std::unexpected(looked.error());
    return any;
}

namespace {

std::string programName(DWORD id, const std::string& executable) {
    return "process " + std::to_string(id) + " (" + executable + ")";
}

} // namespace

Result<std::vector<std::string>> programsRunningFrom(std::string_view directory) {
    std::vector<std::string> programs;
    if (Status looked = forEachProgramIn(directory,
                                         [&](DWORD id, const std::string& executable) {
                                             programs.push_back(programName(id, executable));
                                             return true;
                                         });
        !looked)
        return std::unexpected(looked.error());
    return programs;
}

// What the learning and the questions share. Once a question has been asked the learning writes
// nothing more, so the questions' thread has `known` to itself.
struct ProgramWatch::State {
    explicit State(std::string watched) : directory(std::move(watched)) {}
    const std::string directory;
    std::mutex mutex;
    bool asked = false;
    // The directory's place key the answers in `known` were found with; nothing before the
    // first read.
    std::optional<Result<PlaceKey>> place;
    // By process id and creation time: the image's path when it runs from the directory.
    std::map<std::pair<DWORD, std::int64_t>, std::optional<std::string>> known;
};

ProgramWatch::ProgramWatch(std::string directory)
    : state_(std::make_shared<State>(std::move(directory))) {}

ProgramWatch::~ProgramWatch() {
    const std::lock_guard lock(state_->mutex);
    state_->asked = true;
}

const std::string& ProgramWatch::directory() const {
    return state_->directory;
}

namespace {

void learnInto(ProgramWatch::State& state) {
    Win32FileSystem files;
    const Result<PlaceKey> place = placeKeyOf(state.directory, files);
    {
        const std::lock_guard lock(state.mutex);
        if (state.asked)
            return;
        state.place = place;
    }
    std::vector<std::byte> buffer;
    const Result<std::vector<ListedProcess>> listed = listProcesses(buffer);
    if (!listed)
        return;
    const DWORD self = ::GetCurrentProcessId();
    IdentityMemo identities(files);
    for (const ListedProcess& process : *listed) {
        // A process the list gives without its creation time could not be told from a later
        // one with its id: it is examined at every question.
        if (!others(process, self) || process.created == 0)
            continue;
        const std::pair key(process.id, process.created);
        {
            const std::lock_guard lock(state.mutex);
            if (state.asked)
                return;
            if (state.known.contains(key))
                continue;
        }
        std::optional<std::string> image =
            imageInside(process.id, state.directory, place, identities);
        const std::lock_guard lock(state.mutex);
        if (state.asked)
            return;
        state.known.emplace(key, std::move(image));
    }
}

} // namespace

void ProgramWatch::learn() {
    learnInto(*state_);
}

bool ProgramWatch::learnInBackground() {
    try {
        // Detached: it holds the state it writes, and ends at the first question.
        std::thread([state = state_] {
            try {
                learnInto(*state);
            } catch (const std::bad_alloc&) {
                // Cut short: the questions examine what it did not get to.
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

template <typename Found> Status ProgramWatch::forEachProgram(Found found) {
    State& state = *state_;
    Win32FileSystem files;
    const Result<PlaceKey> place = placeKeyOf(state.directory, files);
    {
        const std::lock_guard lock(state.mutex);
        state.asked = true;
        if (!state.place || !samePlace(*state.place, place)) {
            state.known.clear();
            state.place = place;
        }
    }
    lastExamined_.clear();
    std::vector<std::byte> buffer;
    const Result<std::vector<ListedProcess>> listed = listProcesses(buffer);
    if (!listed)
        return std::unexpected(listed.error());
    const DWORD self = ::GetCurrentProcessId();
    IdentityMemo identities(files);
    // What is still running, for the next question; those that ended are forgotten.
    std::map<std::pair<DWORD, std::int64_t>, std::optional<std::string>> running;
    bool whole = true;
    for (const ListedProcess& process : *listed) {
        if (!others(process, self))
            continue;
        const std::pair key(process.id, process.created);
        std::optional<std::string> image;
        if (const auto known = state.known.find(key);
            process.created != 0 && known != state.known.end()) {
            image = known->second;
        } else {
            image = imageInside(process.id, state.directory, place, identities);
            lastExamined_.push_back(process.id);
        }
        if (process.created != 0)
            running.emplace(key, image);
        if (image && !found(process.id, *image)) {
            whole = false;
            break;
        }
    }
    if (whole)
        state.known = std::move(running);
    else
        state.known.merge(running);
    return {};
}

Result<bool> ProgramWatch::programRuns() {
    bool any = false;
    if (Status looked = forEachProgram([&](DWORD, const std::string&) {
            any = true;
            return false;
        });
        !looked)
        return std::unexpected(looked.error());
    return any;
}

Result<std::vector<std::string>> ProgramWatch::programsRunning() {
    std::vector<std::string> programs;
    if (Status looked = forEachProgram([&](DWORD id, const std::string& executable) {
            programs.push_back(programName(id, executable));
            return true;
        });
        !looked)
        return std::unexpected(looked.error());
    return programs;
}

} // namespace updater::platform
