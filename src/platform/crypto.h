#pragma once
// The cryptography the helper needs, as an interface: SHA-256 and the verification of an ECDSA
// P-256 signature, both the system's (platform/win32/crypto_win32.h, over bcrypt.dll). Nothing
// here computes either; tests substitute a deterministic stand-in (tests/support/).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "error.h"

namespace updater {

using Sha256Digest = std::array<std::uint8_t, 32>;
// An ECDSA P-256 public key: the point's coordinates X and Y, 32 bytes each, big-endian.
using PublicKey = std::array<std::uint8_t, 64>;
// An ECDSA P-256 signature: r and s, 32 bytes each, big-endian.
using Signature = std::array<std::uint8_t, 64>;

// One SHA-256 computation, fed in pieces. After finish() it takes nothing more.
class Sha256Hasher {
  public:
    virtual ~Sha256Hasher() = default;
    [[nodiscard]] virtual Status update(std::span<const std::byte> bytes) = 0;
    [[nodiscard]] virtual Result<Sha256Digest> finish() = 0;

    [[nodiscard]] Status update(std::string_view bytes) {
        return update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    }
};

// A run that must check a signed version on a system that offers no cryptography.
inline constexpr const char* noCryptographyMessage = "no cryptography to check the staged version";

class Cryptography {
  public:
    virtual ~Cryptography() = default;
    // A new computation; the error is the platform's.
    [[nodiscard]] virtual Result<std::unique_ptr<Sha256Hasher>> sha256() = 0;
    // True when `signature` is the key's signature of `digest`, false when it is not; an error
    // when the platform could not tell (a key that is no point of the curve, say).
    [[nodiscard]] virtual Result<bool> verifySignature(const PublicKey& key,
                                                       const Sha256Digest& digest,
                                                       const Signature& signature) = 0;
};

// The SHA-256 of `bytes` in one call.
[[nodiscard]] inline Result<Sha256Digest> sha256Of(Cryptography& crypto, std::string_view bytes) {
    Result<std::unique_ptr<Sha256Hasher>> hasher = crypto.sha256();
    if (!hasher)
        return std::unexpected(hasher.error());
    if (Status fed = (*hasher)->update(bytes); !fed)
        return std::unexpected(fed.error());
    return (*hasher)->finish();
}

} // namespace updater
