/*
 * Derives lock names and lock file paths from a place on disk; no lock is taken here. A path first
 * goes through longForm, so that an 8.3 spelling and the long one give the same text. The names
 * then hash what the file system says about each existing ancestor, while the lock file's path
 * stays text with a suffix. Run and status locks share all of this and differ only in the kind
 * word within the names.
 */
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
    // Shifting takes the low byte first whatever the machine's byte order, so separate processes
    // get the same hash.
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
    // Goes from the top four bits down and keeps leading zeros: a hash of 0x1f ends in 1f after
    // fourteen zeros.
    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(hash >> shift) & 0xFu];
    return name;
}

Result<std::vector<std::string>> lockNamesOf(std::string_view kind, std::string_view path,
                                             FileSystem& files) {
    const Result<std::string> place = longForm(path, files);
    if (!place)
        return std::unexpected(place.error());
    const std::string plain = withoutLongPathPrefix(*place);
    // One name for each existing ancestor from the parent up, each with the folded elements
    // below it: two runs meet in at least one of them even when a folder on the way was made
    // between their starts (the status file's directory, made with the first marker).
    std::vector<std::string> names;
    std::string below = toCaseFolded(lastElement(plain));
    std::string ancestor = parentPath(plain);
    for (;;) {
        // An ancestor that does not exist adds no name and the walk goes on; any other failure
        // ends it, since the name left out might be the one another run holds.
        const Result<FileIdentity> identity = files.identityOf(ancestor);
        if (identity)
            names.push_back(lockName(kind, *identity, below));
        else if (!meansNoSuchPlace(identity.error()))
            return std::unexpected(identity.error());
        const std::string parent = parentPath(ancestor);
        if (parent == ancestor)
            break;
        // Must come before ancestor moves up, as it takes the element about to be left.
        below = toCaseFolded(lastElement(ancestor)) + "\\" + below;
        ancestor = parent;
    }
    // An empty list would leave the caller with nothing to hold.
    if (names.empty())
        return fail("no ancestor of the path exists");
    return names;
}

Result<std::string> lockFileOf(std::string_view path, FileSystem& files) {
    const Result<std::string> place = longForm(path, files);
    if (!place)
        return std::unexpected(place.error());
    // Joined without a separator, so the file lands beside the place and not in it:
    // C:\Apps\Tool.update-lock.
    return std::string(*place) + std::string(lockFileSuffix);
}

} // namespace

std::string runLockName(const FileIdentity& parent, std::string_view lastElement) {
    return lockName("run", parent, lastElement);
}

std::string statusLockName(const FileIdentity& parent, std::string_view lastElement) {
    return lockName("status", parent, lastElement);
}

Result<std::vector<std::string>> runLockNamesOf(std::string_view installDirectory,
                                                FileSystem& files) {
    return lockNamesOf("run", installDirectory, files);
}

Result<std::vector<std::string>> statusLockNamesOf(std::string_view statusPath, FileSystem& files) {
    return lockNamesOf("status", statusPath, files);
}

Result<std::string> runLockFileOf(std::string_view installDirectory, FileSystem& files) {
    return lockFileOf(installDirectory, files);
}

Result<std::string> statusLockFileOf(std::string_view statusPath, FileSystem& files) {
    return lockFileOf(statusPath, files);
}

} // namespace updater
