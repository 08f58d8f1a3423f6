#include "marker/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater::json_cases {
namespace {

// The bytes of a text, in hex, so a failed comparison shows exactly which byte differs.
std::string hexBytes(std::string_view text) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
        out += ' ';
    }
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

TEST(encodeMarker, readyMarkerIsTheThirtySixBytesWithoutReasonOrLineBreak) {
    const std::string bytes = encodeMarker(marker{"ready", "1.2.3", ""});
    EXPECT_EQ(bytes, R"({"status":"ready","version":"1.2.3"})");
}

TEST(encodeMarker, failedMarkerIsTheSixtyBytesWithReasonLast) {
    const std::string bytes = encodeMarker(marker{"failed", "1.2.3", "helper_wait"});
    EXPECT_EQ(bytes, R"({"status":"failed","version":"1.2.3","reason":"helper_wait"})");
}

TEST(encodeMarker, emptyVersionIsStillWritten) {
    EXPECT_EQ(encodeMarker(marker{"failed", "", "helper_validation"}),
              R"({"status":"failed","version":"","reason":"helper_validation"})");
    EXPECT_EQ(encodeMarker(marker{"ready", "", ""}), R"({"status":"ready","version":""})");
}

TEST(encodeMarker, everyFieldIsEscaped) {
    EXPECT_EQ(encodeMarker(marker{"a\"b", "<1>", "x\ny"}),
              R"({"status":"a\"b","version":"\u003c1\u003e","reason":"x\ny"})");
}

TEST(appendJsonString, escapesHtmlCharactersAndQuoteInTheDocumentedExample) {
    EXPECT_EQ(jsonString("a<b&c\"d"), R"("a\u003cb\u0026c\"d")");
}

TEST(appendJsonString, appendsToWhatIsAlreadyThere) {
    std::string out = "{";
    appendJsonString(out, "x");
    EXPECT_EQ(out, R"({"x")");
}

struct Case {
    std::string_view input;
    std::string_view expected; // without the surrounding quotes
};

void expectCases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("input bytes: " + hexBytes(c.input));
        std::string expected = "\"";
        expected.append(c.expected).push_back('"');
        const std::string actual = jsonString(c.input);
        EXPECT_EQ(actual, expected) << hexBytes(actual) << "\n" << hexBytes(expected);
    }
}

TEST(appendJsonString, shortEscapesForQuoteBackslashAndFiveControlCharacters) {
    expectCases({
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"\b", R"(\b)"},
        {"\t", R"(\t)"},
        {"\n", R"(\n)"},
        {"\f", R"(\f)"},
        {"\r", R"(\r)"},
        {"C:\\Data\\x", R"(C:\\Data\\x)"},
    });
}

TEST(appendJsonString, otherControlCharactersAsLowerCaseUnicodeEscapes) {
    expectCases({
        {std::string_view("\0", 1), R"(\u0000)"},
        {"\x01", R"(\u0001)"},
        {"\x0b", R"(\u000b)"},
        {"\x0e", R"(\u000e)"},
        {"\x1b", R"(\u001b)"},
        {"\x1f", R"(\u001f)"},
        {std::string_view("a\0b", 3), R"(a\u0000b)"},
    });
}

TEST(appendJsonString, lessGreaterAmpersandAndLineSeparatorsEscaped) {
    expectCases({
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {"\xE2\x80\xA8", R"(\u2028)"},
        {"\xE2\x80\xA9", R"(\u2029)"},
        {"\t\n\xE2\x80\xA8", R"(\t\n\u2028)"},
    });
}

TEST(appendJsonString, slashDeleteAndNonAsciiPassUnescaped) {
    expectCases({
        {"/", "/"},
        {"\x7f", "\x7f"},
        {" !#$%'()*+,-.09:;=?@AZ[]^_`az{|}~", " !#$%'()*+,-.09:;=?@AZ[]^_`az{|}~"},
        {"\xC3\xA9", "\xC3\xA9"},                                 // é
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"}, // 中文
        {"\xE2\x80\xA7", "\xE2\x80\xA7"},                         // U+2027, next to the separators
        {"\xE2\x80\xAA", "\xE2\x80\xAA"},                         // U+202A
        {"\xC2\x80", "\xC2\x80"},                 // U+0080, a C1 control, is not escaped
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},         // a real U+FFFD stays as it is
    });
}

TEST(appendJsonString, eachInvalidByteBecomesOneReplacementCharacter) {
#define R1 "\xEF\xBF\xBD"
    expectCases({
        {"\xFF", R1},
        {"\xFE", R1},
        {"\x80", R1},                      // a continuation byte on its own
        {"\xBF\x80", R1 R1},               // two of them
        {"\xC0\xAF", R1 R1},               // over-long '/'
        {"\xC1\xBF", R1 R1},               // over-long
        {"\xE0\x80\xAF", R1 R1 R1},        // over-long three-byte form
        {"\xF0\x80\x80\xAF", R1 R1 R1 R1}, // over-long four-byte form
        {"\xED\xA0\x80", R1 R1 R1},        // encoded high surrogate
        {"\xED\xBF\xBF", R1 R1 R1},        // encoded low surrogate
        {"\xF4\x90\x80\x80", R1 R1 R1 R1}, // above U+10FFFF
        {"\xF5\x80\x80\x80", R1 R1 R1 R1}, // F5 can never begin a sequence
        {"\xE4\xB8", R1 R1},               // truncated at the end
        {"\xE4\xB8x", R1 R1 "x"},          // truncated, decoding resumes at the next byte
        {"\xE4\"", R1 R"(\")"},            // the byte after an invalid one is escaped as usual
        {"\xC3<", R1 R"(\u003c)"},
        {"a\xFF"
         "b",
         "a" R1 "b"},
        {"\xF0\x9F\x98", R1 R1 R1}, // truncated emoji
        {"\xF0\x9F\x98\xE2\x80\xA8", R1 R1 R1 R"(\u2028)"},
    });
#undef R1
}

} // namespace
} // namespace updater::json_cases
