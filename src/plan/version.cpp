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

namespace {

// The next run of digits from `position` on, its leading zeros gone, and `position` past it and
// the full stop after it.
std::string_view nextNumber(std::string_view text, std::size_t& position) {
    while (position < text.size() && text[position] == '0')
        ++position;
    const std::size_t start = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9')
        ++position;
    const std::string_view number = text.substr(start, position - start);
    if (position < text.size())
        ++position;
    return number;
}

} // namespace

std::strong_ordering compareVersions(std::string_view a, std::string_view b) {
    std::size_t aPosition = 0;
    std::size_t bPosition = 0;
    for (int run = 0; run < 3; ++run) {
        const std::string_view aNumber = nextNumber(a, aPosition);
        const std::string_view bNumber = nextNumber(b, bPosition);
        // Without leading zeros the longer number is the larger; of equal length, the digits say.
        if (const auto order = aNumber.size() <=> bNumber.size(); order != 0)
            return order;
        if (const auto order = aNumber <=> bNumber; order != 0)
            return order;
    }
    return std::strong_ordering::equal;
}

} // namespace updater
