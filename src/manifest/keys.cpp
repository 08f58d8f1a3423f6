/*
 * Turns keys into single-line text and back: an encoder writes a fixed prefix and hexText's
 * digits, and the matching parser strips the prefix and gives the rest to parseHex. Because
 * parseHex demands an exact length, a short key or trailing characters fail without a separate
 * test. Nothing is kept between calls, and a parser returns either a complete key or an error.
 */
#include "manifest/keys.h"

#include <algorithm>

namespace updater {

namespace {

// The blank at the end matters: "ecdsa-p256-private " has '-' at that position, so parsePublicKey
// never takes a private key line.
constexpr std::string_view publicKeyPrefix = "ecdsa-p256 ";
constexpr std::string_view privateKeyPrefix = "ecdsa-p256-private ";

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Upper-case digits end here too, which leaves each byte a single spelling.
    return -1;
}

// The line without its end: "\r\n" or "\n", or none when it is the text's last.
std::string_view withoutLineEnd(std::string_view text) {
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string hexText(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
    return out;
}

bool parseHex(std::string_view text, std::span<std::uint8_t> out) {
    // Must come before the loop, which indexes the text by the size of `out`.
    if (text.size() != out.size() * 2)
        return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "af" gives 10 * 16 + 15 = 175. A bad digit further on returns false with the earlier
        // bytes already written, so callers drop `out` on failure.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::string encodePublicKey(const PublicKey& key) {
    return std::string(publicKeyPrefix) + hexText(key);
}

Result<PublicKey> parsePublicKey(std::string_view line) {
    PublicKey key{};
    if (!line.starts_with(publicKeyPrefix) || !parseHex(line.substr(publicKeyPrefix.size()), key))
        return fail(malformedPublicKeyMessage);
    return key;
}

std::string encodeTrustedKeys(std::span<const PublicKey> keys) {
    std::string out;
    for (const PublicKey& key : keys)
        out += encodePublicKey(key) + "\n";
    return out;
}

Result<std::vector<PublicKey>> parseTrustedKeys(std::string_view text) {
    if (text.size() > trustedKeysFileLimit)
        return fail(malformedTrustedKeysMessage);
    std::vector<PublicKey> keys;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a line feed, `end` is npos and `end + 1` would wrap to 0, so the loop would
        // never advance.
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = withoutLineEnd(text.substr(0, next));
        // Done before the `continue` below, so skipped lines are consumed as well; `line` still
        // views its own bytes.
        text.remove_prefix(next);
        if (line.empty() || line.starts_with('#'))
            continue;
        const Result<PublicKey> key = parsePublicKey(line);
        if (!key)
            return fail(malformedTrustedKeysMessage);
        keys.push_back(*key);
    }
    if (keys.empty())
        return fail(noTrustedKeyMessage);
    return keys;
}

std::string encodePrivateKey(const PrivateKey& key) {
    return std::string(privateKeyPrefix) + hexText(key.publicKey) + " " + hexText(key.secret) +
           "\n";
}

Result<PrivateKey> parsePrivateKey(std::string_view text) {
    const std::string_view line = withoutLineEnd(text);
    PrivateKey key{};
    constexpr std::size_t publicDigits = 2 * std::tuple_size_v<PublicKey>;
    if (!line.starts_with(privateKeyPrefix))
        return fail(malformedPrivateKeyMessage);
    const std::string_view rest = line.substr(privateKeyPrefix.size());
    // The length test guards the index of the separator. The second parseHex gets everything after
    // the blank, so extra characters fail there.
    if (rest.size() < publicDigits + 1 || rest[publicDigits] != ' ' ||
        !parseHex(rest.substr(0, publicDigits), key.publicKey) ||
        !parseHex(rest.substr(publicDigits + 1), key.secret))
        return fail(malformedPrivateKeyMessage);
    return key;
}

Result<KeyId> keyIdOf(const PublicKey& key, Cryptography& crypto) {
    // The digest covers the raw key bytes, not their text form.
    const Result<Sha256Digest> digest =
        sha256Of(crypto, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!digest)
        return std::unexpected(digest.error());
    KeyId id{};
    std::copy_n(digest->begin(), id.size(), id.begin());
    return id;
}

} // namespace updater
