/*
 * Answers which processes use the files of a directory tree: a bounded walk collects paths, one
 * Restart Manager session registers them, and the process list it returns becomes text. The
 * session code reaches the library only through a table of function pointers, so the same logic
 * runs on the system's procedures or on others passed in. The system table's entries forward to
 * procedures bound at run time, and a failed binding comes back as a plain error code, handled
 * like a failed call.
 */
#include "platform/win32/restart_manager_win32.h"

#include <cwchar>
#include <utility>

#include "platform/win32/handle.h"
#include "platform/win32/procedure.h"
#include "platform/win32/wide.h"

namespace updater::platform {
namespace {

// Bound at run time rather than imported: the helper's import table and start stay as they are,
// the library is only loaded when a move aside has failed, and a system without it (or a broken
// one) gives an error line instead of a helper that cannot start.
Procedure<decltype(::RmStartSession)> startSession{L"rstrtmgr.dll", "RmStartSession"};
Procedure<decltype(::RmRegisterResources)> registerResources{L"rstrtmgr.dll",
                                                             "RmRegisterResources"};
Procedure<decltype(::RmGetList)> getList{L"rstrtmgr.dll", "RmGetList"};
Procedure<decltype(::RmEndSession)> endSession{L"rstrtmgr.dll", "RmEndSession"};

// Calls the bound procedure, or answers with the binding's error code.
template <typename Function, typename... Arguments>
DWORD callOrBindingError(Procedure<Function>& procedure, Arguments... arguments) {
    const Result<Function*> bound = procedure.get();
    if (!bound)
        return bound.error().win32Code();
    return (*bound)(arguments...);
}

// The table holds raw WINAPI pointers, which a Procedure object is not, so each export gets a
// plain function with the matching signature.
DWORD WINAPI boundStartSession(DWORD* session, DWORD flags, WCHAR* sessionKey) {
    return callOrBindingError(startSession, session, flags, sessionKey);
}
DWORD WINAPI boundRegisterResources(DWORD session, UINT fileCount, LPCWSTR* files,
                                    UINT applicationCount, RM_UNIQUE_PROCESS* applications,
                                    UINT serviceCount, LPCWSTR* services) {
    return callOrBindingError(registerResources, session, fileCount, files, applicationCount,
                              applications, serviceCount, services);
}
DWORD WINAPI boundGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* processes,
                          DWORD* rebootReasons) {
    return callOrBindingError(getList, session, needed, count, processes, rebootReasons);
}
DWORD WINAPI boundEndSession(DWORD session) {
    return callOrBindingError(endSession, session);
}

// A list that grows between the two calls of RmGetList is asked for again, a few times at most.
constexpr int listAttempts = 4;

// Adds a separator only where one is lacking: "C:\" and "a" give "C:\a", "C:\app" and "a" give
// "C:\app\a". An empty directory gives the bare name.
std::wstring joined(const std::wstring& directory, const wchar_t* name) {
    std::wstring path = directory;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path + name;
}

} // namespace

const restartManagerProcedures& systemRestartManager() {
    static const restartManagerProcedures procedures{
        .RmStartSession = boundStartSession,
        .RmRegisterResources = boundRegisterResources,
        .RmGetList = boundGetList,
        .RmEndSession = boundEndSession,
    };
    return procedures;
}

Result<std::vector<std::wstring>> filesUnder(std::string_view directory, std::size_t limit) {
    std::vector<std::wstring> files;
    // Breadth first: directories wait in order of discovery, each listed once.
    std::vector<std::wstring> pending{widen(directory)};
    // Walks by index because the body appends to `pending`, which may reallocate and would
    // invalidate iterators. A limit of 0 lists nothing and succeeds, even for a directory that
    // does not exist.
    for (std::size_t next = 0; next < pending.size() && files.size() < limit; ++next) {
        // A copy, not a reference: the push_back below may move the strings while `current` is
        // still in use.
        const std::wstring current = pending[next];
        // The listing itself goes through the long form, so deep trees can be read.
        const std::wstring pattern = joined(extendedPath(narrow(current)), L"*");
        WIN32_FIND_DATAW found{};
        FindHandle find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0));
        if (!find.valid()) {
            const DWORD error = ::GetLastError();
            // Index 0 is the directory asked for; later ones were found on the way.
            if (next == 0)
                return failWin32(error);
            continue;
        }
        do {
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                // A junction can lead back to a parent or out of the tree, so following it could
                // repeat files or never finish.
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                    pending.push_back(joined(current, found.cFileName));
            } else if (files.size() < limit) {
                files.push_back(joined(current, found.cFileName));
            }
        } while (files.size() < limit && ::FindNextFileW(find.get(), &found));
    }
    return files;
}

Result<std::vector<std::string>> programsHolding(const restartManagerProcedures& procedures,
                                                 const std::vector<std::wstring>& files) {
    if (files.empty())
        return std::vector<std::string>{};
    DWORD session = 0;
    WCHAR sessionKey[CCH_RM_SESSION_KEY + 1] = {};
    if (const DWORD started = procedures.RmStartSession(&session, 0, sessionKey);
        started != ERROR_SUCCESS)
        return failWin32(started);
    // Declared only after a successful start, so a failed start ends nothing, while each later
    // return ends the session through the destructor.
    struct SessionEnd {
        const restartManagerProcedures& procedures;
        DWORD session;
        ~SessionEnd() { procedures.RmEndSession(session); }
    } const ending{procedures, session};

    // These pointers borrow the text of `files`, which must stay unchanged until the registration
    // call returns.
    std::vector<LPCWSTR> names;
    names.reserve(files.size());
    for (const std::wstring& file : files)
        names.push_back(file.c_str());
    if (const DWORD registered = procedures.RmRegisterResources(
            session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr);
        registered != ERROR_SUCCESS)
        return failWin32(registered);

    std::vector<RM_PROCESS_INFO> processes;
    // Starts as "more data" so that the loop runs at all. With three users, the first call offers
    // room for 0 and learns 3, and the second fills them. If a fourth appears in between, another
    // round follows; after the last attempt, ERROR_MORE_DATA itself becomes the error.
    DWORD listed = ERROR_MORE_DATA;
    UINT count = 0;
    for (int attempt = 0; attempt < listAttempts && listed == ERROR_MORE_DATA; ++attempt) {
        UINT needed = 0;
        // `count` carries the capacity in and the number of entries out, so it is set anew before
        // each call.
        count = static_cast<UINT>(processes.size());
        DWORD reasons = 0;
        listed = procedures.RmGetList(session, &needed, &count, processes.data(), &reasons);
        if (listed == ERROR_MORE_DATA)
            processes.resize(needed);
    }
    if (listed != ERROR_SUCCESS)
        return failWin32(listed);

    std::vector<std::string> programs;
    // `count` can be below the buffer's size when a process ended between two calls; the second
    // test keeps a larger count from reading past the buffer.
    for (UINT i = 0; i < count && i < processes.size(); ++i) {
        const RM_PROCESS_INFO& process = processes[i];
        programs.push_back(
            "process " + std::to_string(process.Process.dwProcessId) + " (" +
            narrow(std::wstring_view(process.strAppName,
                                     ::wcsnlen(process.strAppName, CCH_RM_MAX_APP_NAME + 1))) +
            ")");
    }
    return programs;
}

Result<std::vector<std::string>> programsHoldingFilesUnder(std::string_view directory) {
    // A failed listing returns here, before any Restart Manager call is made.
    const Result<std::vector<std::wstring>> files = filesUnder(directory, holderFileLimit);
    if (!files)
        return std::unexpected(files.error());
    return programsHolding(systemRestartManager(), *files);
}

} // namespace updater::platform
