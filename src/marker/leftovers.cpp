#include "marker/leftovers.h"

#include <algorithm>

#include "marker/outcome.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"

namespace updater {

bool isWritersLeftoverName(std::string_view name, std::string_view fileName, bool setAside) {
    if (!name.starts_with(fileName))
        return false;
    name.remove_prefix(fileName.size());
    constexpr std::string_view tmp = ".tmp-", old = ".old-";
    const bool temporary = name.starts_with(tmp);
    if (!(temporary || (setAside && name.starts_with(old))))
        return false;
    name.remove_prefix(tmp.size());
    const auto isNumber = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos)
        return isNumber(name);
    return temporary && isNumber(name.substr(0, dash)) && isNumber(name.substr(dash + 1));
}

std::vector<StatusLeftover> clearStatusLeftovers(FileSystem& files, std::string_view statusPath) {
    std::vector<StatusLeftover> cleared;
    const std::string statusName = lastElement(statusPath);
    const std::string statusDirectory = parentPath(statusPath);
    const std::string outcomeName = lastElement(outcomePathOf(statusPath));
    const Result<std::vector<DirectoryEntry>> entries = files.listDirectory(statusDirectory);
    if (!entries)
        return cleared;
    for (const DirectoryEntry& entry : *entries) {
        // The outcome record's writer leaves only a temporary file behind, never a set-aside one.
        const bool ours = isWritersLeftoverName(entry.name, outcomeName, false) ||
                          isWritersLeftoverName(entry.name, statusName);
        if (!ours)
            continue;
        const std::string path = joinPath(statusDirectory, entry.name);
        const bool setAsideMarker = entry.name.starts_with(statusName + ".old-") &&
                                    !(entry.attributes.attributes & fileAttributeDirectory);
        if (setAsideMarker && !files.attributesOf(statusPath) &&
            files.rename(path, statusPath, Replace::nothing)) {
            cleared.push_back({path, true});
            continue;
        }
        if (files.removePath(path))
            cleared.push_back({path, false});
    }
    return cleared;
}

} // namespace updater
