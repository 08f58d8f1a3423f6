/*
 * Checks a version in one pass, counting digit runs without converting them.
 */
#include "plan/version.h"

namespace updater {

bool matchesVersionPattern(std::string_view text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == start)
            return false;
        if (++groups == 3)
            return i == text.size();
        if (i == text.size() || text[i] != '.')
            return false;
        ++i;
    }
}

} // namespace updater
