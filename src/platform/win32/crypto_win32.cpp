/*
 * Hashes data with SHA-256 and checks ECDSA P-256 signatures through CNG procedures looked up at
 * run time. Each operation first gets its algorithm provider, a process-wide handle opened under a
 * lock and then shared, and then the procedure it needs; a failure of either goes back to the
 * caller before any hash or key exists. A hasher owns one hash handle, takes any number of updates
 * and ends with a single finish, after which it refuses further use. A signature check builds a
 * key blob, imports it and drops the key when it returns.
 */
#include "platform/win32/crypto_win32.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/threads.h"
#include "platform/win32/procedure.h"

namespace updater {

namespace platform {
namespace {

constexpr const wchar_t* bcrypt = L"bcrypt.dll";
// decltype only takes the signature from the bcrypt.h declaration, so naming the function here
// creates no link-time import of bcrypt.dll.
Procedure<decltype(::BCryptOpenAlgorithmProvider)> openAlgorithmProvider{
    bcrypt, "BCryptOpenAlgorithmProvider"};
Procedure<decltype(::BCryptCloseAlgorithmProvider)> closeAlgorithmProvider{
    bcrypt, "BCryptCloseAlgorithmProvider"};
Procedure<decltype(::BCryptCreateHash)> createHash{bcrypt, "BCryptCreateHash"};
Procedure<decltype(::BCryptHashData)> hashData{bcrypt, "BCryptHashData"};
Procedure<decltype(::BCryptFinishHash)> finishHash{bcrypt, "BCryptFinishHash"};
Procedure<decltype(::BCryptDestroyHash)> destroyHash{bcrypt, "BCryptDestroyHash"};
Procedure<decltype(::BCryptImportKeyPair)> importKeyPair{bcrypt, "BCryptImportKeyPair"};
Procedure<decltype(::BCryptVerifySignature)> verifySignatureProcedure{bcrypt,
                                                                      "BCryptVerifySignature"};
Procedure<decltype(::BCryptDestroyKey)> destroyKey{bcrypt, "BCryptDestroyKey"};

// BCryptVerifySignature's answer for a signature that is not the key's (ntstatus.h; winternl.h
// is not taken in for one number).
constexpr NTSTATUS statusInvalidSignature = static_cast<NTSTATUS>(0xC000A000);

// One provider, opened the first time it is asked for and kept; a failed open is tried again on
// the next request.
class Provider {
  public:
    explicit Provider(const wchar_t* algorithm) : algorithm_(algorithm) {}

    // The handle returned is borrowed: the Provider keeps ownership, and callers must not close
    // it. Once valid it is never replaced, so it can be used after the lock is gone.
    Result<BCRYPT_ALG_HANDLE> get() {
        // Held across the open as well, so two threads asking first at the same time cannot both
        // open a provider.
        const std::lock_guard lock(mutex_);
        if (handle_.valid())
            return handle_.get();
        const Result<decltype(&::BCryptOpenAlgorithmProvider)> open = openAlgorithmProvider.get();
        if (!open)
            return std::unexpected(open.error());
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (const NTSTATUS status = (*open)(&opened, algorithm_, nullptr, 0); status != 0)
            return failStatus(status);
        handle_.reset(opened);
        return handle_.get();
    }

  private:
    const wchar_t* algorithm_;
    Mutex mutex_;
    AlgorithmHandle handle_;
};

Provider& sha256Provider() {
    // Built on the first call, which C++ makes thread-safe; building it opens nothing, since only
    // get() calls CNG.
    static Provider provider(BCRYPT_SHA256_ALGORITHM);
    return provider;
}

Provider& ecdsaProvider() {
    static Provider provider(BCRYPT_ECDSA_P256_ALGORITHM);
    return provider;
}

} // namespace

void AlgorithmHandleTraits::close(Value handle) {
    // Closing has no way to report an error, so a procedure that cannot be bound and a failing
    // status are both passed over.
    if (const auto close = closeAlgorithmProvider.get())
        (void)(*close)(handle, 0);
}

void HashHandleTraits::close(Value handle) {
    if (const auto destroy = destroyHash.get())
        (void)(*destroy)(handle);
}

void KeyHandleTraits::close(Value handle) {
    if (const auto destroy = destroyKey.get())
        (void)(*destroy)(handle);
}

Result<BCRYPT_ALG_HANDLE> ecdsaP256Provider() {
    return ecdsaProvider().get();
}

// `size` must be the exact byte count of the blob, header included. The caller keeps the blob, and
// the key returned is destroyed with its KeyHandle.
Result<KeyHandle> importEcdsaKey(const wchar_t* blobType, const void* blob, std::uint32_t size) {
    const Result<BCRYPT_ALG_HANDLE> provider = ecdsaProvider().get();
    if (!provider)
        return std::unexpected(provider.error());
    const auto import = importKeyPair.get();
    if (!import)
        return std::unexpected(import.error());
    BCRYPT_KEY_HANDLE key = nullptr;
    // The blob is only read; the parameter is not const in the declaration.
    if (const NTSTATUS status = (*import)(*provider, nullptr, blobType, &key,
                                          static_cast<PUCHAR>(const_cast<void*>(blob)), size, 0);
        status != 0)
        return failStatus(status);
    // Wrapped only after success: on the failure path above there is no key to destroy.
    return KeyHandle(key);
}

} // namespace platform

namespace {

using namespace platform;

constexpr const char* finishedHashMessage = "the hash is already finished";

// Whether hash_ is valid is the whole state: valid while data may be added, invalid once finish()
// has called CNG.
class Win32Sha256 final : public Sha256Hasher {
  public:
    explicit Win32Sha256(HashHandle hash) : hash_(std::move(hash)) {}

    // May be called repeatedly, and the pieces hash as one message. An empty span succeeds without
    // reaching CNG. After an error, part of a large span may already be in the hash.
    Status update(std::span<const std::byte> bytes) override {
        if (!hash_.valid())
            return fail(finishedHashMessage);
        const auto hash = hashData.get();
        if (!hash)
            return std::unexpected(hash.error());
        // BCryptHashData takes a ULONG count: larger spans go in pieces.
        while (!bytes.empty()) {
            // In a 64-bit build, a span of 5,368,709,120 bytes goes as 4,294,967,295 bytes and
            // then 1,073,741,825; without the limit the cast to ULONG would cut the count short.
            const std::size_t piece =
                std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max());
            // Only read; the parameter is not const in the declaration.
            if (const NTSTATUS status = (*hash)(
                    hash_.get(), reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())),
                    static_cast<ULONG>(piece), 0);
                status != 0)
                return failStatus(status);
            bytes = bytes.subspan(piece);
        }
        return {};
    }

    Result<Sha256Digest> finish() override {
        if (!hash_.valid())
            return fail(finishedHashMessage);
        // Looked up before the handle is touched: if binding fails, the hash stays open and
        // finish() can be called again.
        const auto finish = finishHash.get();
        if (!finish)
            return std::unexpected(finish.error());
        Sha256Digest digest{};
        const NTSTATUS status =
            (*finish)(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
        // A finished hash object takes nothing more: it goes at once.
        hash_.reset();
        // Tested after the reset, so a failed finish also ends the hasher, and later calls get
        // finishedHashMessage.
        if (status != 0)
            return failStatus(status);
        return digest;
    }

  private:
    HashHandle hash_;
};

class Win32Cryptography final : public Cryptography {
  public:
    Result<std::unique_ptr<Sha256Hasher>> sha256() override {
        const Result<BCRYPT_ALG_HANDLE> provider = sha256Provider().get();
        if (!provider)
            return std::unexpected(provider.error());
        const auto create = createHash.get();
        if (!create)
            return std::unexpected(create.error());
        // The hasher made below takes this handle over and destroys it, even if finish() is never
        // called.
        BCRYPT_HASH_HANDLE hash = nullptr;
        // No object buffer: CNG allocates the hash object itself and frees it with the handle.
        if (const NTSTATUS status = (*create)(*provider, &hash, nullptr, 0, nullptr, 0, 0);
            status != 0)
            return failStatus(status);
        return std::make_unique<Win32Sha256>(HashHandle(hash));
    }

    // Three outcomes: true for a match, false for a signature that does not fit the key and
    // digest, and an error when the check could not be carried out. Callers must not read an error
    // as either answer.
    Result<bool> verifySignature(const PublicKey& key, const Sha256Digest& digest,
                                 const Signature& signature) override {
        // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y, each cbKey bytes, big-endian.
        std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + std::tuple_size_v<PublicKey>> blob{};
        // 32 is cbKey, the bytes in one coordinate: X and Y take 64, and with the 8-byte header
        // the blob is 72 bytes long.
        const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
        std::memcpy(blob.data(), &header, sizeof header);
        std::memcpy(blob.data() + sizeof header, key.data(), key.size());
        const Result<KeyHandle> imported = importEcdsaKey(BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                                                          static_cast<std::uint32_t>(blob.size()));
        if (!imported)
            return std::unexpected(imported.error());
        const auto verify = verifySignatureProcedure.get();
        if (!verify)
            return std::unexpected(verify.error());
        // Both buffers are only read; the parameters are not const in the declaration.
        const NTSTATUS status =
            (*verify)(imported->get(), nullptr, const_cast<PUCHAR>(digest.data()),
                      static_cast<ULONG>(digest.size()), const_cast<PUCHAR>(signature.data()),
                      static_cast<ULONG>(signature.size()), 0);
        if (status == 0)
            return true;
        // Only this status means a mismatch; every other nonzero one is passed on as an error.
        if (status == statusInvalidSignature)
            return false;
        return failStatus(status);
    }
};

} // namespace

Cryptography& systemCryptography() {
    // Holds no data of its own: the shared state is in the two providers, which guard themselves.
    static Win32Cryptography crypto;
    return crypto;
}

} // namespace updater
