// Times the staged tree's copy of a signed version, checked against its manifest as the helper
// checks it, against the same copy unchecked, in one run.
//
//   signed_copy_bench.exe WORK-DIRECTORY [--rounds N]
//       Generates the benchmarks' two trees (bench/bench_trees.h: "app", about 1,500 files and
//       70 MiB, and "large", 300 files and 822 MiB, given a 1 KB App.exe at its root for the
//       manifest to name) under WORK-DIRECTORY, and signs each with a key made for the run, as
//       `updater-manifest sign` does. Then copies each, the methods taking turns, with copyTree as
//       the helper copies (the flush method the destination's volume takes): unchecked, and
//       checked (the manifest read and admitted as the helper admits it, its signature verified
//       with the system's cryptography, then the copy with ManifestCopyCheck on it); and the same
//       two over a file system that leaves every flush out, which shows the check's own cost
//       apart from the disk's. Best of N rounds (default 5 for "app", 3 for "large"); every copy
//       is counted (files and bytes) against its source. Prints the times and, for each pair,
//       checked / unchecked. Removes everything it made.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "bench_trees.h"
#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "manifest/tree.h"
#include "manifest/trust.h"
#include "plan/options.h"
#include "platform/win32/crypto_win32.h"
#include "platform/win32/system.h"
#include "platform/win32/tool/signing_win32.h"
#include "platform/win32/wide.h"
#include "unflushed_file_system.h"
#include "update/copy_tree.h"
#include "update/manifest_copy_check.h"

namespace {

using namespace updater;
using namespace updater::bench;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what, const Error& error) {
    if (error.isWin32())
        std::fprintf(stderr, "signed_copy_bench: %s: win32 error %u\n", what.c_str(),
                     error.win32Code());
    else
        std::fprintf(stderr, "signed_copy_bench: %s: %.*s\n", what.c_str(),
                     static_cast<int>(error.text().size()), error.text().data());
    std::exit(1);
}

// Writes `root`\updater-manifest.json for the tree as it stands, as `updater-manifest sign`
// writes it; the key it verifies with.
PublicKey signTree(const std::string& root, const PrivateKey& key) {
    FileSystem& files = systemFileSystem();
    Cryptography& crypto = systemCryptography();
    const TreeResult<std::vector<ManifestEntry>> entries = describeTree(files, root, crypto);
    if (!entries)
        die("describing " + root + "\\" + entries.error().path, entries.error().error);
    const Result<std::string> body =
        encodeManifestBody(Manifest{"Bench", "1.0.0", "App.exe", *entries});
    if (!body)
        die("encoding the manifest", body.error());
    const Result<Sha256Digest> digest = sha256Of(crypto, *body);
    if (!digest)
        die("hashing the manifest", digest.error());
    const Result<Signature> signature = systemSigning().sign(key, *digest);
    if (!signature)
        die("signing", signature.error());
    const Result<KeyId> id = keyIdOf(key.publicKey, crypto);
    if (!id)
        die("the key's id", id.error());
    const std::string text = encodeManifestFile(*body, *id, *signature);
    Result<std::unique_ptr<WritableFile>> file =
        files.createNew(root + "\\" + std::string(manifestFileName), false);
    if (!file)
        die("creating the manifest", file.error());
    if (Status written = (*file)->write(std::as_bytes(std::span(text.data(), text.size())));
        !written)
        die("writing the manifest", written.error());
    if (Status closed = (*file)->close(); !closed)
        die("closing the manifest", closed.error());
    return key.publicKey;
}

// The copy as the helper makes it for a signed version: the manifest admitted from the staged
// tree (read, signature verified, of the plan's version and executable), then the copy with the
// check on it.
Status checkedCopy(FileSystem& files, const std::string& source, const std::string& destination,
                   const InstalledTrust& trust) {
    options plan;
    plan.stagedDirectory = source;
    plan.version = "1.0.0";
    plan.executableName = "App.exe";
    const Result<SignedManifest> manifest =
        admitStagedManifest(files, systemCryptography(), trust, plan);
    if (!manifest)
        return std::unexpected(manifest.error());
    ManifestCopyCheck check(*manifest, systemCryptography());
    return copyTree(files, source, destination, files.flushMethodFor(destination), &check);
}

Status uncheckedCopy(FileSystem& files, const std::string& source, const std::string& destination) {
    return copyTree(files, source, destination, files.flushMethodFor(destination));
}

struct Method {
    const char* name;
    std::function<Status(const std::string&, const std::string&)> copy;
    double best = std::numeric_limits<double>::infinity();
};

void benchTree(const std::string& work, const char* label, TreeShape shape, std::uint64_t seed,
               int rounds, const InstalledTrust& trust, const PrivateKey& key) {
    FileSystem& real = systemFileSystem();
    UnflushedFileSystem unflushed;
    const std::string source = work + "\\" + label + "-source";
    const std::string copy = work + "\\" + label + "-copy";
    // The large tree has no executable; a manifest names one.
    if (std::ranges::none_of(shape.files,
                             [](const TreeFile& f) { return f.relative == "App.exe"; }))
        shape.files.push_back({"App.exe", 1000});
    if (!writeTree(source, shape, seed)) {
        std::fprintf(stderr, "signed_copy_bench: cannot write %s\n", source.c_str());
        std::exit(1);
    }
    signTree(source, key);
    const auto expected = census(source);
    std::printf("%s: %llu files (the manifest one of them), %.1f MiB, best of %d rounds\n", label,
                static_cast<unsigned long long>(expected.first),
                static_cast<double>(expected.second) / (1024.0 * 1024.0), rounds);

    std::vector<Method> methods = {
        {"copyTree, unchecked",
         [&](auto& from, auto& to) { return uncheckedCopy(real, from, to); }},
        {"copyTree, checked",
         [&](auto& from, auto& to) { return checkedCopy(real, from, to, trust); }},
        {"without flush, unchecked",
         [&](auto& from, auto& to) { return uncheckedCopy(unflushed, from, to); }},
        {"without flush, checked",
         [&](auto& from, auto& to) { return checkedCopy(unflushed, from, to, trust); }},
    };
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < methods.size(); ++turn) {
            Method& method = methods[(turn + static_cast<std::size_t>(round)) % methods.size()];
            static_cast<void>(real.removeTree(copy));
            const Clock::time_point start = Clock::now();
            const Status copied = method.copy(source, copy);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!copied)
                die(std::string(method.name) + " of " + label, copied.error());
            if (census(copy) != expected) {
                std::fprintf(stderr, "signed_copy_bench: %s of %s: the copy differs\n", method.name,
                             label);
                std::exit(1);
            }
            method.best = std::min(method.best, seconds);
        }
    }
    static_cast<void>(real.removeTree(copy));
    static_cast<void>(real.removeTree(source));
    for (const Method& method : methods)
        std::printf("  %-26s %8.3f s\n", method.name, method.best);
    std::printf("  checked / unchecked: %.2f (copyTree), %.2f (without flush); the check adds "
                "%.3f s and %.3f s\n",
                methods[1].best / methods[0].best, methods[3].best / methods[2].best,
                methods[1].best - methods[0].best, methods[3].best - methods[2].best);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: signed_copy_bench WORK-DIRECTORY [--rounds N]\n");
        return 2;
    }
    const std::string work = platform::narrow(argv[1]);
    int rounds = 0; // 0: each tree's default
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::wstring_view(argv[i]) == L"--rounds")
            rounds = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10));
    }
    if (Status made = systemFileSystem().createDirectories(work); !made)
        die("creating " + work, made.error());

    const Result<PrivateKey> key = systemSigning().generateKeyPair();
    if (!key)
        die("making a key pair", key.error());
    const InstalledTrust trust{{key->publicKey}, std::nullopt};
    benchTree(work, "app", applicationTree(), applicationTreeSeed, rounds > 0 ? rounds : 5, trust,
              *key);
    benchTree(work, "large", largeTree(), largeTreeSeed, rounds > 0 ? rounds : 3, trust, *key);
    return 0;
}
