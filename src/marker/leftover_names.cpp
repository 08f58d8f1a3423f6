#include "marker/leftover_names.h"

#include <algorithm>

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

} // namespace updater
