// The repair at the next sign-in: its folder, its files and its RunOnce value.

#include "platform/win32/repair_win32.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "marker/marker_reader.h"
#include "marker/outcome.h"
#include "plan/windows_path.h"
#include "platform/relocation.h"
#include "platform/repair.h"
#include "platform/win32/handle.h"
#include "platform/win32/procedure.h"
#include "platform/win32/security_procedures.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

#include <sddl.h>

namespace updater::platform {
namespace {

constexpr const wchar_t* advapi32 = L"advapi32.dll";
constexpr const wchar_t* runOnceKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

Procedure<decltype(::RegCreateKeyExW)> regCreateKeyExW{advapi32, "RegCreateKeyExW"};
Procedure<decltype(::RegOpenKeyExW)> regOpenKeyExW{advapi32, "RegOpenKeyExW"};
Procedure<decltype(::RegSetValueExW)> regSetValueExW{advapi32, "RegSetValueExW"};
Procedure<decltype(::RegQueryValueExW)> regQueryValueExW{advapi32, "RegQueryValueExW"};
Procedure<decltype(::RegDeleteValueW)> regDeleteValueW{advapi32, "RegDeleteValueW"};
Procedure<decltype(::RegFlushKey)> regFlushKey{advapi32, "RegFlushKey"};
Procedure<decltype(::RegCloseKey)> regCloseKey{advapi32, "RegCloseKey"};

// Every registry procedure, bound before a key is opened: no key is opened that could not be
// closed, and an arming fails on a missing one before anything is made.
Status bindRegistry() {
    return bindProcedures({&regCreateKeyExW, &regOpenKeyExW, &regSetValueExW, &regQueryValueExW,
                           &regDeleteValueW, &regFlushKey, &regCloseKey});
}

struct RegistryKeyTraits {
    using Value = HKEY;
    static Value invalid() { return nullptr; }
    static void close(Value key) { (void)(*regCloseKey.get())(key); }
};
using RegistryKey = UniqueHandle<RegistryKeyTraits>;

HKEY rootOf(RepairScope scope) {
    return scope == RepairScope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// The RunOnce key of `root`, opened with `access`; made when `create` and missing (a user's may
// be). The registry procedures return their error rather than setting the last error.
Result<RegistryKey> openRunOnce(HKEY root, REGSAM access, bool create) {
    HKEY key = nullptr;
    const LSTATUS status =
        create ? (*regCreateKeyExW.get())(root, runOnceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          access, nullptr, &key, nullptr)
               : (*regOpenKeyExW.get())(root, runOnceKey, 0, access, &key);
    if (status != ERROR_SUCCESS)
        return failWin32(static_cast<std::uint32_t>(status));
    return RegistryKey(key);
}

// Deletes the value `name` of root's RunOnce key; no such value, or no such key, is success.
// Whether it is there is asked first, with the right to read alone, which every user has on the
// machine's key: a standard user's disarming must not fail on the machine's key where it has
// nothing to delete.
Status deleteRunOnceValue(HKEY root, const std::wstring& name) {
    const Result<RegistryKey> readable = openRunOnce(root, KEY_QUERY_VALUE, false);
    if (!readable)
        return readable.error().win32Code() == ERROR_FILE_NOT_FOUND
                   ? Status{}
                   : Status(std::unexpected(readable.error()));
    LSTATUS status = (*regQueryValueExW.get())(readable->get(), name.c_str(), nullptr, nullptr,
                                               nullptr, nullptr);
    if (status == ERROR_FILE_NOT_FOUND)
        return {};
    const Result<RegistryKey> key = openRunOnce(root, KEY_SET_VALUE, false);
    if (!key)
        return std::unexpected(key.error());
    status = (*regDeleteValueW.get())(key->get(), name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return failWin32(static_cast<std::uint32_t>(status));
    return {};
}

// Sets the value and writes the key out to disk before anything moves: the power cut the repair
// is for may come within the second. A value that cannot be flushed goes again.
Status setRunOnceValue(HKEY root, const std::wstring& name, const std::wstring& command) {
    const Result<RegistryKey> key = openRunOnce(root, KEY_SET_VALUE, true);
    if (!key)
        return std::unexpected(key.error());
    LSTATUS status = (*regSetValueExW.get())(
        key->get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS)
        status = (*regFlushKey.get())(key->get());
    if (status != ERROR_SUCCESS) {
        (void)(*regDeleteValueW.get())(key->get(), name.c_str());
        return failWin32(static_cast<std::uint32_t>(status));
    }
    return {};
}

// GetSystemWindowsDirectoryW and GetTempPathW: the text of a call that fills a buffer and
// returns its length, or the length it needs when the buffer is short.
template <typename Call> Result<std::string> systemText(const Call& call) {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return failWin32(::GetLastError());
        if (length < buffer.size()) {
            buffer.resize(length);
            return narrow(buffer);
        }
        buffer.resize(length + 1);
    }
}

// The relocation folder's descriptor (the same list, relocationFolderAccess), for the machine's
// repair folder: its copy runs with an administrator's rights at the next sign-in.
Result<PSECURITY_DESCRIPTOR> protectedFolderDescriptor() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!security::convertStringSecurityDescriptorToSecurityDescriptorW(
            widen(relocationFolderAccess).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return failWin32(::GetLastError());
    return descriptor;
}

struct LocalMemoryTraits {
    using Value = void*;
    static Value invalid() { return nullptr; }
    static void close(Value memory) { ::LocalFree(memory); }
};

struct RepairFolder {
    std::string path;
    std::string command;
};

// Makes a fresh folder under `parent`, never one that was there: CreateDirectoryW fails on
// anything already standing at the name, a link a user made included. The machine's gets the
// protected list whole at its creation, so there is no moment in which it has the parent's
// (Users may create folders in the Windows Temp folder, and own what they create). Each name is
// checked for the length of its command first: a name too long is never made.
Result<RepairFolder> makeRepairFolder(std::string_view parent, RepairScope scope) {
    UniqueHandle<LocalMemoryTraits> descriptor;
    if (scope == RepairScope::machine) {
        const Result<PSECURITY_DESCRIPTOR> made = protectedFolderDescriptor();
        if (!made)
            return std::unexpected(made.error());
        descriptor.reset(*made);
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string folder = joinPath(
            parent, repairFolderName(::GetCurrentProcessId(), ::GetTickCount64(), counter++));
        const std::optional<std::string> command = repairCommand(joinPath(folder, repairCopyName));
        if (!command)
            return fail("repair command too long");
        if (::CreateDirectoryW(extendedPath(folder).c_str(),
                               descriptor.valid() ? &attributes : nullptr))
            return RepairFolder{folder, *command};
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return failWin32(error);
    }
    return fail("no fresh repair folder");
}

// Removes a repair's record, its copy and its folder, each on its own. A copy that runs cannot
// be deleted: it stays with its folder, and both go at the next restart where this process may
// ask for that (an administrator), else with the next arming's clean-up.
void removeRepairFolder(const std::string& folder, FileSystem& files) {
    const std::string copy = joinPath(folder, repairCopyName);
    (void)files.removePath(joinPath(folder, repairRecordName));
    if (!files.removePath(copy) && files.attributesOf(copy)) {
        (void)::MoveFileExW(widen(copy).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        (void)::MoveFileExW(widen(folder).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return;
    }
    (void)files.removePath(folder);
}

bool processRuns(std::uint32_t id) {
    const KernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
    return process.valid() && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Calls `visit` with the name of every folder under `parent` named as a repair's, as the listing
// gives it: a plain directory, no reparse point.
template <typename Visit> void forEachRepairFolder(std::string_view parent, const Visit& visit) {
    WIN32_FIND_DATAW found{};
    const FindHandle find(
        ::FindFirstFileW(extendedPath(joinPath(parent, "updater-repair-*")).c_str(), &found));
    if (!find.valid())
        return;
    do {
        const std::string name = narrow(found.cFileName);
        if (isRepairFolderName(name) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            visit(name);
    } while (::FindNextFileW(find.get(), &found));
}

// The leftovers of repairs that are no longer armed: a folder without a record, once the process
// that armed it has ended (while it lives, the folder may be on its way to being armed). Only
// plain files directly inside go, with the folder held open without delete sharing meanwhile, as
// itself and not what a link names, so that it cannot be swapped for a link elsewhere. A copy
// that still runs (a repair in progress) keeps its folder. A reused process id only keeps a
// folder longer.
void removeStaleRepairFolders(std::string_view parent) {
    forEachRepairFolder(parent, [&](const std::string& name) {
        const std::optional<std::uint32_t> maker = repairFolderProcessId(name);
        const std::string folder = joinPath(parent, name);
        if (!maker || processRuns(*maker) ||
            ::GetFileAttributesW(extendedPath(joinPath(folder, repairRecordName)).c_str()) !=
                INVALID_FILE_ATTRIBUTES)
            return;
        FileHandle held(
            ::CreateFileW(extendedPath(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        BY_HANDLE_FILE_INFORMATION information{};
        if (!held.valid() || !::GetFileInformationByHandle(held.get(), &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return;
        WIN32_FIND_DATAW inside{};
        const FindHandle entries(
            ::FindFirstFileW(extendedPath(joinPath(folder, "*")).c_str(), &inside));
        bool emptied = entries.valid();
        if (entries.valid()) {
            do {
                const std::wstring_view entry = inside.cFileName;
                if (entry == L"." || entry == L"..")
                    continue;
                if ((inside.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                    !::DeleteFileW(extendedPath(joinPath(folder, narrow(entry))).c_str()))
                    emptied = false;
            } while (::FindNextFileW(entries.get(), &inside));
        }
        held.reset();
        if (emptied)
            (void)::RemoveDirectoryW(extendedPath(folder).c_str());
    });
}

} // namespace

Result<RepairParents> systemRepairParents() {
    const Result<std::string> windows = systemText([](wchar_t* buffer, DWORD size) -> DWORD {
        return ::GetSystemWindowsDirectoryW(buffer, size);
    });
    if (!windows)
        return std::unexpected(windows.error());
    const Result<std::string> temporary = systemText(
        [](wchar_t* buffer, DWORD size) -> DWORD { return ::GetTempPathW(size, buffer); });
    if (!temporary)
        return std::unexpected(temporary.error());
    return RepairParents{joinPath(*windows, "Temp"), cleanPath(*temporary)};
}

Result<std::string> armRepair(std::string_view planRecord, RepairScope scope,
                              const RepairParents& parents, FileSystem& files) {
    if (Status registry = bindRegistry(); !registry)
        return std::unexpected(registry.error());
    const Result<std::string> self = thisExecutablePath();
    if (!self)
        return std::unexpected(self.error());
    const std::string& parent = scope == RepairScope::machine ? parents.machine : parents.user;
    removeStaleRepairFolders(parent);
    const Result<RepairFolder> folder = makeRepairFolder(parent, scope);
    if (!folder)
        return std::unexpected(folder.error());
    // The install directory may be half gone when the repair runs: it uses nothing of it, only
    // this very file, copied, and the record.
    Status armed = writeRepairFiles(files, folder->path, *self, planRecord);
    if (armed)
        armed = setRunOnceValue(rootOf(scope), widen(lastElement(folder->path)),
                                widen(folder->command));
    if (!armed) {
        removeRepairFolder(folder->path, files);
        return std::unexpected(armed.error());
    }
    return folder->path;
}

void disarmRepairs(std::string_view installDirectory, const RepairParents& parents,
                   FileSystem& files, DiagnosticLog& log) {
    if (Status registry = bindRegistry(); !registry) {
        log.failure("taking back the repairs at the next sign-in", registry.error());
        return;
    }
    std::vector<std::string> searched;
    for (const std::string& parent : {parents.machine, parents.user}) {
        if (std::ranges::find(searched, parent) != searched.end())
            continue;
        searched.push_back(parent);
        forEachRepairFolder(parent, [&](const std::string& name) {
            const std::string folder = joinPath(parent, name);
            const Result<std::optional<std::string>> text =
                readSmallFile(files, joinPath(folder, repairRecordName), repairRecordLimit);
            const std::optional<outcomeRecord> record =
                text && *text ? parseOutcome(**text) : std::nullopt;
            if (!record ||
                !namesSameInstallation(record->installDirectory, installDirectory, files))
                return;
            // The value first, in both roots: while it stands, the record and the copy stay, and
            // the repair is armed as it was.
            const std::wstring value = widen(name);
            for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
                if (Status deleted = deleteRunOnceValue(root, value); !deleted) {
                    log.failure("taking back the repair at the next sign-in in " + folder,
                                deleted.error());
                    return;
                }
            }
            removeRepairFolder(folder, files);
            log.write("took back the repair at the next sign-in in " + folder);
        });
    }
}

Result<std::string> repairRecordBesideThisHelper() {
    const Result<std::string> self = thisExecutablePath();
    if (!self)
        return std::unexpected(self.error());
    const std::string folder = parentPath(*self);
    if (!isRepairFolderName(lastElement(folder)))
        return fail("not a repair's folder");
    const Result<RepairParents> parents = systemRepairParents();
    if (!parents)
        return std::unexpected(parents.error());
    // Directly inside one of the two parents, by identity: a copy of the helper in a folder of
    // that name anywhere else is no repair.
    FileSystem& files = systemFileSystem();
    const Result<FileIdentity> own = files.identityOf(parentPath(folder));
    if (!own)
        return std::unexpected(own.error());
    const auto isOwnParent = [&](const std::string& parent) {
        const Result<FileIdentity> identity = files.identityOf(parent);
        return identity && *identity == *own;
    };
    if (!isOwnParent(parents->machine) && !isOwnParent(parents->user))
        return fail("not a repair's folder");
    const Result<std::optional<std::string>> text =
        readSmallFile(files, joinPath(folder, repairRecordName), repairRecordLimit);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return fail("no repair record");
    return std::move(**text);
}

} // namespace updater::platform
