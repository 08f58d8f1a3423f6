// Times SHA-256 through bcrypt.dll (the helper's systemCryptography) against a plain read of the
// same bytes, as the manifest's tree check reads them: Win32FileSystem, one 64 KiB buffer.
//
//   manifest_hash_bench.exe WORK-DIRECTORY [--mebibytes N] [--rounds R]
//       Writes a file of N MiB (default 256) of reproducible bytes into WORK-DIRECTORY, reads it
//       once to warm the cache, then takes R rounds (default 5) in turn of: a plain read, the
//       same read with every buffer hashed, and the hash of the same bytes already in memory.
//       Prints the best round of each in MiB/s and against the plain read, then the cost of a
//       hash of a few bytes (what each small file adds) and of a signature's verification.
//       Removes the file at the end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/win32/crypto_win32.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace updater;

constexpr std::size_t bufferSize = 64 * 1024;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

[[noreturn]] void die(const char* what, const Error& error) {
    std::fprintf(stderr, "manifest_hash_bench: %s failed (%u)\n", what, error.win32Code());
    std::exit(1);
}

// Reads the whole file through the buffer, each piece into `hasher` when given.
Clock::duration readFile(FileSystem& files, const std::string& path, Sha256Hasher* hasher) {
    std::vector<std::byte> buffer(bufferSize);
    const Clock::time_point start = Clock::now();
    Result<std::unique_ptr<ReadableFile>> file = files.openForReading(path);
    if (!file)
        die("open", file.error());
    for (;;) {
        const Result<std::size_t> count = (*file)->read(buffer);
        if (!count)
            die("read", count.error());
        if (*count == 0)
            break;
        if (hasher != nullptr && !hasher->update(std::span(buffer).first(*count)))
            die("hash", Error::message("update"));
    }
    if (hasher != nullptr && !hasher->finish())
        die("hash", Error::message("finish"));
    (void)(*file)->close();
    return Clock::now() - start;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: manifest_hash_bench WORK-DIRECTORY [--mebibytes N] "
                             "[--rounds R]\n");
        return 2;
    }
    const std::string directory = platform::narrow(argv[1]);
    std::size_t mebibytes = 256;
    int rounds = 5;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::wstring option = argv[i];
        if (option == L"--mebibytes")
            mebibytes = static_cast<std::size_t>(std::wcstoul(argv[i + 1], nullptr, 10));
        else if (option == L"--rounds")
            rounds = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10));
    }

    Win32FileSystem files;
    Cryptography& crypto = systemCryptography();
    const std::string path = directory + "\\manifest-hash-bench.bin";
    std::vector<std::byte> bytes(mebibytes * 1024 * 1024);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::byte& b : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::byte>(state >> 56);
    }
    {
        (void)files.removePath(path);
        Result<std::unique_ptr<WritableFile>> out = files.createNew(path, false);
        if (!out)
            die("create", out.error());
        if (!(*out)->write(bytes) || !(*out)->close())
            die("write", Error::message("write"));
    }
    (void)readFile(files, path, nullptr);

    Clock::duration plain = Clock::duration::max();
    Clock::duration hashed = Clock::duration::max();
    Clock::duration inMemory = Clock::duration::max();
    for (int round = 0; round < rounds; ++round) {
        plain = std::min(plain, readFile(files, path, nullptr));
        Result<std::unique_ptr<Sha256Hasher>> hasher = crypto.sha256();
        if (!hasher)
            die("sha256", hasher.error());
        hashed = std::min(hashed, readFile(files, path, hasher->get()));
        Result<std::unique_ptr<Sha256Hasher>> memoryHasher = crypto.sha256();
        if (!memoryHasher)
            die("sha256", memoryHasher.error());
        const Clock::time_point start = Clock::now();
        for (std::size_t at = 0; at < bytes.size(); at += bufferSize)
            (void)(*memoryHasher)
                ->update(std::span(bytes).subspan(at, std::min(bufferSize, bytes.size() - at)));
        (void)(*memoryHasher)->finish();
        inMemory = std::min(inMemory, Clock::now() - start);
    }
    (void)files.removePath(path);

    const double size = static_cast<double>(mebibytes);
    const auto rate = [&](Clock::duration d) { return size / seconds(d); };
    std::printf("%zu MiB, best of %d rounds, 64 KiB buffer\n", mebibytes, rounds);
    std::printf("  plain read (the reference)   %8.0f MiB/s\n", rate(plain));
    std::printf("  read and SHA-256             %8.0f MiB/s  %.2f x the plain read's time\n",
                rate(hashed), seconds(hashed) / seconds(plain));
    std::printf("  SHA-256 of bytes in memory   %8.0f MiB/s\n", rate(inMemory));

    // What each file adds beyond its bytes: a hash object made, fed a few bytes and finished.
    constexpr int small = 10000;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < small; ++i) {
        if (!sha256Of(crypto, "a few bytes"))
            die("sha256", Error::message("small"));
    }
    const double perHash = seconds(Clock::now() - start) / small;

    // A signature's verification: the key imported, the signature checked (a wrong one: the
    // work is the same).
    PublicKey key{};
    const Result<Sha256Digest> digest = sha256Of(crypto, "message");
    Signature signature{};
    signature.fill(1);
    // The generator of P-256 is a point on the curve: a key bcrypt takes.
    const char* gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
    const char* gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    for (int i = 0; i < 32; ++i) {
        key[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(std::stoul(std::string(gx + 2 * i, 2), nullptr, 16));
        key[static_cast<std::size_t>(32 + i)] =
            static_cast<std::uint8_t>(std::stoul(std::string(gy + 2 * i, 2), nullptr, 16));
    }
    constexpr int verifications = 1000;
    start = Clock::now();
    for (int i = 0; i < verifications; ++i) {
        const Result<bool> verified = crypto.verifySignature(key, *digest, signature);
        if (!verified)
            die("verify", verified.error());
    }
    const double perVerification = seconds(Clock::now() - start) / verifications;
    std::printf("  SHA-256 of a few bytes       %8.1f us each (%d)\n", perHash * 1e6, small);
    std::printf("  signature verification       %8.1f us each (%d)\n", perVerification * 1e6,
                verifications);
    return 0;
}
