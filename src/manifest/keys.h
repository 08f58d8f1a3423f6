#pragma once
// The text forms of the publisher's keys: a public key line, the trusted keys file an
// installation ships (updater-trusted-keys.txt) and the private key file of the publisher's tool.
// Hexadecimal is lower-case, and the parsers take nothing else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/crypto.h"
#include "platform/signing.h"

namespace updater {

inline constexpr std::string_view trustedKeysFileName = "updater-trusted-keys.txt";
// A trusted keys file is a few lines; anything larger is not one.
inline constexpr std::size_t trustedKeysFileLimit = 1024 * 1024;

inline constexpr const char* malformedPublicKeyMessage = "malformed public key";
inline constexpr const char* malformedTrustedKeysMessage = "malformed trusted keys file";
inline constexpr const char* noTrustedKeyMessage = "trusted keys file lists no key";
inline constexpr const char* malformedPrivateKeyMessage = "malformed private key";

// The first 8 bytes of the SHA-256 of the key's 64 bytes X||Y.
using KeyId = std::array<std::uint8_t, 8>;

// Lower-case hexadecimal, two digits a byte.
std::string hexText(std::span<const std::uint8_t> bytes);
// Exactly 2 * out.size() lower-case hexadecimal digits into `out`; false for anything else.
bool parseHex(std::string_view text, std::span<std::uint8_t> out);

// "ecdsa-p256 " and the 128 digits of X||Y, without a line end.
std::string encodePublicKey(const PublicKey& key);
// Exactly that form; "malformed public key" otherwise.
[[nodiscard]] Result<PublicKey> parsePublicKey(std::string_view line);

// One public key line each, each ending in "\n".
std::string encodeTrustedKeys(std::span<const PublicKey> keys);
// Lines end in "\n" or "\r\n" (the last may have none); empty lines and lines beginning with "#"
// are passed over, every other line must be a public key line. Any other line, a file over
// trustedKeysFileLimit or one with no key refuses the whole file ("malformed trusted keys file",
// "trusted keys file lists no key"): a damaged file never leaves fewer keys to check against.
[[nodiscard]] Result<std::vector<PublicKey>> parseTrustedKeys(std::string_view text);

// "ecdsa-p256-private ", the 128 digits of X||Y, a blank, the 64 digits of d, and "\n".
std::string encodePrivateKey(const PrivateKey& key);
// That line, its end "\n", "\r\n" or none; "malformed private key" otherwise.
[[nodiscard]] Result<PrivateKey> parsePrivateKey(std::string_view text);

[[nodiscard]] Result<KeyId> keyIdOf(const PublicKey& key, Cryptography& crypto);

} // namespace updater
