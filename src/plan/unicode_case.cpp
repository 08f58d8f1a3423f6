#include "plan/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "plan/utf.h"

namespace updater {
namespace {

// Eight bytes a range, and both mappings in one table, which share most of their ranges: a
// quarter of what two tables of plain members took.
struct CaseRange {
    std::uint32_t first : 21;    // the range's first code point
    std::uint32_t count : 8;     // its last less its first
    std::uint32_t kinds : 2;     // the mappings it belongs to: folding, lowerCase or both
    std::uint32_t strideTwo : 1; // every second code point of it, else every one
    std::int32_t delta;
};
static_assert(sizeof(CaseRange) == 8);

constexpr unsigned folding = 1, lowerCase = 2;

#include "plan/unicode_case_tables.inc"

// Paths are mostly ASCII, where folding and lower case both map A-Z alone: the tables agree
// (checked by the tests), and the search and the UTF-8 round trip are skipped.
constexpr unsigned char asciiFolded(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

char32_t lookUp(unsigned kind, char32_t c) {
    // Of one mapping's ranges, which do not overlap, the last that starts at or before c is the
    // only one that can hold it.
    const std::span<const CaseRange> ranges(caseRanges);
    auto at = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t value, const CaseRange& r) { return value < r.first; });
    while (at != ranges.begin()) {
        const CaseRange& r = *--at;
        if ((r.kinds & kind) == 0)
            continue;
        const char32_t stride = r.strideTwo ? 2 : 1;
        if (c > char32_t{r.first} + r.count || (c - r.first) % stride != 0)
            return c;
        return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
    }
    return c;
}

} // namespace

char32_t simpleCaseFold(char32_t c) {
    return lookUp(folding, c);
}

char32_t simpleLowerCase(char32_t c) {
    return lookUp(lowerCase, c);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto p = static_cast<unsigned char>(a[i]), q = static_cast<unsigned char>(b[j]);
        if (p < 0x80 && q < 0x80) {
            if (asciiFolded(p) != asciiFolded(q))
                return false;
            ++i;
            ++j;
            continue;
        }
        const DecodedCodePoint x = decodeUtf8(a, i);
        const DecodedCodePoint y = decodeUtf8(b, j);
        if (simpleCaseFold(x.value) != simpleCaseFold(y.value))
            return false;
        i += x.length;
        j += y.length;
    }
    return i == a.size() && j == b.size();
}

namespace {

std::string mapCharacters(std::string_view text, char32_t (*mapping)(char32_t)) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80) {
            out.push_back(static_cast<char>(asciiFolded(byte)));
            ++i;
            continue;
        }
        const DecodedCodePoint d = decodeUtf8(text, i);
        if (d.valid)
            appendUtf8(out, mapping(d.value));
        else
            out.push_back(text[i]); // not a character: kept as the byte it is
        i += d.length;
    }
    return out;
}

} // namespace

std::string toLowerCase(std::string_view text) {
    return mapCharacters(text, simpleLowerCase);
}

std::string toCaseFolded(std::string_view text) {
    return mapCharacters(text, simpleCaseFold);
}

} // namespace updater
