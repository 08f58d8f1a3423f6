#include "plan/places.h"

#include <algorithm>

#include "plan/unicode_case.h"
#include "plan/windows_path.h"

namespace updater {
namespace {

// The text of the volume as `original` spells it (\\?\C:, \\?\UNC\host\share, C:...) with the
// rest of `plain`, which names the same volume without the prefix.
std::string inTheFormOf(std::string_view original, std::string_view plain) {
    const std::string originalPlain = withoutLongPathPrefix(original);
    const std::size_t originalRest = originalPlain.size() - volumeNameLength(originalPlain);
    const std::string_view volume = original.substr(0, original.size() - originalRest);
    return std::string(volume) + std::string(plain.substr(volumeNameLength(plain)));
}

Result<PlaceKey> keyOf(std::string_view path, IdentityMemo& identities) {
    std::string existing = withoutLongPathPrefix(cleanPath(path));
    PlaceKey key;
    for (;;) {
        Result<FileIdentity> identity = identities.identityOf(existing);
        if (identity) {
            key.anchor = *identity;
            std::reverse(key.below.begin(), key.below.end());
            return key;
        }
        const std::string parent = parentPath(existing);
        if (!meansNoSuchPlace(identity.error()) || parent == existing)
            return std::unexpected(identity.error());
        key.below.push_back(toCaseFolded(lastElement(existing)));
        existing = parent;
    }
}

} // namespace

bool meansNoSuchPlace(const Error& error) {
    if (!error.isWin32())
        return false;
    const std::uint32_t code = error.win32Code();
    // Windows says "path not found" or "not a directory" for a path below a file; Wine says
    // "invalid name" (FindFirstFileExW), which no existing entry can have either.
    return code == errorFileNotFound || code == errorPathNotFound || code == errorBadNetPath ||
           code == errorDirectory || code == errorInvalidName;
}

Result<std::string> longForm(std::string_view normalForm, FileSystem& files) {
    const std::string plain = withoutLongPathPrefix(normalForm);
    std::string existing = plain;
    std::string rest;
    for (;;) {
        Result<std::string> expanded = files.longPath(existing);
        if (expanded)
            return inTheFormOf(normalForm, cleanPath(*expanded + rest));
        if (!meansNoSuchPlace(expanded.error()))
            return std::unexpected(expanded.error());
        const std::string parent = parentPath(existing);
        if (parent == existing)
            return std::string(normalForm);
        rest = "\\" + lastElement(existing) + rest;
        existing = parent;
    }
}

Result<FileIdentity> IdentityMemo::identityOf(const std::string& path) {
    if (const auto known = known_.find(path); known != known_.end())
        return known->second;
    return known_.emplace(path, files_.identityOf(path)).first->second;
}

Result<PlaceKey> placeKeyOf(std::string_view path, FileSystem& files) {
    IdentityMemo identities(files);
    return keyOf(path, identities);
}

Result<bool> isSameOrInside(std::string_view directory, std::string_view path, FileSystem& files) {
    IdentityMemo identities(files);
    return isSameOrInside(directory, path, identities);
}

Result<bool> isSameOrInside(std::string_view directory, std::string_view path,
                            IdentityMemo& identities) {
    const Result<PlaceKey> place = keyOf(directory, identities);
    if (!place)
        return std::unexpected(place.error());
    return isSameOrInside(*place, path, identities);
}

// Walks `path` up from itself: inside when an ancestor has the place's anchor as its identity
// and the elements past it are the place's.
Result<bool> isSameOrInside(const PlaceKey& place, std::string_view path,
                            IdentityMemo& identities) {
    std::string existing = withoutLongPathPrefix(cleanPath(path));
    std::vector<std::string> below; // innermost first
    for (;;) {
        const Result<FileIdentity> identity = identities.identityOf(existing);
        if (identity && *identity == place.anchor && below.size() >= place.below.size() &&
            std::equal(place.below.begin(), place.below.end(), below.rbegin()))
            return true;
        if (!identity && !meansNoSuchPlace(identity.error()))
            return std::unexpected(identity.error());
        const std::string parent = parentPath(existing);
        if (parent == existing)
            return false;
        below.push_back(toCaseFolded(lastElement(existing)));
        existing = parent;
    }
}

} // namespace updater
