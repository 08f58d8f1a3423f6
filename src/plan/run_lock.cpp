#include "plan/run_lock.h"

#include <cstdint>

#include "plan/unicode_case.h"
#include "plan/windows_path.h"

namespace updater {

std::string runLockName(std::string_view installDirectory) {
    const std::string place = toCaseFolded(cleanPath(withoutLongPathPrefix(installDirectory)));
    // FNV-1a, 64 bits.
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : place) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    std::string name = "Global\\updater-run-";
    constexpr char digits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(hash >> shift) & 0xFu];
    return name;
}

} // namespace updater
