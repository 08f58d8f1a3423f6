#include "platform/relocation.h"

#include <memory>
#include <string>
#include <vector>

#include "plan/validate.h"
#include "plan/version.h"
#include "plan/windows_path.h"

namespace updater {
namespace {

constexpr std::string_view folderPrefix = "updater-relocated-";
// Handle values grow by 4 from 4; a process holds far fewer than 2^22 of them. The bound keeps
// every carried value apart from the status codes a crash ends a process with (0xC0000005...).
constexpr std::uint64_t handleLimit = std::uint64_t{1} << 24;

} // namespace

std::string relocationFolderName(std::uint32_t processId, std::uint64_t ticks, unsigned attempt) {
    return std::string(folderPrefix) + std::to_string(processId) + "-" + std::to_string(ticks) +
           "-" + std::to_string(attempt);
}

bool isRelocationFolderName(std::string_view name) {
    if (!name.starts_with(folderPrefix))
        return false;
    name.remove_prefix(folderPrefix.size());
    // Three decimals separated by two hyphens.
    int numbers = 0;
    bool digitSeen = false;
    for (const char c : name) {
        if (c >= '0' && c <= '9') {
            digitSeen = true;
        } else if (c == '-' && digitSeen && numbers < 2) {
            ++numbers;
            digitSeen = false;
        } else {
            return false;
        }
    }
    return numbers == 2 && digitSeen;
}

std::optional<std::uint32_t> relocationFolderProcessId(std::string_view name) {
    if (!isRelocationFolderName(name))
        return std::nullopt;
    name.remove_prefix(folderPrefix.size());
    std::uint64_t id = 0;
    for (const char c : name.substr(0, name.find('-'))) {
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(id);
}

bool relocationServesItsInstallation(const options& plan, std::string_view executablePath,
                                     FileSystem& files) {
    const std::optional<std::string> install = supportedNormalForm(plan.currentDirectory, files);
    const std::optional<std::string> executable = supportedNormalForm(executablePath, files);
    if (!install || !executable)
        return false;
    const Result<FileIdentity> own = files.identityOf(parentPath(*executable));
    if (!own)
        return false;
    if (const Result<FileIdentity> installed = files.identityOf(*install);
        installed && *installed == *own)
        return true;
    if (!matchesVersionPattern(plan.version))
        return false;
    const Result<FileIdentity> backup =
        files.identityOf(*install + ".update-backup-" + plan.version);
    return backup && *backup == *own;
}

void removeStaleRelocationFolders(FileSystem& files, std::string_view parent,
                                  FunctionRef<bool(std::uint32_t processId)> makerRuns) {
    Result<std::unique_ptr<DirectoryHandle>> held =
        files.openDirectory(parent, DirectoryAccess::list);
    if (!held)
        return;
    const Result<EntryInformation> parentInformation = (*held)->information();
    const Result<std::vector<DirectoryEntry>> entries = (*held)->list();
    if (!parentInformation || !entries)
        return;
    const auto plainDirectory = [](const EntryAttributes& attributes) {
        return (attributes.attributes & fileAttributeDirectory) != 0 &&
               (attributes.attributes & fileAttributeReparsePoint) == 0;
    };
    for (const DirectoryEntry& entry : *entries) {
        const std::optional<std::uint32_t> maker = relocationFolderProcessId(entry.name);
        // A folder whose maker still lives may be on its way to being used (the copy not made or
        // not started yet). Once the maker has ended, its copy runs (and cannot be deleted) or
        // never will. A reused process id only keeps a folder longer.
        if (!maker || !plainDirectory(entry.attributes) || makerRuns(*maker))
            continue;
        Result<std::unique_ptr<DirectoryHandle>> folder =
            (*held)->openDirectory(entry.name, DirectoryAccess::remove);
        if (!folder)
            continue;
        const Result<EntryInformation> opened = (*folder)->information();
        const FileIdentity listed{parentInformation->identity.volumeSerial, entry.fileIndex};
        if (!opened || !plainDirectory(opened->attributes) ||
            (entry.fileIndex != 0 && opened->identity != listed))
            continue;
        const Result<std::vector<DirectoryEntry>> inside = (*folder)->list();
        bool emptied = inside.has_value();
        if (inside) {
            for (const DirectoryEntry& item : *inside) {
                if ((item.attributes.attributes & fileAttributeDirectory) != 0 ||
                    !(*folder)->remove(item.name))
                    emptied = false;
            }
        }
        if (emptied)
            static_cast<void>((*folder)->removeSelf());
    }
}

std::optional<std::uint32_t> exitCodeOfRelocatedHandle(std::uint64_t handleValue) {
    if (handleValue == 0 || handleValue % 4 != 0 || handleValue >= handleLimit)
        return std::nullopt;
    return static_cast<std::uint32_t>(handleValue);
}

std::optional<std::uint64_t> relocatedHandleOfExitCode(std::uint32_t exitCode) {
    if (exitCode == 0 || exitCode % 4 != 0 || exitCode >= handleLimit)
        return std::nullopt;
    return exitCode;
}

} // namespace updater
