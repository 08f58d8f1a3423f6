#pragma once
// Deterministic stand-ins for the system's cryptography, for logic tests natively and in the
// simulation. They are nothing like SHA-256 or ECDSA and protect nothing: a digest mixes every
// byte and its position into 32 bytes, a "signature" is the digest of the public key and the
// signed digest, and a "public key" the digest of its secret. What matters to the logic holds:
// a byte changed anywhere changes the digest, a signature verifies only with the key that made
// it and only for the digest it was made for. The real cryptography is tested under Wine
// (tests/platform/win32/crypto_test.cpp).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/signing.h"

namespace updater::testing {

class FakeCryptography final : public Cryptography {
  public:
    // The stand-in digest of `bytes`.
    static Sha256Digest digestOf(std::span<const std::byte> bytes) {
        Mixer mixer;
        mixer.feed(bytes);
        return mixer.digest();
    }
    static Sha256Digest digestOf(std::string_view bytes) {
        return digestOf(std::as_bytes(std::span(bytes.data(), bytes.size())));
    }
    // What a key's holder signs for `digest`.
    static Signature signatureFor(const PublicKey& key, const Sha256Digest& digest) {
        Mixer first;
        first.feed(std::as_bytes(std::span(key)));
        first.feed(std::as_bytes(std::span(digest)));
        const Sha256Digest low = first.digest();
        Mixer second;
        second.feed(std::as_bytes(std::span(low)));
        const Sha256Digest high = second.digest();
        Signature signature{};
        std::copy(low.begin(), low.end(), signature.begin());
        std::copy(high.begin(), high.end(), signature.begin() + 32);
        return signature;
    }

    // Win32 codes the next calls fail with, when set (each stays until reset).
    std::optional<std::uint32_t> failSha256;
    std::optional<std::uint32_t> failVerify;
    // How many bytes all hashers together were fed: whether a check read the files.
    std::size_t bytesHashed = 0;

    Result<std::unique_ptr<Sha256Hasher>> sha256() override {
        if (failSha256)
            return failWin32(*failSha256);
        return std::unique_ptr<Sha256Hasher>(new Hasher(*this));
    }
    Result<bool> verifySignature(const PublicKey& key, const Sha256Digest& digest,
                                 const Signature& signature) override {
        if (failVerify)
            return failWin32(*failVerify);
        return signature == signatureFor(key, digest);
    }

  private:
    // Four lanes of 64-bit FNV-1a, each from another start, finished with splitmix64's mixer.
    class Mixer {
      public:
        void feed(std::span<const std::byte> bytes) {
            for (const std::byte byte : bytes) {
                for (std::size_t lane = 0; lane < lanes_.size(); ++lane)
                    lanes_[lane] =
                        (lanes_[lane] ^ static_cast<std::uint8_t>(byte)) * 0x100000001B3ull;
                ++length_;
            }
        }
        Sha256Digest digest() const {
            Sha256Digest out{};
            for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
                std::uint64_t z = lanes_[lane] + length_ * 0x9E3779B97F4A7C15ull;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                z ^= z >> 31;
                for (std::size_t i = 0; i < 8; ++i)
                    out[lane * 8 + i] = static_cast<std::uint8_t>(z >> (56 - 8 * i));
            }
            return out;
        }

      private:
        std::array<std::uint64_t, 4> lanes_{0xCBF29CE484222325ull, 0x84222325CBF29CE4ull,
                                            0x2325CBF29CE48422ull, 0xE484222325CBF29Cull};
        std::uint64_t length_ = 0;
    };

    class Hasher final : public Sha256Hasher {
      public:
        explicit Hasher(FakeCryptography& owner) : owner_(owner) {}
        using Sha256Hasher::update;
        Status update(std::span<const std::byte> bytes) override {
            if (finished_)
                return fail("the hash is already finished");
            owner_.bytesHashed += bytes.size();
            mixer_.feed(bytes);
            return {};
        }
        Result<Sha256Digest> finish() override {
            if (std::exchange(finished_, true))
                return fail("the hash is already finished");
            return mixer_.digest();
        }

      private:
        FakeCryptography& owner_;
        Mixer mixer_;
        bool finished_ = false;
    };
};

// Key pairs from a counter and the stand-in signatures of FakeCryptography: the public key is
// the stand-in digest of the secret, twice over, so a key whose halves do not belong together
// signs what its public half does not verify.
class FakeSigning final : public Signing {
  public:
    static PublicKey publicKeyOf(const std::array<std::uint8_t, 32>& secret) {
        const Sha256Digest low = FakeCryptography::digestOf(std::as_bytes(std::span(secret)));
        const Sha256Digest high = FakeCryptography::digestOf(std::as_bytes(std::span(low)));
        PublicKey key{};
        std::copy(low.begin(), low.end(), key.begin());
        std::copy(high.begin(), high.end(), key.begin() + 32);
        return key;
    }
    static PrivateKey keyNumber(std::uint8_t number) {
        PrivateKey key;
        key.secret.fill(number);
        key.publicKey = publicKeyOf(key.secret);
        return key;
    }

    std::uint8_t nextKey = 1;
    std::optional<std::uint32_t> failGenerate;

    Result<PrivateKey> generateKeyPair() override {
        if (failGenerate)
            return failWin32(*failGenerate);
        return keyNumber(nextKey++);
    }
    Result<Signature> sign(const PrivateKey& key, const Sha256Digest& digest) override {
        return FakeCryptography::signatureFor(publicKeyOf(key.secret), digest);
    }
};

} // namespace updater::testing
