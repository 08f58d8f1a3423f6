#include "manifest/trust.h"

#include "manifest/keys.h"
#include "manifest/signature.h"
#include "marker/marker_reader.h"
#include "plan/version.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"

namespace updater {
namespace {

bool meansNothingThere(const Error& error) {
    return error.isWin32() &&
           (error.win32Code() == errorFileNotFound || error.win32Code() == errorPathNotFound);
}

// The text of the file `name` in `directory`: nothing when nothing stands there; `unreadable`
// when something stands there that is no plain file of at most `limit` bytes.
Result<std::optional<std::string>> readNamedFile(FileSystem& files, std::string_view directory,
                                                 std::string_view name, std::size_t limit,
                                                 const char* unreadable) {
    const std::string path = joinPath(directory, name);
    const Result<EntryAttributes> standing = files.attributesOf(path);
    if (!standing) {
        if (meansNothingThere(standing.error()))
            return std::optional<std::string>();
        return std::unexpected(standing.error());
    }
    const Result<std::optional<std::string>> text = readSmallFile(files, path, limit);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return fail(unreadable);
    return *text;
}

} // namespace

Result<std::optional<std::vector<PublicKey>>> readTrustedKeys(FileSystem& files,
                                                              std::string_view directory) {
    const Result<std::optional<std::string>> text = readNamedFile(
        files, directory, trustedKeysFileName, trustedKeysFileLimit, unreadableTrustedKeysMessage);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<std::vector<PublicKey>>();
    Result<std::vector<PublicKey>> keys = parseTrustedKeys(**text);
    if (!keys)
        return std::unexpected(keys.error());
    return std::optional(std::move(*keys));
}

Result<std::optional<SignedManifest>> readManifest(FileSystem& files, std::string_view directory) {
    const Result<std::optional<std::string>> text = readNamedFile(
        files, directory, manifestFileName, manifestFileLimit, unreadableManifestMessage);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<SignedManifest>();
    Result<SignedManifest> manifest = parseSignedManifest(**text);
    if (!manifest)
        return std::unexpected(manifest.error());
    return std::optional(std::move(*manifest));
}

Result<std::optional<InstalledTrust>>
readInstalledTrust(FileSystem& files, std::string_view installDirectory, Cryptography& crypto) {
    Result<std::optional<std::vector<PublicKey>>> keys = readTrustedKeys(files, installDirectory);
    if (!keys)
        return std::unexpected(keys.error());
    if (!*keys)
        return std::optional<InstalledTrust>();
    InstalledTrust trust;
    trust.keys = std::move(**keys);
    Result<std::optional<SignedManifest>> manifest = readManifest(files, installDirectory);
    if (!manifest)
        return fail(installedManifestDamagedMessage);
    if (*manifest) {
        if (Status signedByItsKeys = verifyManifestSignature(**manifest, trust.keys, crypto);
            !signedByItsKeys)
            return fail(installedManifestDamagedMessage);
        trust.manifest = std::move(**manifest);
    }
    return std::optional(std::move(trust));
}

Result<SignedManifest> admitStagedManifest(FileSystem& files, Cryptography& crypto,
                                           const InstalledTrust& trust, const options& plan) {
    Result<std::optional<SignedManifest>> read = readManifest(files, plan.stagedDirectory);
    if (!read)
        return std::unexpected(read.error());
    if (!*read)
        return fail(noStagedManifestMessage);
    SignedManifest& staged = **read;
    if (Status verified = verifyManifestSignature(staged, trust.keys, crypto); !verified)
        return std::unexpected(verified.error());
    // The version and the product are inside the signed bytes: a signature cannot be replayed for
    // another version or another product of the same publisher.
    if (staged.manifest.version != plan.version)
        return fail(manifestOfOtherVersionMessage);
    if (staged.manifest.executable != plan.executableName)
        return fail(manifestOfOtherExecutableMessage);
    if (trust.manifest) {
        const Manifest& installed = trust.manifest->manifest;
        if (staged.manifest.product != installed.product)
            return fail(manifestOfOtherProductMessage);
        if (compareVersions(staged.manifest.version, installed.version) !=
            std::strong_ordering::greater)
            return fail(notNewerMessage);
    }
    return std::move(staged);
}

} // namespace updater
