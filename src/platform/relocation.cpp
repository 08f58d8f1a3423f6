#include "platform/relocation.h"

#include <string>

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
