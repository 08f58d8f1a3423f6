/*
 * Reads JSON tokens one at a time from text_, with position_ as the state the methods share. The
 * grammar is left to the caller, who also calls skipBlanks where blanks may stand, since no other
 * method skips them. take and word move only on a match, while hex4 and string can fail partway
 * and leave position_ there.
 */
#include "marker/json_cursor.h"

#include "plan/utf.h"

namespace updater {

bool JsonCursor::take(char c) {
    if (position_ < text_.size() && text_[position_] == c) {
        ++position_;
        return true;
    }
    return false;
}

void JsonCursor::skipBlanks() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                        text_[position_] == '\n' || text_[position_] == '\r'))
        ++position_;
}

std::optional<char32_t> JsonCursor::hex4() {
    // No method here moves position_ past the end, so this unsigned subtraction cannot wrap.
    if (text_.size() - position_ < 4)
        return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[position_++];
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<char32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

// An empty string literal gives an empty string, not nullopt; nullopt means malformed or
// unterminated text.
std::optional<std::string> JsonCursor::string() {
    if (!take('"'))
        return std::nullopt;
    std::string out;
    while (position_ < text_.size()) {
        const char c = text_[position_++];
        if (c == '"')
            return out;
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20)
            return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (position_ == text_.size())
            return std::nullopt;
        switch (text_[position_++]) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            std::optional<char32_t> unit = hex4();
            if (!unit)
                return std::nullopt;
            char32_t codePoint = *unit;
            // A surrogate pair is one character; a lone surrogate reads as U+FFFD.
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF &&
                text_.substr(position_).starts_with("\\u")) {
                const std::size_t before = position_;
                position_ += 2;
                const std::optional<char32_t> low = hex4();
                if (low && *low >= 0xDC00 && *low <= 0xDFFF)
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
                else
                    position_ = before;
            }
            if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
                codePoint = replacementCharacter;
            appendUtf8(out, codePoint);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// False when no digit stands here; leading zeros are accepted.
bool JsonCursor::digits() {
    const std::size_t start = position_;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9')
        ++position_;
    return position_ > start;
}

// Matches a prefix only: "nullx" passes for "null", and the x is left for the caller.
bool JsonCursor::word(std::string_view literal) {
    if (!text_.substr(position_).starts_with(literal))
        return false;
    position_ += literal.size();
    return true;
}

} // namespace updater
