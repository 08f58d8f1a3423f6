/*
 * Makes ECDSA P-256 key pairs and signs SHA-256 digests through CNG, with its entry points bound
 * at run time. A new pair leaves CNG as a private key blob, which is checked and cut into the
 * public and secret bytes of a PrivateKey. Signing goes the other way: it rebuilds the same blob
 * from those bytes, imports it and signs with the resulting handle. Both directions keep the blob
 * in a buffer that wipes itself, and nothing is carried over between calls but the bound
 * procedures.
 */
#include "platform/win32/tool/signing_win32.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/win32/crypto_win32.h"
#include "platform/win32/procedure.h"

namespace updater {

namespace {

using namespace platform;

constexpr const wchar_t* bcrypt = L"bcrypt.dll";
// decltype takes only the signature from the header, so calls are type-checked while the function
// itself is looked up by name.
Procedure<decltype(::BCryptGenerateKeyPair)> generateKeyPairProcedure{bcrypt,
                                                                      "BCryptGenerateKeyPair"};
Procedure<decltype(::BCryptFinalizeKeyPair)> finalizeKeyPair{bcrypt, "BCryptFinalizeKeyPair"};
Procedure<decltype(::BCryptExportKey)> exportKey{bcrypt, "BCryptExportKey"};
Procedure<decltype(::BCryptSignHash)> signHash{bcrypt, "BCryptSignHash"};

// A P-256 coordinate or scalar is 256 bits, 32 bytes. With the 8-byte header the blob is 8 + 3 *
// 32 = 104 bytes: X at 8, Y at 40, d at 72.
constexpr ULONG coordinateSize = 32;
// BCRYPT_ECCPRIVATE_BLOB: the header, then X, Y and d, each cbKey bytes, big-endian.
using PrivateBlob = std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 3 * coordinateSize>;

// Holds a buffer with the secret scalar in it and wipes it on every way out.
template <typename Buffer> class Wiped {
  public:
    // Has to be spelled out: declaring the copy constructor, even as deleted, suppresses the
    // implicit default one.
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    // SecureZeroMemory: a plain memset of a buffer about to die may be optimised away.
    ~Wiped() { ::SecureZeroMemory(value.data(), value.size()); }
    Buffer value{};
};

class Win32Signing final : public Signing {
  public:
    Result<PrivateKey> generateKeyPair() override {
        const Result<BCRYPT_ALG_HANDLE> provider = ecdsaP256Provider();
        if (!provider)
            return std::unexpected(provider.error());
        const auto generate = generateKeyPairProcedure.get();
        const auto finalize = finalizeKeyPair.get();
        const auto exportBlob = exportKey.get();
        // All three are checked before any key exists; the error returned is that of the first one
        // missing, in order of use.
        if (!generate || !finalize || !exportBlob)
            return std::unexpected(!generate ? generate.error()
                                             : (!finalize ? finalize.error() : exportBlob.error()));
        BCRYPT_KEY_HANDLE made = nullptr;
        // The key's size in bits is fixed by the algorithm; the system's random source is CNG's.
        if (const NTSTATUS status = (*generate)(*provider, &made, 256, 0); status != 0)
            return failStatus(status);
        // Owned before it is finalized, so each failure below still destroys the key.
        const KeyHandle key(made);
        // CNG generates the pair here; until then the handle cannot be used, not even for the
        // export.
        if (const NTSTATUS status = (*finalize)(key.get(), 0); status != 0)
            return failStatus(status);

        Wiped<PrivateBlob> blob;
        ULONG written = 0;
        if (const NTSTATUS status =
                (*exportBlob)(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.value.data(),
                              static_cast<ULONG>(blob.value.size()), &written, 0);
            status != 0)
            return failStatus(status);
        BCRYPT_ECCKEY_BLOB header{};
        std::memcpy(&header, blob.value.data(), sizeof header);
        // The offsets below hold only for this exact layout, so length, magic and coordinate size
        // must all match before anything is copied out.
        if (written != blob.value.size() || header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC ||
            header.cbKey != coordinateSize)
            return fail("unexpected private key blob");
        PrivateKey result;
        std::memcpy(result.publicKey.data(), blob.value.data() + sizeof header,
                    result.publicKey.size());
        // Skips the header, X and Y: 8 + 2 * 32 = 72.
        std::memcpy(result.secret.data(), blob.value.data() + sizeof header + 2 * coordinateSize,
                    result.secret.size());
        return result;
    }

    Result<Signature> sign(const PrivateKey& key, const Sha256Digest& digest) override {
        Wiped<PrivateBlob> blob;
        // The fields in order: dwMagic, then cbKey. The magic says ECDSA rather than ECDH, whose
        // blobs have the same shape.
        const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, coordinateSize};
        std::memcpy(blob.value.data(), &header, sizeof header);
        std::memcpy(blob.value.data() + sizeof header, key.publicKey.data(), key.publicKey.size());
        std::memcpy(blob.value.data() + sizeof header + 2 * coordinateSize, key.secret.data(),
                    key.secret.size());
        const Result<KeyHandle> imported =
            importEcdsaKey(BCRYPT_ECCPRIVATE_BLOB, blob.value.data(),
                           static_cast<std::uint32_t>(blob.value.size()));
        if (!imported)
            return std::unexpected(imported.error());
        const auto signDigest = signHash.get();
        if (!signDigest)
            return std::unexpected(signDigest.error());
        // CNG writes an ECDSA signature as r then s, 32 bytes each and without DER, and takes no
        // padding information, hence the null argument.
        Signature signature{};
        ULONG written = 0;
        // The digest is only read; the parameter is not const in the declaration.
        if (const NTSTATUS status =
                (*signDigest)(imported->get(), nullptr, const_cast<PUCHAR>(digest.data()),
                              static_cast<ULONG>(digest.size()), signature.data(),
                              static_cast<ULONG>(signature.size()), &written, 0);
            status != 0)
            return failStatus(status);
        if (written != signature.size())
            return fail("unexpected signature length");
        return signature;
    }
};

} // namespace

Signing& systemSigning() {
    // Built on the first call, and only once even if threads race for it; it has no data members
    // of its own.
    static Win32Signing signing;
    return signing;
}

} // namespace updater
