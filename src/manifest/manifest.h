#pragma once
// The signed version manifest, updater-manifest.json at the root of a version's tree: the
// product, the version, the executable and every entry of the tree, each file with its size and
// SHA-256. Its form is canonical, so the signed bytes are exactly the encoding of what was read:
// the parser re-encodes what it read and compares the bytes, and refuses anything else.
//
// Bounds: the file at most manifestFileLimit bytes; one path element at most 255 UTF-16 units (a
// name no Windows file system holds cannot be in a tree). Everything else, the number of entries,
// the length of a path and the depth of the tree, is bounded by the file's size alone: the parser
// holds the text, the entries and one case-folded copy of each path, and never recurses.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "manifest/keys.h"
#include "platform/crypto.h"

namespace updater {

inline constexpr std::string_view manifestFileName = "updater-manifest.json";
inline constexpr std::string_view manifestFormat = "updater-manifest-1";
inline constexpr std::size_t manifestFileLimit = 64 * 1024 * 1024;
inline constexpr std::size_t manifestNameLimit = 255; // UTF-16 units of one path element

// The parser's and the encoder's refusals, one for each rule.
inline constexpr const char* manifestTooLargeMessage = "manifest is too large";
inline constexpr const char* manifestNotTwoLinesMessage = "manifest is not two lines";
inline constexpr const char* manifestMalformedMessage = "manifest is malformed";
inline constexpr const char* manifestNotCanonicalMessage = "manifest is not canonical";
inline constexpr const char* manifestFormatMessage = "unknown manifest format";
inline constexpr const char* manifestProductMessage = "invalid manifest product";
inline constexpr const char* manifestVersionMessage = "invalid manifest version";
inline constexpr const char* manifestExecutableMessage = "invalid manifest executable";
inline constexpr const char* manifestPathMessage = "invalid manifest entry path";
inline constexpr const char* manifestOrderMessage = "manifest entries out of order";
inline constexpr const char* manifestCaseTwinMessage =
    "manifest names an entry twice ignoring case";
inline constexpr const char* manifestNamesItselfMessage = "manifest names itself as an entry";
inline constexpr const char* manifestExecutableMissingMessage =
    "manifest executable is not a file at the root";
inline constexpr const char* manifestSignatureLineMessage = "malformed manifest signature line";

struct ManifestEntry {
    std::string path;       // relative to the root, elements joined by "/"
    bool directory = false; // else a file
    std::uint64_t size = 0; // a file's, in bytes
    Sha256Digest sha256{};  // a file's
    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
    std::string product;
    std::string version;
    std::string executable;
    std::vector<ManifestEntry> entries; // in the copy's walk order
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct SignedManifest {
    Manifest manifest;
    std::string signedBytes; // line 1 without its "\n": what the signature covers
    KeyId key{};
    Signature signature{};
};

// One path element as a manifest may hold it: a plain entry name (isPlainEntryName), well-formed
// UTF-8 without control characters, at most manifestNameLimit UTF-16 units.
bool isManifestName(std::string_view element);

// The copy's walk order of two manifest paths: element by element, each compared as bytes, a
// directory before everything inside it.
std::strong_ordering compareManifestPaths(std::string_view a, std::string_view b);

// Every rule of the form that is not a matter of encoding: the format, a product that is not
// empty and is well-formed UTF-8, the version pattern, the executable (a plain name ending in
// .exe, any case, listed as a file at the root), each path, the walk order with every parent
// directory listed before its entries, no two names of one directory equal ignoring case, and
// the manifest's own name never at the root (ignoring case). The error is the rule's message.
[[nodiscard]] Status checkManifest(const Manifest& manifest);

// Line 1, without its "\n", once checkManifest passes; its error otherwise.
[[nodiscard]] Result<std::string> encodeManifestBody(const Manifest& manifest);
// Line 2, without its "\n": {"key":"<16 digits>","signature":"<128 digits>"}.
std::string encodeSignatureLine(const KeyId& key, const Signature& signature);
// The whole file: both lines, each ending in "\n".
std::string encodeManifestFile(std::string_view body, const KeyId& key, const Signature& signature);

// The file's bytes as signed manifest; refused with one of the messages above unless the bytes
// are exactly the encoding of what they say.
[[nodiscard]] Result<SignedManifest> parseSignedManifest(std::string_view fileBytes);

// The entries of a manifest by the relative path the copy forms ("\"-separated, as
// stagedRelativePath gives it), compared byte for byte. The manifest must outlive the index.
class ManifestIndex {
  public:
    explicit ManifestIndex(const Manifest& manifest);
    // The entry of that path, or nullptr when the manifest names none ("." included).
    const ManifestEntry* find(std::string_view relativePath) const;

  private:
    const Manifest* manifest_;
    // Each entry's key and index, sorted: a lookup is a binary search.
    std::vector<std::pair<std::string, std::size_t>> byPath_;
};

} // namespace updater
