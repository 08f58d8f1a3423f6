/*
 * Compares a staged tree with a signed manifest while the copy walks it, failing at the first
 * mismatch. For each entry, entry() settles name, kind and length and sets up the state for one
 * file: a hasher, or an offset into the expected manifest file. bytes() feeds chunks to that
 * state, fileRead() gives the verdict on the contents, and walkDone() looks for names never met.
 * The calls must come in that order, because bytes() and fileRead() act on whatever entry() last
 * set up.
 */
#include "update/manifest_copy_check.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plan/unicode_case.h"

namespace updater {

// The expected manifest file is rebuilt in memory from the signed bytes, key and signature, so the
// staged one can be compared chunk by chunk without hashing.
ManifestCopyCheck::ManifestCopyCheck(const SignedManifest& manifest, Cryptography& crypto)
    : manifest_(manifest), crypto_(crypto), index_(manifest.manifest),
      manifestFile_(encodeManifestFile(manifest.signedBytes, manifest.key, manifest.signature)),
      seen_(manifest.manifest.entries.size(), false) {}

Status ManifestCopyCheck::differs(TreeDifferenceKind kind, std::string_view relativePath,
                                  std::uint64_t expected, std::uint64_t actual) {
    // Differences are reported with forward slashes: a walked path bin\a.dll becomes bin/a.dll.
    std::string path(relativePath);
    std::ranges::replace(path, '\\', '/');
    difference_ = TreeDifference{kind, std::move(path), expected, actual};
    return fail(stagedTreeNotSignedMessage);
}

Status ManifestCopyCheck::entry(std::string_view relativePath, StagedKind kind,
                                std::uint64_t size) {
    // Cleared first, so that a directory or a refused entry leaves no earlier file's state for
    // bytes() or fileRead() to act on.
    current_ = nullptr;
    readingManifestFile_ = false;
    hasher_.reset();
    if (relativePath == ".")
        return {};
    // The manifest file itself, at the root: in whatever case the folder holds it, the one the
    // signature was verified of.
    if (relativePath.find('\\') == std::string_view::npos &&
        equalIgnoringCase(relativePath, manifestFileName)) {
        if (kind != StagedKind::regularFile)
            return differs(TreeDifferenceKind::directoryForFile, relativePath);
        if (size != manifestFile_.size())
            return differs(TreeDifferenceKind::size, relativePath, manifestFile_.size(), size);
        manifestFileSeen_ = true;
        readingManifestFile_ = true;
        offset_ = 0;
        return {};
    }
    const ManifestEntry* named = index_.find(relativePath);
    if (named == nullptr)
        return differs(TreeDifferenceKind::notInManifest, relativePath);
    // The subtraction gives an index only because find() points into this manifest's own entries;
    // the third entry gives 2.
    seen_[static_cast<std::size_t>(named - manifest_.manifest.entries.data())] = true;
    if (kind == StagedKind::directory)
        return named->directory ? Status{}
                                : differs(TreeDifferenceKind::directoryForFile, relativePath);
    if (named->directory)
        return differs(TreeDifferenceKind::fileForDirectory, relativePath);
    if (size != named->size)
        return differs(TreeDifferenceKind::size, relativePath, named->size, size);
    Result<std::unique_ptr<Sha256Hasher>> hasher = crypto_.sha256();
    if (!hasher)
        return std::unexpected(hasher.error());
    hasher_ = std::move(*hasher);
    current_ = named;
    return {};
}

Status ManifestCopyCheck::bytes(std::span<const std::byte> chunk) {
    if (readingManifestFile_) {
        // The length was checked at open and the copy reads no further than it.
        if (chunk.size() > manifestFile_.size() - offset_ ||
            std::memcmp(chunk.data(), manifestFile_.data() + offset_, chunk.size()) != 0)
            return differs(TreeDifferenceKind::contents, manifestFileName);
        // offset_ never passes the file's size, so the subtraction above cannot wrap: with 300
        // bytes expected and 256 compared, a chunk of up to 44 is accepted.
        offset_ += chunk.size();
        return {};
    }
    if (!hasher_)
        return {};
    return hasher_->update(chunk);
}

Status ManifestCopyCheck::fileRead() {
    if (readingManifestFile_) {
        readingManifestFile_ = false;
        return offset_ == manifestFile_.size() ? Status{}
                                               : differs(TreeDifferenceKind::size, manifestFileName,
                                                         manifestFile_.size(), offset_);
    }
    if (!hasher_ || current_ == nullptr)
        return {};
    const Result<Sha256Digest> digest = hasher_->finish();
    hasher_.reset();
    if (!digest)
        return std::unexpected(digest.error());
    // Clearing current_ ends this file's state; the reference stays valid because the entry
    // belongs to the manifest.
    const ManifestEntry& named = *std::exchange(current_, nullptr);
    if (*digest != named.sha256)
        return differs(TreeDifferenceKind::contents, named.path);
    return {};
}

Status ManifestCopyCheck::walkDone() {
    // entry() returns for the manifest file before the index lookup, so a flag of its own records
    // it instead of seen_.
    if (!manifestFileSeen_)
        return differs(TreeDifferenceKind::missing, manifestFileName);
    // The first entry the manifest names that the walk did not meet, in the manifest's order.
    for (std::size_t i = 0; i < seen_.size(); ++i)
        if (!seen_[i])
            return differs(TreeDifferenceKind::missing, manifest_.manifest.entries[i].path);
    return {};
}

} // namespace updater
