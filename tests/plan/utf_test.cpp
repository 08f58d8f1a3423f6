#include "plan/utf.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(utf, invalidUtf8BytesEachBecomeOneReplacementCharacter) {
    struct Case {
        std::string input;
        std::u16string expected;
    };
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
    EXPECT_EQ(utf16ToUtf8(u"a\xD800"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
    EXPECT_EQ(utf16ToUtf8(u"\U00010400"), "\xF0\x90\x90\x80");
}

} // namespace
} // namespace updater
