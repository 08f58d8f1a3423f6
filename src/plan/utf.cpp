/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. Towards UTF-8, both public
 * conversions go through fromUtf16, which joins surrogate pairs and passes code points to
 * appendUtf8. In the other direction, utf8ToUtf16 and isWellFormedUtf8 step through the text by
 * the length decodeUtf8 reports; as that is at least 1 even for a bad byte, their loops end on any
 * input.
 */
#include "plan/utf.h"

namespace updater {

DecodedCodePoint decodeUtf8(std::string_view text, std::size_t position) {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(position);
    const DecodedCodePoint invalid{replacementCharacter, 1, false};
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t length = 0;
    char32_t value = 0;
    // Narrowed below for four lead bytes. After E0 it starts at A0, since E0 9F BF would spell
    // U+07FF, which fits in two bytes.
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    // C0 and C1 could only encode values below 0x80, so they fall through to invalid, as do the
    // continuation bytes 80 to BF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0)
            low = 0xA0; // over-long
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0)
            low = 0x90; // over-long
        if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return invalid;
    }
    // Must come before the loop, which reads without a bounds check. With position inside the text
    // the subtraction cannot wrap.
    if (text.size() - position < length)
        return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byteAt(position + i);
        const unsigned char min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
        if (b < min || b > max)
            return invalid;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (b & 0x3Fu);
    }
    return {value, length, true};
}

void appendUtf8(std::string& out, char32_t c) {
    // Runs first so that the branches below see only encodable values; the replacement itself
    // takes the three-byte branch.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = replacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// A lone surrogate becomes U+FFFD, or, to keep it, the three-byte pattern of any other code point
// below U+10000 (which appendUtf8 would not write).
std::string fromUtf16(std::u16string_view text, bool keepLoneSurrogates) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        // The size test guards both reads of the next unit; a high surrogate at the very end
        // counts as lone.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (keepLoneSurrogates && unit >= 0xD800 && unit <= 0xDFFF) {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

} // namespace

std::string utf16ToUtf8(std::u16string_view text) {
    return fromUtf16(text, false);
}

std::string utf16ToWtf8(std::u16string_view text) {
    return fromUtf16(text, true);
}

bool isWellFormedUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const DecodedCodePoint d = decodeUtf8(text, i);
        if (!d.valid)
            return false;
        i += d.length;
    }
    return true;
}

std::string replaceLoneSurrogates(std::string_view text) {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // ED can only lead a sequence, never continue one, so a plain scan finds each encoded
        // surrogate wherever it stands.
        if (byteAt(i) == 0xED && text.size() - i >= 3 && byteAt(i + 1) >= 0xA0 &&
            byteAt(i + 1) <= 0xBF && byteAt(i + 2) >= 0x80 && byteAt(i + 2) <= 0xBF) {
            // U+FFFD also takes three bytes, so the result is as long as the input.
            appendUtf8(out, replacementCharacter);
            i += 3;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: no sequence yields more units than it has bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const DecodedCodePoint d = decodeUtf8(text, i);
        // The valid flag needs no test, because value is already U+FFFD on failure: a cut-off E2
        // 82 gives two of them.
        i += d.length;
        if (d.value >= 0x10000) {
            // 0x1F600 less 0x10000 is 0xF600: its upper ten bits 0x3D give D83D, its lower ten
            // 0x200 give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((d.value - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((d.value - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.value));
        }
    }
    return out;
}

} // namespace updater
