#pragma once
// A version's tree against its manifest, over the file-system interface: the check that a tree
// holds exactly what a manifest names, and the description of a tree that the publisher's tool
// signs. Both walk as the copy walks (update/copy_tree.h): depth first, each directory's entries
// in ascending byte order of their names, never into a link; the manifest file at the root is
// passed over.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "platform/file_system.h"

namespace updater {

inline constexpr const char* rootNotDirectoryMessage = "not a plain directory";
inline constexpr const char* unsignableNameMessage = "a name a manifest cannot hold";
inline constexpr const char* caseTwinNameMessage = "a name its directory holds in another case";
inline constexpr const char* fileChangedMessage = "changed while it was read";

// An error met at one entry of a tree: the error and the entry's path relative to the root,
// elements joined by "/" (empty for the root itself).
struct TreeError {
    Error error;
    std::string path;
};
template <typename T> using TreeResult = std::expected<T, TreeError>;

enum class TreeDifferenceKind {
    missing,          // the manifest names it, nothing is there
    notInManifest,    // it is there, the manifest does not name it
    directoryForFile, // a directory where the manifest names a file
    fileForDirectory, // a file where the manifest names a directory
    link,             // a symbolic link, which no manifest names
    special,          // neither a plain directory nor a plain file (a junction, a device...)
    size,             // a file of another length
    contents,         // a file of the length named with other bytes
};

struct TreeDifference {
    TreeDifferenceKind kind = TreeDifferenceKind::missing;
    std::string path;               // relative, elements joined by "/"
    std::uint64_t expectedSize = 0; // TreeDifferenceKind::size only
    std::uint64_t actualSize = 0;   // TreeDifferenceKind::size only
    friend bool operator==(const TreeDifference&, const TreeDifference&) = default;
};

// What differs at the difference's path, for a person: "missing", "not in the manifest",
// "12 bytes, where the manifest names 13"...
std::string describeTreeDifference(const TreeDifference& difference);

enum class ContentCheck {
    sizes,  // every file's length
    sha256, // every file's length and the SHA-256 of every byte
};

// The first difference between the tree at `root` and the manifest's entries, in walk order, or
// nothing when the tree holds exactly what the manifest names (and the manifest file at the
// root). The error is the platform's at the path where it came ("not a plain directory" for a
// root that is none, "unsafe staged path" for a name no listing should give), or the
// cryptography's.
[[nodiscard]] TreeResult<std::optional<TreeDifference>>
checkTree(FileSystem& files, std::string_view root, const Manifest& manifest, Cryptography& crypto,
          ContentCheck check = ContentCheck::sha256);

// The entries of the tree at `root` as a manifest lists them, each file read whole and hashed.
// Refused at the entry: a link ("staged links are not allowed"), any other special entry
// ("unsupported staged file"), a name the copy refuses ("unsafe staged path") or a manifest
// cannot hold, a name that another of its directory equals ignoring case, a file whose length
// changed while it was read, or the platform's or the cryptography's error.
[[nodiscard]] TreeResult<std::vector<ManifestEntry>>
describeTree(FileSystem& files, std::string_view root, Cryptography& crypto);

} // namespace updater
