#include "plan/unicode_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plan/utf.h"

namespace updater::unicode_case_cases {
namespace {

std::string hex(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

TEST(unicodeCase, simpleFoldingCoversLettersBeyondAscii) {
    const struct {
        char32_t c;
        char32_t folded;
    } cases[] = {
        {U'A', U'a'},       {U'z', U'z'},         {U'0', U'0'},     {U'\\', U'\\'},
        {0x03A3, 0x03C3},   {0x03C2, 0x03C3},     {0x03C3, 0x03C3}, // Σ ς σ
        {0x0414, 0x0434},   {0x0401, 0x0451},     {0x0434, 0x0434}, // Д Ё д
        {0x212A, U'k'},     {0x2126, 0x03C9},                       // Kelvin, Ohm
        {0x10400, 0x10428}, {0x10428, 0x10428},                     // Deseret
        {0x1E9E, 0x00DF},   {0x017F, U's'},                         // ẞ ſ (status S/C)
        {0x0130, 0x0130},                                           // İ: only full/Turkic
        {0x00C0, 0x00E0},   {0x0100, 0x0101},     {0x0101, 0x0101}, // Latin stride 2
        {0xAB70, 0x13A0},                                           // Cherokee folds up
        {0x6E1A, 0x6E1A},   {0x10FFFF, 0x10FFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.c));
        EXPECT_EQ(simpleCaseFold(c.c), c.folded);
    }
}

TEST(unicodeCase, simpleLowerCaseFollowsUnicodeData) {
    const struct {
        char32_t c;
        char32_t lower;
    } cases[] = {
        {U'A', U'a'},     {U'a', U'a'},       {0x03A3, 0x03C3}, {0x03C2, 0x03C2}, {0x0414, 0x0434},
        {0x212A, U'k'},   {0x10400, 0x10428}, {0x0130, U'i'},   {0x1E9E, 0x00DF}, {0x017F, 0x017F},
        {0x13A0, 0xAB70}, {0x01C5, 0x01C6},   {0xFF21, 0xFF41}, {0x6E1A, 0x6E1A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.c));
        EXPECT_EQ(simpleLowerCase(c.c), c.lower);
    }
}

TEST(unicodeCase, foldingIsIdempotentOverAllCodePoints) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const char32_t folded = simpleCaseFold(c);
        if (simpleCaseFold(folded) != folded) {
            ADD_FAILURE() << hex(c) << " folds to " << hex(folded) << ", which folds again";
            break;
        }
        // Lower-case letters and their upper-case partners fold alike.
        // U+0130 is the one exception: it lower-cases to i but has only full and Turkic folding.
        if (simpleCaseFold(simpleLowerCase(c)) != folded && c != 0x0130) {
            ADD_FAILURE() << hex(c) << " and its lower-case form fold apart";
            break;
        }
    }
}

// Nesting compares the lower case of the folded form, to match two characters when their
// lower-case forms or their folded forms are the same. That holds only while the tables keep
// it: no two characters match by the composed form unless by one of the two, and no two that
// match by lower case fall apart by it.
TEST(unicodeCase, theLowerCaseOfTheFoldedFormMatchesWhereLowerCaseOrFoldingDoes) {
    const auto composed = [](char32_t c) { return simpleLowerCase(simpleCaseFold(c)); };
    // Every character that maps at all, with the characters it maps to: the others are alone in
    // their class under each of the three.
    std::map<char32_t, std::vector<char32_t>> classes;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (simpleLowerCase(c) == c && simpleCaseFold(c) == c)
            continue;
        for (const char32_t member : {c, simpleLowerCase(c), simpleCaseFold(c)})
            classes[composed(member)].push_back(member);
    }
    for (auto& [key, members] : classes) {
        std::ranges::sort(members);
        const auto [end, last] = std::ranges::unique(members);
        members.erase(end, last);
        for (const char32_t x : members) {
            for (const char32_t y : members) {
                if (simpleLowerCase(x) != simpleLowerCase(y) &&
                    simpleCaseFold(x) != simpleCaseFold(y))
                    ADD_FAILURE() << hex(x) << " and " << hex(y) << " match by neither form";
            }
        }
    }
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (composed(c) != composed(simpleLowerCase(c)))
            ADD_FAILURE() << hex(c) << " and its lower-case form " << hex(simpleLowerCase(c))
                          << " fall apart";
    }
}

// The text functions take a short way for ASCII; it must agree with the tables for every byte.
TEST(unicodeCase, asciiTakesTheTablesMappings) {
    for (char32_t c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(hex(c));
        const std::string text(1, static_cast<char>(c));
        EXPECT_EQ(toCaseFolded(text), std::string(1, static_cast<char>(simpleCaseFold(c))));
        EXPECT_EQ(toLowerCase(text), std::string(1, static_cast<char>(simpleLowerCase(c))));
        for (char32_t d = 0; d < 0x80; ++d)
            ASSERT_EQ(equalIgnoringCase(text, std::string(1, static_cast<char>(d))),
                      simpleCaseFold(c) == simpleCaseFold(d))
                << hex(d);
    }
}

TEST(unicodeCase, equalIgnoringCaseComparesFoldedCharacters) {
    const struct {
        std::string_view a;
        std::string_view b;
        bool equal;
    } cases[] = {
        {"Tool", "tOOL", true},
        {"", "", true},
        {"\u03A3\u03C2\u03C3", "\u03C3\u03C3\u03A3", true}, // Σς σ
        {"\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442", true},
        {"\u212Aelvin", "kelvin", true}, // bytes of unequal length
        {"\U00010400", "\U00010428", true},
        {"Tool", "Tool2", false},
        {"Tool2", "Tool", false},
        {"\u00DF", "ss", false},  // simple folding only
        {"\u0130", "i", false},   // Turkic dotted I folds only in full or Turkic folding
        {"a\xFF", "A\xFE", true}, // malformed bytes both read as U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_EQ(equalIgnoringCase(c.a, c.b), c.equal);
    }
}

TEST(unicodeCase, lowerCaseFormMapsEveryCharacterAndKeepsMalformedBytes) {
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {R"(C:\Apps\TOOL)", R"(c:\apps\tool)"},
        {"\u0391\u0392\u0393", "\u03B1\u03B2\u03B3"},
        {"\u212A", "k"},
        {"\U00010400x", "\U00010428x"},
        {"\u03A3\u03C2", "\u03C3\u03C2"},
        {"A\xFF"
         "B",
         "a\xFF"
         "b"},
        {"\xE6\xB8", "\xE6\xB8"}, // truncated sequence: both bytes kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(toLowerCase(c.input), c.expected);
    }
}

} // namespace
} // namespace updater::unicode_case_cases
