/*
 * Pins down how text moves between UTF-8, UTF-16 and WTF-8 when it is malformed. Bytes that do not
 * decode become U+FFFD one by one, while WTF-8 carries a lone surrogate through as three bytes.
 * The tests tie the functions together: replacing the lone surrogates in a WTF-8 string must give
 * what the direct UTF-8 conversion gives, and the well-formedness check must agree with both.
 */
#include "plan/utf.h"

#include <gtest/gtest.h>

namespace updater::utf_cases {
namespace {

TEST(utf, invalidUtf8BytesEachBecomeOneReplacementCharacter) {
    struct Case {
        std::string input;
        std::u16string expected;
    };
    // The count of replacements is the point: a truncated E6 B8 gives two U+FFFD, not one for the
    // broken sequence, and a four-byte sequence above the limit gives four.
    const Case cases[] = {
        {"plain", u"plain"},
        {"\xE6\xB8\x9A", u"\u6E1A"},                       // a CJK character
        {"\xF0\x90\x90\x80", u"\U00010400"},               // outside the BMP
        {"\x80", u"\uFFFD"},                               // lone continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // over-long '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE6\xB8", u"\uFFFD\uFFFD"},                     // truncated
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(utf8ToUtf16(c.input), c.expected);
    }
}

TEST(utf, loneSurrogatesBecomeReplacementCharacter) {
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // b is one: unsplit, the escape would read D800b.
    EXPECT_EQ(utf16ToUtf8(u"a\xD800"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
    EXPECT_EQ(utf16ToUtf8(u"\U00010400"), "\xF0\x90\x90\x80");
}

TEST(utf, wtf8KeepsLoneSurrogatesAndReplacingThemGivesTheUtf8Conversion) {
    struct Case {
        std::u16string input;
        std::string wtf8;
    };
    const Case cases[] = {
        {u"plain \u00E4\u6E1A", "plain \xC3\xA4\xE6\xB8\x9A"},
        {u"\U00010400", "\xF0\x90\x90\x80"},            // a pair stays one character
        {std::u16string(1, u'\xD800'), "\xED\xA0\x80"}, // lowest high surrogate
        {std::u16string(1, u'\xDBFF'), "\xED\xAF\xBF"}, // highest high surrogate
        {std::u16string(1, u'\xDC00'), "\xED\xB0\x80"}, // lowest low surrogate
        {std::u16string(1, u'\xDFFF'), "\xED\xBF\xBF"}, // highest low surrogate
        {u"a\xD800"
         "b",
         "a\xED\xA0\x80"
         "b"},
        {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},           // low before high: two lone ones
        {u"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80"}, // the second high pairs
        {u"\xD7FF\xE000", "\xED\x9F\xBF\xEE\x80\x80"},           // neighbours of the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wtf8);
        const std::string wtf8 = utf16ToWtf8(c.input);
        EXPECT_EQ(wtf8, c.wtf8);
        EXPECT_EQ(replaceLoneSurrogates(wtf8), utf16ToUtf8(c.input));
        // The two conversions differ exactly when a lone surrogate is present. For D800 alone
        // WTF-8 gives ED A0 80 and UTF-8 gives EF BF BD, so the check must say false; for a proper
        // pair both give the same four bytes.
        EXPECT_EQ(isWellFormedUtf8(wtf8), utf16ToUtf8(c.input) == wtf8);
    }
}

TEST(utf, wellFormedUtf8HasNoInvalidByteAnywhere) {
    const struct {
        std::string_view text;
        bool wellFormed;
    } cases[] = {
        {"", true},
        {"C:\\Apps\\Tool", true},
        {"\xC3\xA4\xE6\xB8\x9A\xF0\x90\x90\x80\xF4\x8F\xBF\xBF", true},
        {"\xEF\xBF\xBD", true}, // U+FFFD itself is a character
        {"\xED\x9F\xBF", true}, // U+D7FF
        {"\xED\xA0\x80", false},
        {"a\xED\xBF\xBF", false},
        {"\xC0\xAF", false},
        {"\xE6\xB8", false},
        {"\xF4\x90\x80\x80", false},
        {"\xFF", false},
        {"abc\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isWellFormedUtf8(c.text), c.wellFormed);
    }
}

TEST(utf, replacingLoneSurrogatesLeavesEveryOtherByteAlone) {
    // An encoded surrogate needs all three bytes, ED, then A0 to BF, then a continuation byte.
    // After a stray E0 the scan must still find the one that starts at the next byte.
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"", ""},
        {"\xED\xA0\x80", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80\xED\xB0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // an encoded pair: two
        {"\xED\xA0", "\xED\xA0"},                                 // truncated: not a surrogate
        {"\xED\xA0\x7F", "\xED\xA0\x7F"},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"}, // U+D7FF
        {"\xFF\xC0\xAF", "\xFF\xC0\xAF"}, // other invalid bytes are not this function's business
        {"\xE0\xED\xA0\x80", "\xE0\xEF\xBF\xBD"},
        {"x\xED\xBF\xBFy", "x\xEF\xBF\xBDy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(replaceLoneSurrogates(c.input), c.expected);
    }
}

} // namespace
} // namespace updater::utf_cases
