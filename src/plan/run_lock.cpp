#include "plan/run_lock.h"

#include <cstdint>

#include "plan/places.h"
#include "plan/unicode_case.h"
#include "plan/windows_path.h"

namespace updater {
namespace {

std::string lockName(std::string_view kind, const FileIdentity& parent,
                     std::string_view lastElement) {
    // FNV-1a, 64 bits, over the serial, the index (both little-endian) and the folded element.
    std::uint64_t hash = 0xcbf29ce484222325u;
    const auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3u;
    };
    for (int shift = 0; shift < 32; shift += 8)
        mix(static_cast<unsigned char>(parent.volumeSerial >> shift));
    for (int shift = 0; shift < 64; shift += 8)
        mix(static_cast<unsigned char>(parent.fileIndex >> shift));
    for (const char c : toCaseFolded(lastElement))
        mix(static_cast<unsigned char>(c));
    std::string name = "Global\\updater-";
    name += kind;
    name += '-';
    constexpr char digits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(hash >> shift) & 0xFu];
    return name;
}

Result<std::string> lockNameOf(std::string_view kind, std::string_view path, FileSystem& files) {
    const Result<std::string> place = longForm(path, files);
    if (!place)
        return std::unexpected(place.error());
    const std::string plain = withoutLongPathPrefix(*place);
    const Result<PlaceKey> parent = placeKeyOf(parentPath(plain), files);
    if (!parent)
        return std::unexpected(parent.error());
    std::string last;
    for (const std::string& element : parent->below)
        last += element + "\\";
    last += lastElement(plain);
    return lockName(kind, parent->anchor, last);
}

} // namespace

std::string runLockName(const FileIdentity& parent, std::string_view lastElement) {
    return lockName("run", parent, lastElement);
}

std::string statusLockName(const FileIdentity& parent, std::string_view lastElement) {
    return lockName("status", parent, lastElement);
}

Result<std::string> runLockNameOf(std::string_view installDirectory, FileSystem& files) {
    return lockNameOf("run", installDirectory, files);
}

Result<std::string> statusLockNameOf(std::string_view statusPath, FileSystem& files) {
    return lockNameOf("status", statusPath, files);
}

} // namespace updater
