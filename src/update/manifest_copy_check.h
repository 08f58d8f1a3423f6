#pragma once
// The copy's check of a signed version: hung on the copy (update/copy_tree.h) as its observer, it
// sees every entry as opened and every byte as read from the handle the copy writes it from, so
// what it passes is exactly what was installed, whatever changes in the staged folder before or
// after. The installed tree must be the manifest's, entry for entry: each directory and file it
// names, each file of its length and SHA-256, nothing it does not name, and the manifest file at
// the root holding exactly the bytes whose signature was verified.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest/manifest.h"
#include "manifest/tree.h"
#include "platform/crypto.h"
#include "update/copy_tree.h"

namespace updater {

// The copy's error when the staged tree is not the signed manifest's: the first difference
// (ManifestCopyCheck::difference) says where.
inline constexpr const char* stagedTreeNotSignedMessage =
    "staged tree differs from its signed manifest";

class ManifestCopyCheck final : public CopyObserver {
  public:
    // Both must outlive the check.
    ManifestCopyCheck(const SignedManifest& manifest, Cryptography& crypto);

    Status entry(std::string_view relativePath, StagedKind kind, std::uint64_t size) override;
    Status bytes(std::span<const std::byte> chunk) override;
    Status fileRead() override;
    Status walkDone() override;

    // The first difference met, once the check has failed on one.
    const std::optional<TreeDifference>& difference() const { return difference_; }

  private:
    Status differs(TreeDifferenceKind kind, std::string_view relativePath,
                   std::uint64_t expected = 0, std::uint64_t actual = 0);

    const SignedManifest& manifest_;
    Cryptography& crypto_;
    ManifestIndex index_;
    std::string manifestFile_;               // the verified file, both lines
    std::vector<bool> seen_;                 // by the manifest's entry index
    const ManifestEntry* current_ = nullptr; // the file being read, if the manifest names it
    bool readingManifestFile_ = false;
    std::uint64_t offset_ = 0; // of the manifest file's bytes compared so far
    bool manifestFileSeen_ = false;
    std::unique_ptr<Sha256Hasher> hasher_;
    std::optional<TreeDifference> difference_;
};

} // namespace updater
