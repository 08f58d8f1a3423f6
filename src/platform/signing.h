#pragma once
// The publisher's half of the cryptography: making an ECDSA P-256 key pair and signing with it.
// Only the publisher's tool (updater-manifest.exe) has it; the helper only verifies
// (platform/crypto.h). The Win32 implementation is platform/win32/tool/signing_win32.h.

#include <array>
#include <cstdint>

#include "error.h"
#include "platform/crypto.h"

namespace updater {

struct PrivateKey {
    PublicKey publicKey{};
    std::array<std::uint8_t, 32> secret{}; // the scalar d, big-endian
};

class Signing {
  public:
    virtual ~Signing() = default;
    // A new key pair from the system's random source; the error is the platform's.
    [[nodiscard]] virtual Result<PrivateKey> generateKeyPair() = 0;
    // The signature r||s of `digest`; the error is the platform's (a key it refuses, say).
    [[nodiscard]] virtual Result<Signature> sign(const PrivateKey& key,
                                                 const Sha256Digest& digest) = 0;
};

} // namespace updater
