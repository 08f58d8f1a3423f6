/*
 * Checks a manifest's signature against a list of keys, trying only those whose id is the one the
 * manifest names.
 */
#include "manifest/signature.h"

namespace updater {

Status verifyManifestSignature(const SignedManifest& manifest,
                               std::span<const PublicKey> trustedKeys, Cryptography& crypto) {
    const Result<Sha256Digest> digest = sha256Of(crypto, manifest.signedBytes);
    if (!digest)
        return std::unexpected(digest.error());
    bool named = false;
    for (const PublicKey& key : trustedKeys) {
        const Result<KeyId> id = keyIdOf(key, crypto);
        if (!id)
            return std::unexpected(id.error());
        if (*id != manifest.key)
            continue;
        // A key that does not verify does not end the loop, since a later one may have the same
        // id. The flag picks the message afterwards.
        named = true;
        const Result<bool> verified = crypto.verifySignature(key, *digest, manifest.signature);
        if (!verified)
            return std::unexpected(verified.error());
        if (*verified)
            return {};
    }
    return fail(named ? badSignatureMessage : untrustedKeyMessage);
}

} // namespace updater
