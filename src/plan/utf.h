#pragma once
// UTF-8 is the program's text everywhere; UTF-16 only at the platform boundary.
// Every conversion is total: malformed input becomes U+FFFD, never an error or a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

inline constexpr char32_t replacementCharacter = 0xFFFD;

struct DecodedCodePoint {
    char32_t value;     // U+FFFD when the bytes at the position are not a well-formed sequence
    std::size_t length; // bytes consumed: 1 for every invalid byte, so decoding resumes at the next
    bool valid;
};

// Decodes the well-formed UTF-8 sequence at `text[position]` (Unicode table 3-7: no over-long
// forms, no surrogates, nothing above U+10FFFF). `position` must be inside `text`.
DecodedCodePoint decodeUtf8(std::string_view text, std::size_t position);

void appendUtf8(std::string& out, char32_t codePoint);

// Lone surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
// Lossless: as utf16ToUtf8, but a lone surrogate (U+D800-U+DFFF) becomes its own three-byte
// encoding, ED A0 80 to ED BF BF, which is not well-formed UTF-8 ("generalized UTF-8", WTF-8).
std::string utf16ToWtf8(std::u16string_view text);
// True when the whole text is well-formed UTF-8; an encoded surrogate makes it false.
bool isWellFormedUtf8(std::string_view text);
// Each encoded surrogate (ED A0 80 to ED BF BF) becomes one U+FFFD, every other byte is kept:
// for the text of utf16ToWtf8, the text utf16ToUtf8 gives.
std::string replaceLoneSurrogates(std::string_view text);
// Invalid bytes become U+FFFD, one per byte.
std::u16string utf8ToUtf16(std::string_view text);

} // namespace updater
