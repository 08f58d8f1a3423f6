#include "plan/run_lock.h"

#include "plan/places.h"

namespace updater {
namespace {

Result<std::string> lockFileOf(std::string_view path, FileSystem& files) {
    const Result<std::string> place = longForm(path, files);
    if (!place)
        return std::unexpected(place.error());
    // Joined without a separator, so the file lands beside the place and not in it:
    // C:\Apps\Tool.update-lock.
    return std::string(*place) + std::string(lockFileSuffix);
}

void appendHex(std::string& out, std::uint64_t value, int digits) {
    constexpr char hexDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigits[(value >> shift) & 0xFu];
}

} // namespace

Result<std::string> runLockFileOf(std::string_view installDirectory, FileSystem& files) {
    return lockFileOf(installDirectory, files);
}

Result<std::string> statusLockFileOf(std::string_view statusPath, FileSystem& files) {
    return lockFileOf(statusPath, files);
}

std::string lockSignName(const FileIdentity& lock) {
    std::string name = "Global\\updater-lock-";
    appendHex(name, lock.volumeSerial, 8);
    name += '-';
    appendHex(name, lock.fileIndex, 16);
    return name;
}

} // namespace updater
