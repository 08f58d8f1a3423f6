// The JSON encoder: whatever the bytes, appendJsonString and encodeMarker give valid JSON, read
// here by a strict decoder of its own, that decodes to the input with one U+FFFD per byte outside
// well-formed UTF-8; the escapes are exactly the documented ones. The status file's reader reads
// every marker back, and any other bytes without harm.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marker/json.h"
#include "marker/marker_reader.h"
#include "oracle.h"
#include "plan/utf.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A strict reader of one JSON string (RFC 8259) at text[position], which must be well-formed
// UTF-8 throughout. Gives the code points and moves `position` past the closing quote; nothing
// for anything that is not a JSON string. Also checks the encoder's own rules: \u escapes in
// lower-case hex, and only for what has no short escape.
std::optional<std::u32string> readString(std::string_view text, std::size_t& position) {
    if (position >= text.size() || text[position] != '"')
        return std::nullopt;
    std::u32string out;
    std::size_t i = position + 1;
    while (true) {
        if (i >= text.size())
            return std::nullopt;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"')
            break;
        if (byte < 0x20)
            return std::nullopt; // control characters must be escaped
        if (byte != '\\') {
            const fuzz::Step step = fuzz::decodeStep(text, i);
            if (!step.valid)
                return std::nullopt;
            out += step.codePoint;
            i += step.length;
            continue;
        }
        if (i + 1 >= text.size())
            return std::nullopt;
        const char escape = text[i + 1];
        i += 2;
        switch (escape) {
        case '"':
            out += U'"';
            continue;
        case '\\':
            out += U'\\';
            continue;
        case '/':
            out += U'/';
            continue;
        case 'b':
            out += U'\b';
            continue;
        case 'f':
            out += U'\f';
            continue;
        case 'n':
            out += U'\n';
            continue;
        case 'r':
            out += U'\r';
            continue;
        case 't':
            out += U'\t';
            continue;
        case 'u':
            break;
        default:
            return std::nullopt;
        }
        if (text.size() - i < 4)
            return std::nullopt;
        char32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hexValue(text[i + k]);
            if (digit < 0)
                return std::nullopt;
            CHECK(!(text[i + k] >= 'A' && text[i + k] <= 'F'), text); // lower-case hex
            value = value * 16 + static_cast<char32_t>(digit);
        }
        i += 4;
        // The encoder escapes nothing that needs a surrogate pair, nor what has a short escape.
        CHECK(value < 0xD800 || value > 0xDFFF, text);
        const bool documented = (value < 0x20 && value != '\b' && value != '\t' && value != '\n' &&
                                 value != '\f' && value != '\r') ||
                                value == '<' || value == '>' || value == '&' || value == 0x2028 ||
                                value == 0x2029;
        CHECK(documented, text);
        out += value;
    }
    position = i + 1;
    return out;
}

// What the encoder must give back: the input's characters with each invalid byte as U+FFFD.
std::u32string expectedCharacters(std::string_view text) {
    return fuzz::decodeLeniently(text);
}

std::u32string checkedString(std::string_view input) {
    std::string json = "x"; // appends to what is there
    updater::appendJsonString(json, input);
    CHECK(json[0] == 'x', json);
    const std::string_view encoded = std::string_view(json).substr(1);
    CHECK(fuzz::isWellFormed(encoded), input, encoded);
    // Raw <, >, &, U+2028 and U+2029 never appear: they are always escaped.
    CHECK(encoded.find_first_of("<>&") == std::string_view::npos, input, encoded);
    CHECK(encoded.find("\xE2\x80\xA8") == std::string_view::npos, input, encoded);
    CHECK(encoded.find("\xE2\x80\xA9") == std::string_view::npos, input, encoded);
    std::size_t position = 0;
    const std::optional<std::u32string> decoded = readString(encoded, position);
    CHECK(decoded.has_value() && position == encoded.size(), input, encoded);
    CHECK(*decoded == expectedCharacters(input), input, encoded);
    return *decoded;
}

void checkMarker(const updater::marker& record) {
    const std::string json = updater::encodeMarker(record);
    CHECK(fuzz::isWellFormed(json), json);
    std::size_t i = 0;
    const auto expectByte = [&](char c) {
        CHECK(i < json.size() && json[i] == c, json);
        ++i;
    };
    const auto expectMember = [&](std::string_view key, std::string_view value) {
        const std::optional<std::u32string> name = readString(json, i);
        CHECK(name && *name == expectedCharacters(key), json);
        expectByte(':');
        const std::optional<std::u32string> decoded = readString(json, i);
        CHECK(decoded && *decoded == expectedCharacters(value), json, value);
    };
    expectByte('{');
    expectMember("status", record.Status);
    expectByte(',');
    expectMember("version", record.Version);
    if (!record.Reason.empty()) {
        expectByte(',');
        expectMember("reason", record.Reason);
    }
    expectByte('}');
    CHECK(i == json.size(), json); // nothing after the object, not even a line break
    // The status file's reader (the helper's recovery and the client use it) gives back what was
    // written: encoding what it read gives the same bytes.
    const std::optional<updater::marker> read = updater::parseStatusMarker(json);
    CHECK(read.has_value(), json);
    CHECK(updater::encodeMarker(*read) == json, json);
}

} // namespace

// The input: a first byte choosing what the rest is. 'm': the status, version and reason of a
// marker, separated by NUL bytes; 'u': UTF-16 (little-endian) text for the version; anything
// else: the bytes of one string.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    if (mode == 'm') {
        const std::vector<std::string> fields = fuzz::splitAtNul(data, size, 3);
        updater::marker record;
        record.Status = fields[0];
        record.Version = fields.size() > 1 ? fields[1] : "";
        record.Reason = fields.size() > 2 ? fields[2] : "";
        checkMarker(record);
    } else if (mode == 'u') {
        // A version as the entry gets it: lone surrogates kept losslessly, then replaced, so that
        // the marker shows one U+FFFD for each.
        std::u16string units;
        for (std::size_t i = 0; i + 1 < size; i += 2)
            units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        const std::string version = updater::replaceLoneSurrogates(updater::utf16ToWtf8(units));
        CHECK(checkedString(version) == fuzz::toCodePoints(units), version);
        checkMarker(updater::marker{"failed", version, "helper_validation"});
    } else {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        checkedString(text);
        // Any bytes at all: the reader refuses or reads, and what it reads encodes again.
        if (const std::optional<updater::marker> read = updater::parseStatusMarker(text))
            CHECK(fuzz::isWellFormed(updater::encodeMarker(*read)), text);
    }
    return 0;
}
