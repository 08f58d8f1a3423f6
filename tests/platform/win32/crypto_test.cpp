// The system's cryptography through bcrypt.dll: SHA-256 against the standard's vectors, fed
// whole and in pieces; ECDSA P-256 signatures made by the signing half, and one made by another
// implementation (OpenSSL), verified; what does not verify; and the private key file's access
// list.

#include "platform/win32/crypto_win32.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "manifest/keys.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/tool/private_file_win32.h"
#include "platform/win32/tool/signing_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

#include <sddl.h>

namespace updater::testing::crypto_cases {
namespace {

std::string hexOfDigest(Result<Sha256Digest> digest) {
    EXPECT_TRUE(digest);
    return digest ? hexText(*digest) : std::string();
}

TEST(systemSha256, givesTheStandardsDigestsWholeAndInPieces) {
    Cryptography& crypto = systemCryptography();
    EXPECT_EQ(hexOfDigest(sha256Of(crypto, "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexOfDigest(sha256Of(crypto, "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string millionA(1000000, 'a');
    constexpr std::string_view millionADigest =
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(hexOfDigest(sha256Of(crypto, millionA)), millionADigest);

    // In pieces across the 64-byte blocks, beside another hash that takes the bytes whole: one
    // provider serves both, and neither disturbs the other.
    Result<std::unique_ptr<Sha256Hasher>> pieces = crypto.sha256();
    Result<std::unique_ptr<Sha256Hasher>> whole = crypto.sha256();
    ASSERT_TRUE(pieces);
    ASSERT_TRUE(whole);
    std::string_view rest = millionA;
    for (std::size_t size = 1; !rest.empty(); size = size * 3 + 1) {
        const std::string_view piece = rest.substr(0, size);
        ASSERT_TRUE((*pieces)->update(piece));
        rest.remove_prefix(piece.size());
    }
    ASSERT_TRUE((*whole)->update("abc"));
    EXPECT_EQ(hexOfDigest((*pieces)->finish()), millionADigest);
    EXPECT_EQ(hexOfDigest((*whole)->finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A finished hash takes nothing more.
    EXPECT_FALSE((*whole)->update("more"));
    EXPECT_FALSE((*whole)->finish());
}

TEST(systemSignature, aSignatureOfTheSigningHalfVerifiesAndNothingElseDoes) {
    Cryptography& crypto = systemCryptography();
    const Result<PrivateKey> key = systemSigning().generateKeyPair();
    const Result<PrivateKey> other = systemSigning().generateKeyPair();
    ASSERT_TRUE(key);
    ASSERT_TRUE(other);
    EXPECT_NE(key->publicKey, other->publicKey);
    const Result<Sha256Digest> digest = sha256Of(crypto, "the signed bytes");
    ASSERT_TRUE(digest);
    const Result<Signature> signature = systemSigning().sign(*key, *digest);
    ASSERT_TRUE(signature);
    EXPECT_EQ(crypto.verifySignature(key->publicKey, *digest, *signature), true);

    Sha256Digest tamperedDigest = *digest;
    tamperedDigest[31] ^= 1;
    Signature tamperedSignature = *signature;
    tamperedSignature[40] ^= 0x80;
    EXPECT_EQ(crypto.verifySignature(key->publicKey, tamperedDigest, *signature), false);
    EXPECT_EQ(crypto.verifySignature(key->publicKey, *digest, tamperedSignature), false);
    EXPECT_EQ(crypto.verifySignature(other->publicKey, *digest, *signature), false);

    // Through the private key file's text and back: the key still signs what it verifies.
    const Result<PrivateKey> reread = parsePrivateKey(encodePrivateKey(*key));
    ASSERT_TRUE(reread);
    const Result<Signature> again = systemSigning().sign(*reread, tamperedDigest);
    ASSERT_TRUE(again);
    EXPECT_EQ(crypto.verifySignature(key->publicKey, tamperedDigest, *again), true);

    // A point that is not on the curve is never a key that verifies.
    PublicKey offCurve = key->publicKey;
    offCurve[63] ^= 1;
    const Result<bool> offCurveVerified = crypto.verifySignature(offCurve, *digest, *signature);
    EXPECT_FALSE(offCurveVerified && *offCurveVerified);
    const Result<bool> zeroVerified = crypto.verifySignature(key->publicKey, *digest, Signature{});
    EXPECT_FALSE(zeroVerified && *zeroVerified);
}

TEST(systemSignature, verifiesASignatureAnotherImplementationMade) {
    // Made with OpenSSL 3: `openssl ecparam -name prime256v1 -genkey`, `printf abc | openssl
    // dgst -sha256 -sign`, the DER signature's r and s written out as 32 bytes each.
    const Result<PublicKey> key = parsePublicKey(
        "ecdsa-p256 f05a57a6195644430b3de89e018f1d04fe609cad9685157fa9fea3b882608cc48e1785086dd2"
        "7395174a83a80f8edc8356f216f9404b270cd496b624eaf1760f");
    ASSERT_TRUE(key);
    Signature signature{};
    ASSERT_TRUE(parseHex("36ca61d5a14f65c0e8ea1ad92173243189e9b5ec1c865a81c7d9bb228fa20b4a169552d5"
                         "f62776affd17267c6a56acf65a53cf6c6083d607428935d6aa68e48e",
                         signature));
    Cryptography& crypto = systemCryptography();
    const Result<Sha256Digest> digest = sha256Of(crypto, "abc");
    ASSERT_TRUE(digest);
    EXPECT_EQ(crypto.verifySignature(*key, *digest, signature), true);
    const Result<Sha256Digest> otherDigest = sha256Of(crypto, "abd");
    ASSERT_TRUE(otherDigest);
    EXPECT_EQ(crypto.verifySignature(*key, *otherDigest, signature), false);
}

// Wine stores no access list it is given and enforces none (docs/wine.md, "Security
// descriptors"): the descriptor the file is made with is checked here as the system reads it
// back from its binary form, and the file itself only for its bytes and for never being made
// over anything.
TEST(privateKeyFile, isMadeNewWithAProtectedListOfFullControlForItsOwnerAndSystemOnly) {
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    const platform::KernelHandle ownToken(token);
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    wchar_t* userText = nullptr;
    ASSERT_TRUE(
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &userText));
    const platform::LocalMemory ownedText(userText);
    const std::string user = platform::narrow(userText);
    ASSERT_TRUE(user.starts_with("S-1-5-")) << user;

    const Result<platform::LocalMemory> descriptor = platform::privateFileDescriptor();
    ASSERT_TRUE(descriptor);
    const Result<std::string> list = platform::accessListText(descriptor->get());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)");
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor->get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_TRUE(control & SE_DACL_PRESENT);
    PSID owner = nullptr;
    BOOL defaulted = TRUE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor->get(), &owner, &defaulted));
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid));

    ScratchDirectory scratch("private-key-file");
    const std::string path = scratch / "publisher.key";
    ASSERT_TRUE(platform::createPrivateFile(path, "secret\n"));
    EXPECT_EQ(readWholeFile(path), "secret\n");
    EXPECT_EQ(platform::createPrivateFile(path, "other\n"), failWin32(ERROR_FILE_EXISTS));
    EXPECT_EQ(readWholeFile(path), "secret\n");
}

} // namespace
} // namespace updater::testing::crypto_cases
