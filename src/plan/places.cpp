#include "plan/places.h"

#include <algorithm>
#include <optional>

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

// A place key whose anchor is named by its path: its identity is read only where a comparison
// needs more than its file index.
struct NamedPlaceKey {
    std::string anchor;
    std::vector<std::string> below;
};

Result<NamedPlaceKey> namedKeyOf(std::string_view path, IdentityMemo& identities) {
    NamedPlaceKey key{withoutLongPathPrefix(cleanPath(path)), {}};
    for (;;) {
        const Result<std::uint64_t> index = identities.fileIndexOf(key.anchor);
        if (index) {
            std::reverse(key.below.begin(), key.below.end());
            return key;
        }
        const std::string parent = parentPath(key.anchor);
        if (!meansNoSuchPlace(index.error()) || parent == key.anchor)
            return std::unexpected(index.error());
        key.below.push_back(toCaseFolded(lastElement(key.anchor)));
        key.anchor = parent;
    }
}

// What a walk compares each existing ancestor with: the anchor's identity, read at most once
// and only when an ancestor's file index is the anchor's.
class Anchor {
  public:
    explicit Anchor(const FileIdentity& identity)
        : index_(identity.fileIndex), identity_(identity) {}
    Anchor(const std::string& path, std::uint64_t index) : path_(&path), index_(index) {}

    Result<bool> isIdentityOf(const std::string& existing, std::uint64_t index,
                              IdentityMemo& identities) {
        if (index != index_)
            return false;
        if (!identity_) {
            Result<FileIdentity> read = identities.identityOf(*path_);
            if (!read)
                return std::unexpected(read.error());
            identity_ = *read;
        }
        const Result<FileIdentity> identity = identities.identityOf(existing);
        if (!identity)
            return std::unexpected(identity.error());
        return *identity == *identity_;
    }

  private:
    const std::string* path_ = nullptr;
    std::uint64_t index_;
    std::optional<FileIdentity> identity_;
};

// Walks `path` up from itself: inside when an ancestor is the anchor and the elements past it
// are `below`'s.
Result<bool> isSameOrInside(Anchor anchor, const std::vector<std::string>& placeBelow,
                            std::string_view path, IdentityMemo& identities) {
    std::string existing = withoutLongPathPrefix(cleanPath(path));
    std::vector<std::string> below; // innermost first
    for (;;) {
        const Result<std::uint64_t> index = identities.fileIndexOf(existing);
        if (index && below.size() >= placeBelow.size() &&
            std::equal(placeBelow.begin(), placeBelow.end(), below.rbegin())) {
            const Result<bool> same = anchor.isIdentityOf(existing, *index, identities);
            if (!same)
                return same;
            if (*same)
                return true;
        }
        if (!index && !meansNoSuchPlace(index.error()))
            return std::unexpected(index.error());
        const std::string parent = parentPath(existing);
        if (parent == existing)
            return false;
        below.push_back(toCaseFolded(lastElement(existing)));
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
    if (const Result<FileIdentity>* known = known_.find(path))
        return *known;
    return known_.put(path, files_.identityOf(path));
}

Result<std::uint64_t> IdentityMemo::fileIndexOf(const std::string& path) {
    if (const Result<FileIdentity>* known = known_.find(path)) {
        if (!*known)
            return std::unexpected(known->error());
        return (*known)->fileIndex;
    }
    if (const Result<std::uint64_t>* known = indexes_.find(path))
        return *known;
    return indexes_.put(path, files_.fileIndexOf(path));
}

Result<PlaceKey> placeKeyOf(std::string_view path, FileSystem& files) {
    IdentityMemo identities(files);
    const Result<NamedPlaceKey> named = namedKeyOf(path, identities);
    if (!named)
        return std::unexpected(named.error());
    const Result<FileIdentity> anchor = identities.identityOf(named->anchor);
    if (!anchor)
        return std::unexpected(anchor.error());
    return PlaceKey{*anchor, named->below};
}

Result<bool> isSameOrInside(std::string_view directory, std::string_view path, FileSystem& files) {
    IdentityMemo identities(files);
    return isSameOrInside(directory, path, identities);
}

Result<bool> isSameOrInside(std::string_view directory, std::string_view path,
                            IdentityMemo& identities) {
    const Result<NamedPlaceKey> place = namedKeyOf(directory, identities);
    if (!place)
        return std::unexpected(place.error());
    const Result<std::uint64_t> index = identities.fileIndexOf(place->anchor);
    if (!index)
        return std::unexpected(index.error());
    return isSameOrInside(Anchor(place->anchor, *index), place->below, path, identities);
}

Result<bool> isSameOrInside(const PlaceKey& place, std::string_view path,
                            IdentityMemo& identities) {
    return isSameOrInside(Anchor(place.anchor), place.below, path, identities);
}

} // namespace updater
