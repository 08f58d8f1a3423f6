#pragma once
// What an installation trusts, and what it admits. An installation opts in by shipping
// updater-trusted-keys.txt in its install directory: from then on every update and recovery of
// it needs a manifest signed by one of those keys. Trust comes only from the installed version,
// never from the command line or a folder a standard user can write.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest/manifest.h"
#include "plan/options.h"
#include "platform/crypto.h"
#include "platform/file_system.h"

namespace updater {

inline constexpr const char* unreadableTrustedKeysMessage = "trusted keys file cannot be read";
inline constexpr const char* noStagedManifestMessage = "staged version has no manifest";
inline constexpr const char* unreadableManifestMessage = "manifest cannot be read";
inline constexpr const char* manifestOfOtherVersionMessage = "manifest is of another version";
inline constexpr const char* manifestOfOtherExecutableMessage = "manifest names another executable";
inline constexpr const char* manifestOfOtherProductMessage = "manifest is of another product";
inline constexpr const char* notNewerMessage = "staged version is not newer than the installed";
inline constexpr const char* installedManifestDamagedMessage = "installed manifest is damaged";

// The trust of the version in a tree: the keys of its trust file, and its own manifest where it
// carries one.
struct InstalledTrust {
    std::vector<PublicKey> keys;
    std::optional<SignedManifest> manifest;
};

// The keys of the trust file in `directory`: nothing when none stands there. Anything at that
// name that is not a trust file the parser takes (a directory, a link, a file too large or
// damaged) is an error: an installation that opted in never falls back to fewer checks.
[[nodiscard]] Result<std::optional<std::vector<PublicKey>>>
readTrustedKeys(FileSystem& files, std::string_view directory);

// The manifest in `directory`: nothing when none stands there; the error is one that cannot be
// read (anything but a plain file, too large, unreadable) or parsed (its parser's message).
[[nodiscard]] Result<std::optional<SignedManifest>> readManifest(FileSystem& files,
                                                                 std::string_view directory);

// What the version installed at `installDirectory` trusts: nothing when it ships no trust file
// (the rules without manifests hold). Its own manifest, where it carries one, must be signed by
// one of its keys ("installed manifest is damaged" otherwise).
[[nodiscard]] Result<std::optional<InstalledTrust>>
readInstalledTrust(FileSystem& files, std::string_view installDirectory, Cryptography& crypto);

// The staged version's manifest, when the installation's trust admits it: present, signed by one
// of the trusted keys, of the plan's version and executable, of the installed manifest's product,
// and newer than the installed manifest's version. The error names the first rule it breaks.
[[nodiscard]] Result<SignedManifest> admitStagedManifest(FileSystem& files, Cryptography& crypto,
                                                         const InstalledTrust& trust,
                                                         const options& plan);

} // namespace updater
