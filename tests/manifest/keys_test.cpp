// The keys' text forms, and whether a manifest was signed by a trusted key (over the stand-in
// cryptography: which key, which bytes, and what an error of the platform does).

#include "manifest/keys.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/signature.h"
#include "support/fake_cryptography.h"

namespace updater::keys_cases {
namespace {

using testing::FakeCryptography;
using testing::FakeSigning;

// Byte i is i * 5 + 3 cut to eight bits: 3, 8, 13 and so on, with byte 51 wrapping from 258 to 2.
// All 64 bytes differ, so a swapped, dropped or repeated byte changes the text and the comparison
// notices it.
PublicKey countingKey() {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    return key;
}

TEST(publicKeyText, isTheAlgorithmAndTheHexOfXAndYAndNothingElseParses) {
    const PublicKey key = countingKey();
    const std::string line = encodePublicKey(key);
    EXPECT_EQ(line, "ecdsa-p256 " + hexText(key));
    // The algorithm's name and one blank are 11 characters, and 64 key bytes at two digits each
    // are 128, so a line is 139 characters long without a line end.
    EXPECT_EQ(line.size(), 11u + 128u);
    EXPECT_EQ(line.substr(11, 6), "03080d"); // 3, 8, 13: two lower-case digits a byte
    const Result<PublicKey> parsed = parsePublicKey(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key);

    // Each key has exactly one accepted spelling. A missing or extra digit, a blank at either end,
    // two blanks or a tab as separator, another case or name of the algorithm, and upper-case
    // digits of the right length are all refused.
    const std::string refused[] = {
        "",
        line.substr(0, line.size() - 1),
        line + "0",
        line + " ",
        " " + line,
        "ecdsa-p256  " + hexText(key),
        "ECDSA-P256 " + hexText(key),
        "ecdsa-p384 " + hexText(key),
        "ecdsa-p256\t" + hexText(key),
        line.substr(0, 139) + "g",
        "ecdsa-p256 " + std::string(128, 'F'),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        // Comparing with the whole error, not just with failure, makes a refusal for another
        // reason fail the test too.
        EXPECT_EQ(parsePublicKey(text), fail(malformedPublicKeyMessage));
    }
}

TEST(trustedKeysFile, takesKeyLinesPassesOverEmptyAndCommentLinesAndRefusesAllElseWhole) {
    const PublicKey first = countingKey();
    PublicKey second = first;
    // Flipping all bits of the first byte turns 0x03 into 0xfc, so the two keys and their lines
    // surely differ.
    second[0] ^= 0xFF;
    const std::string a = encodePublicKey(first);
    const std::string b = encodePublicKey(second);
    // The encoder ends every line, the last one included, while the parser below also takes a last
    // line without an end.
    EXPECT_EQ(encodeTrustedKeys(std::vector{first, second}), a + "\n" + b + "\n");

    struct Accepted {
        std::string text;
        std::vector<PublicKey> keys;
    };
    // Keys come back in file order, and a key listed twice is returned twice. In the fourth text
    // the first copy of b stands behind "#" and is passed over; the copy on the last line is what
    // gives the second key.
    const Accepted accepted[] = {
        {a + "\n", {first}},
        {a, {first}},
        {a + "\r\n" + b + "\r\n", {first, second}},
        {"# the publisher's keys\n\n" + a + "\n#" + b + "\n\r\n" + b, {first, second}},
        {a + "\n" + a + "\n", {first, first}},
    };
    for (const Accepted& c : accepted) {
        SCOPED_TRACE(c.text);
        const Result<std::vector<PublicKey>> keys = parseTrustedKeys(c.text);
        ASSERT_TRUE(keys) << keys.error().text();
        EXPECT_EQ(*keys, c.keys);
    }

    struct Refused {
        std::string text;
        const char* message;
    };
    // One bad line refuses the whole file, even next to a good key, so damage cannot quietly
    // shrink the list. A file with no key at all has its own message. In the last text the long
    // line is a comment that would otherwise be passed over, so only the size limit can refuse it.
    const Refused refused[] = {
        {"", noTrustedKeyMessage},
        {"# nothing yet\n\n", noTrustedKeyMessage},
        {a + "\n \n", malformedTrustedKeysMessage},         // a blank is not an empty line
        {a + "\n #comment\n", malformedTrustedKeysMessage}, // nor is this a comment line
        {a + " \n", malformedTrustedKeysMessage},
        {a + "\r\r\n", malformedTrustedKeysMessage},
        {a + "\r" + b, malformedTrustedKeysMessage},
        {b + "\n" + a.substr(0, 100) + "\n", malformedTrustedKeysMessage}, // a damaged line
        {"\xEF\xBB\xBF" + a, malformedTrustedKeysMessage},
        {a + "\n" + std::string(trustedKeysFileLimit, '#'), malformedTrustedKeysMessage},
    };
    for (const Refused& c : refused) {
        // The last text is longer than the file limit, so the trace shows only its beginning.
        SCOPED_TRACE(c.text.substr(0, 300));
        EXPECT_EQ(parseTrustedKeys(c.text), fail(c.message));
    }
}

TEST(privateKeyText, isOneLineOfBothHalvesAndParsesBackWithAnyLineEnd) {
    PrivateKey key;
    key.publicKey = countingKey();
    // With all 32 secret bytes alike, the expected 64 digits can be built by repetition, without
    // the encoder's own hex function.
    key.secret.fill(0xc4);
    const std::string text = encodePrivateKey(key);
    std::string secret;
    for (int i = 0; i < 32; ++i)
        secret += "c4";
    EXPECT_EQ(text, "ecdsa-p256-private " + hexText(key.publicKey) + " " + secret + "\n");
    const std::string line = text.substr(0, text.size() - 1);
    // The key may end in a line feed, in nothing, or in a carriage return and line feed. Two line
    // ends are refused below.
    for (const std::string& form : {text, line, line + "\r\n"}) {
        SCOPED_TRACE(form);
        const Result<PrivateKey> parsed = parsePrivateKey(form);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->publicKey, key.publicKey);
        EXPECT_EQ(parsed->secret, key.secret);
    }
    // The offsets follow the layout: the prefix with its blank takes 19 characters, the public
    // half 128, so the separating blank is at 147 and the secret starts at 148. Leaving out or
    // doubling the character at 147 must be refused.
    const std::string refused[] = {
        "",
        line + "\n\n",
        line + " ",
        line.substr(0, line.size() - 1),
        "ecdsa-p256 " + line.substr(19),
        line.substr(0, 19 + 128) + line.substr(19 + 129), // no blank between the halves
        line.substr(0, 19 + 128) + "  " + line.substr(19 + 129),
    };
    for (const std::string& form : refused) {
        SCOPED_TRACE(form);
        EXPECT_EQ(parsePrivateKey(form), fail(malformedPrivateKeyMessage));
    }
}

TEST(manifestSignature, verifiesOnlyWithATrustedKeyOfTheIdNamedOverTheSignedBytes) {
    FakeCryptography crypto;
    const PrivateKey publisher = FakeSigning::keyNumber(1);
    const PrivateKey stranger = FakeSigning::keyNumber(2);
    const PrivateKey other = FakeSigning::keyNumber(3);
    // Gives a manifest that is consistent in itself: the id and the signature come from the same
    // key, and the signature covers the digest of the bytes. The decoded manifest stays empty,
    // since verifying depends only on the signed bytes, the id and the signature.
    const auto signedBy = [&](const PrivateKey& key, std::string bytes) {
        SignedManifest manifest;
        manifest.signedBytes = std::move(bytes);
        manifest.key = *keyIdOf(key.publicKey, crypto);
        manifest.signature =
            FakeSigning().sign(key, FakeCryptography::digestOf(manifest.signedBytes)).value();
        return manifest;
    };
    // The publisher stands second, so a check that tried only the first trusted key would fail the
    // good case.
    const std::vector<PublicKey> trusted{other.publicKey, publisher.publicKey};

    const SignedManifest good = signedBy(publisher, "{\"format\":...}");
    EXPECT_TRUE(verifyManifestSignature(good, trusted, crypto));

    SignedManifest tampered = good;
    // One closing character changes while the id and the signature stay, so the key is still found
    // and only the digest no longer fits.
    tampered.signedBytes.back() = ']';
    EXPECT_EQ(verifyManifestSignature(tampered, trusted, crypto), fail(badSignatureMessage));
    // A signature made by another key under the trusted key's id.
    SignedManifest forged = signedBy(stranger, good.signedBytes);
    // The id now names a trusted key, so the lookup succeeds and the signature itself must fail.
    // With the stranger's own id, as in the next check, no trusted key matches and the message is
    // the one for an untrusted key.
    forged.key = good.key;
    EXPECT_EQ(verifyManifestSignature(forged, trusted, crypto), fail(badSignatureMessage));
    EXPECT_EQ(verifyManifestSignature(signedBy(stranger, good.signedBytes), trusted, crypto),
              fail(untrustedKeyMessage));

    // An error of the platform is passed on with its code instead of being reported as a bad
    // signature, so a caller can tell a check that could not run from one that failed. Neither
    // counts as verified.
    crypto.failVerify = 0xC000000D;
    EXPECT_EQ(verifyManifestSignature(good, trusted, crypto), failWin32(0xC000000D));
    crypto.failVerify.reset();
    // The verify fault is cleared first, so the code 8 can only come from hashing.
    crypto.failSha256 = 8;
    EXPECT_EQ(verifyManifestSignature(good, trusted, crypto), failWin32(8));
}

TEST(keyId, isTheFirstEightBytesOfTheDigestOfTheKey) {
    FakeCryptography crypto;
    const PublicKey key = countingKey();
    // The digest is taken over the 64 raw key bytes, not over the key's text form.
    const Sha256Digest digest = FakeCryptography::digestOf(std::as_bytes(std::span(key)));
    const Result<KeyId> id = keyIdOf(key, crypto);
    ASSERT_TRUE(id);
    // The range compared is as long as the id, so only the beginning of the longer digest takes
    // part.
    EXPECT_TRUE(std::equal(id->begin(), id->end(), digest.begin()));
}

} // namespace
} // namespace updater::keys_cases
