#pragma once
// Whether a manifest was signed by one of the keys an installation trusts.

#include <span>

#include "error.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"

namespace updater {

inline constexpr const char* untrustedKeyMessage = "manifest not signed by a trusted key";
inline constexpr const char* badSignatureMessage = "manifest signature does not verify";

// Success when a trusted key whose id the manifest names verifies its signature over the SHA-256
// of its signed bytes. "manifest not signed by a trusted key" when no trusted key has that id,
// "manifest signature does not verify" when none of those that have it verifies the signature;
// the platform's error when it could not tell.
[[nodiscard]] Status verifyManifestSignature(const SignedManifest& manifest,
                                             std::span<const PublicKey> trustedKeys,
                                             Cryptography& crypto);

} // namespace updater
