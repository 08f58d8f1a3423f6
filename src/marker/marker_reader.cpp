#include "marker/marker_reader.h"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "plan/utf.h"
#include "platform/win32_numbers.h"

namespace updater {
namespace {

// A reader for the one shape the helper writes: an object of string members. Every escape JSON
// allows is read, so a marker written by any JSON writer reads back too.
class MarkerReader {
  public:
    explicit MarkerReader(std::string_view text) : text_(text) {}

    std::optional<marker> read() {
        marker record;
        bool haveStatus = false, haveVersion = false;
        skipBlanks();
        if (!take('{'))
            return std::nullopt;
        skipBlanks();
        if (!take('}')) {
            do {
                skipBlanks();
                std::optional<std::string> key = string();
                skipBlanks();
                if (!key || !take(':'))
                    return std::nullopt;
                skipBlanks();
                std::optional<std::string> value = string();
                if (!value)
                    return std::nullopt;
                if (*key == "status") {
                    record.Status = std::move(*value);
                    haveStatus = true;
                } else if (*key == "version") {
                    record.Version = std::move(*value);
                    haveVersion = true;
                } else if (*key == "reason") {
                    record.Reason = std::move(*value);
                }
                skipBlanks();
            } while (take(','));
            if (!take('}'))
                return std::nullopt;
        }
        skipBlanks();
        if (position_ != text_.size() || !haveStatus || !haveVersion)
            return std::nullopt;
        return record;
    }

  private:
    bool take(char c) {
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }
    void skipBlanks() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r'))
            ++position_;
    }
    std::optional<char32_t> hex4() {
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
    std::optional<std::string> string() {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        while (position_ < text_.size()) {
            const char c = text_[position_++];
            if (c == '"')
                return out;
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

    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace

std::optional<marker> parseStatusMarker(std::string_view text) {
    return MarkerReader(text).read();
}

Result<std::optional<std::string>> readSmallFile(FileSystem& files, std::string_view path,
                                                 std::size_t limit) {
    const Result<EntryAttributes> standing = files.attributesOf(path);
    if (!standing) {
        const std::uint32_t code = standing.error().isWin32() ? standing.error().win32Code() : 0;
        if (code == errorFileNotFound || code == errorPathNotFound)
            return std::optional<std::string>();
        return std::unexpected(standing.error());
    }
    if (standing->attributes & (fileAttributeDirectory | fileAttributeReparsePoint))
        return std::optional<std::string>();
    Result<std::unique_ptr<ReadableFile>> file = files.openForReading(path);
    if (!file)
        return std::unexpected(file.error());
    std::string text;
    std::array<std::byte, 4096> buffer{};
    while (text.size() <= limit) {
        const Result<std::size_t> got = (*file)->read(buffer);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            break;
        text.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    (void)(*file)->close();
    if (text.size() > limit)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<marker>> readStatusMarker(FileSystem& files, std::string_view statusPath) {
    // A marker is a few hundred bytes; anything far larger is not one.
    constexpr std::size_t limit = 65536;
    const Result<std::optional<std::string>> text = readSmallFile(files, statusPath, limit);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<marker>();
    return parseStatusMarker(**text);
}

} // namespace updater
