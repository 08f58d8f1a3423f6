#pragma once
// The cryptography interface over CNG (bcrypt.dll): SHA-256 and ECDSA P-256 verification, every
// procedure bound by name on first use, every BCRYPT handle owned by an RAII wrapper, and every
// error the NTSTATUS exactly as the procedure returned it (Error::win32 carries its 32 bits).

#include <cstdint>

#include "error.h"
#include "platform/crypto.h"
#include "platform/win32/handle.h"
#include "platform/win32/win32.h"

#include <bcrypt.h>

namespace updater {

// The process's instance. Its algorithm providers are opened on first use, once, and kept:
// CNG's providers are meant to be shared (a handle may serve several threads at once), and
// opening one costs more than a small hash.
Cryptography& systemCryptography();

namespace platform {

struct AlgorithmHandleTraits {
    using Value = BCRYPT_ALG_HANDLE;
    static Value invalid() { return nullptr; }
    static void close(Value handle);
};
struct HashHandleTraits {
    using Value = BCRYPT_HASH_HANDLE;
    static Value invalid() { return nullptr; }
    static void close(Value handle);
};
struct KeyHandleTraits {
    using Value = BCRYPT_KEY_HANDLE;
    static Value invalid() { return nullptr; }
    static void close(Value handle);
};
using AlgorithmHandle = UniqueHandle<AlgorithmHandleTraits>;
using HashHandle = UniqueHandle<HashHandleTraits>;
using KeyHandle = UniqueHandle<KeyHandleTraits>;

// The error of a failed CNG call: its NTSTATUS, as it came.
inline std::unexpected<Error> failStatus(NTSTATUS status) {
    return failWin32(static_cast<std::uint32_t>(status));
}

// The ECDSA P-256 provider of the process's instance, opened on first use: the signing half
// (platform/win32/tool/) makes its keys with it.
[[nodiscard]] Result<BCRYPT_ALG_HANDLE> ecdsaP256Provider();

// A key imported from a blob of `blobType` (BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECCPRIVATE_BLOB).
[[nodiscard]] Result<KeyHandle> importEcdsaKey(const wchar_t* blobType, const void* blob,
                                               std::uint32_t size);

} // namespace platform
} // namespace updater
