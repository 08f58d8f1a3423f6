#pragma once
// Errors are values: either one of the program's fixed messages or a Win32 error code exactly
// as it came from the platform (the codes the core tells apart are in platform/win32_numbers.h).
// Codes are never folded into std::errc, which would lose the difference between, say, a sharing
// violation and access denied.

#include <cstdint>
#include <expected>
#include <string_view>

namespace updater {

class Error {
  public:
    // A fixed message of the program. The text must outlive the error (a string literal).
    static constexpr Error message(const char* text) { return Error(text, 0); }
    // The platform's error code, as GetLastError (or an API's return value) gave it.
    static constexpr Error win32(std::uint32_t code) { return Error(nullptr, code); }

    constexpr bool isWin32() const { return text_ == nullptr; }
    constexpr std::uint32_t win32Code() const { return text_ == nullptr ? code_ : 0; }
    // The fixed message, or an empty view for a platform error.
    constexpr std::string_view text() const {
        return text_ ? std::string_view(text_) : std::string_view();
    }

    // Same kind and same value: equal fixed messages compare by text.
    friend constexpr bool operator==(const Error& a, const Error& b) {
        if (a.isWin32() || b.isWin32())
            return a.isWin32() == b.isWin32() && a.code_ == b.code_;
        return a.text() == b.text();
    }

  private:
    constexpr Error(const char* text, std::uint32_t code) : text_(text), code_(code) {}
    const char* text_;
    std::uint32_t code_;
    // Fills what would otherwise be tail padding. libc++ 16's std::expected<void, Error> (the
    // fuzz build's library) keeps its has-value flag there, and copying an error, all 16 bytes,
    // then overwrote the flag: an error came back as success.
    [[maybe_unused]] std::uint32_t unused_ = 0;
};

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
// The flag beside the error, never inside it (see Error::unused_).
static_assert(sizeof(Status) > sizeof(Error));

inline constexpr std::unexpected<Error> fail(const char* text) {
    return std::unexpected(Error::message(text));
}
inline constexpr std::unexpected<Error> failWin32(std::uint32_t code) {
    return std::unexpected(Error::win32(code));
}

} // namespace updater
