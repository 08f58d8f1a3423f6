/*
 * Builds the JSON in memory, appending piece by piece to one string. encodeMarker writes the
 * braces and commas and passes each key and value through appendMember to appendJsonString, which
 * quotes and escapes it. That function settles ASCII bytes in its switch and hands a byte from
 * 0x80 up to decodeUtf8. No step clears the string it is given, so the order of calls is the order
 * of the output.
 */
#include "marker/json.h"

#include "plan/utf.h"

namespace updater {

namespace {

void appendUnicodeEscape(std::string& out, char32_t c) {
    constexpr std::string_view hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(hex[(c >> shift) & 0xFu]);
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
}

} // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            // Escaped so the text stays inert if a reader ever embeds it in HTML.
            case '<':
            case '>':
            case '&':
                appendUnicodeEscape(out, byte);
                break;
            default:
                if (byte < 0x20)
                    appendUnicodeEscape(out, byte);
                else
                    out.push_back(static_cast<char>(byte));
            }
            ++i;
            continue;
        }
        const DecodedCodePoint decoded = decodeUtf8(text, i);
        if (!decoded.valid) {
            out += "\xEF\xBF\xBD"; // one replacement per invalid byte; decoding resumes at the next
        } else if (decoded.value == 0x2028 || decoded.value == 0x2029) {
            // Line and paragraph separators end a line in JavaScript string literals.
            appendUnicodeEscape(out, decoded.value);
        } else {
            out.append(text.substr(i, decoded.length));
        }
        i += decoded.length;
    }
    out.push_back('"');
}

std::string encodeMarker(const marker& record) {
    std::string out = "{";
    appendMember(out, "status", record.Status);
    out.push_back(',');
    appendMember(out, "version", record.Version);
    // The comma is written with the optional member, so an empty reason leaves none dangling
    // before the brace.
    if (!record.Reason.empty()) {
        out.push_back(',');
        appendMember(out, "reason", record.Reason);
    }
    out.push_back('}');
    return out;
}

} // namespace updater
