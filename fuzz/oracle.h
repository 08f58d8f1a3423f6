#pragma once
// What the fuzz targets check against, written apart from the code under test so that a fault
// there cannot hide in its own oracle: a violated property prints the texts involved, byte by
// byte, and aborts, which libFuzzer reports as a crash with the input that caused it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The text with every byte outside printable ASCII as \xNN (a backslash stays as it is).
inline std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

[[noreturn]] inline void violated(const char* property, const char* file, int line,
                                  std::initializer_list<std::string_view> texts) {
    std::fprintf(stderr, "\nproperty violated at %s:%d: %s\n", file, line, property);
    for (const std::string_view text : texts)
        std::fprintf(stderr, "  [%s]\n", printable(text).c_str());
    std::abort();
}

// CHECK(condition, texts...): the texts are printed when the condition fails.
#define CHECK(condition, ...)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzz::violated(#condition, __FILE__, __LINE__, {__VA_ARGS__});                       \
    } while (false)

// The input as texts separated by NUL bytes: the first `count` texts (fewer when the input has
// fewer NULs), and in `rest` what follows the last of them, for a FuzzedDataProvider.
inline std::vector<std::string> splitAtNul(const std::uint8_t* data, std::size_t size,
                                           std::size_t count, std::string_view* rest = nullptr) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (texts.size() < count && start <= all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string_view::npos)
            end = all.size();
        texts.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (rest)
        *rest = start < all.size() ? all.substr(start) : std::string_view();
    return texts;
}

// One step of UTF-8 decoding by the table of well-formed sequences (Unicode table 3-7).
struct Step {
    char32_t codePoint; // U+FFFD for an invalid byte
    std::size_t length; // 1 for an invalid byte
    bool valid;
};

inline Step decodeStep(std::string_view text, std::size_t i) {
    struct Row {
        unsigned char leadLow, leadHigh, secondLow, secondHigh;
        std::size_t length;
    };
    static constexpr Row rows[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at(i) < 0x80)
        return {at(i), 1, true};
    for (const Row& row : rows) {
        if (at(i) < row.leadLow || at(i) > row.leadHigh)
            continue;
        if (text.size() - i < row.length || at(i + 1) < row.secondLow || at(i + 1) > row.secondHigh)
            return {0xFFFD, 1, false};
        char32_t value = at(i) & (0x7F >> row.length);
        for (std::size_t k = 1; k < row.length; ++k) {
            if (k > 1 && (at(i + k) < 0x80 || at(i + k) > 0xBF))
                return {0xFFFD, 1, false};
            value = (value << 6) | (at(i + k) & 0x3F);
        }
        return {value, row.length, true};
    }
    return {0xFFFD, 1, false};
}

inline bool isWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Step step = decodeStep(text, i);
        if (!step.valid)
            return false;
        i += step.length;
    }
    return true;
}

// The characters of the text, one U+FFFD for each byte outside a well-formed sequence.
inline std::u32string decodeLeniently(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const Step step = decodeStep(text, i);
        out += step.codePoint;
        i += step.length;
    }
    return out;
}

inline std::u32string toCodePoints(std::u16string_view units) {
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            out += 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else {
            out += (unit >= 0xD800 && unit <= 0xDFFF) ? char32_t{0xFFFD} : unit;
        }
    }
    return out;
}

inline std::string encodeUtf8(std::u32string_view codePoints) {
    std::string out;
    for (const char32_t c : codePoints) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace fuzz
