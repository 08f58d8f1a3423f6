/*
 * Turns the status file's bytes into a marker in two stages that share no state. The file stage
 * asks for the entry's attributes, then reads the text in blocks under a size cap; the parsing
 * stage walks that text once with a forward cursor. Throughout, an empty optional means there is
 * no marker to be had, while an error means the platform could not answer, so callers must test
 * the result before the optional inside it.
 */
#include "marker/marker_reader.h"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "marker/json_cursor.h"
#include "plan/utf.h"
#include "platform/win32_numbers.h"

namespace updater {
namespace {

// A reader for the one shape the helper writes: an object of string members. Every escape JSON
// allows is read, so a marker written by any JSON writer reads back too.
class MarkerReader : JsonCursor {
  public:
    explicit MarkerReader(std::string_view text) : JsonCursor(text) {}

    std::optional<marker> read() {
        marker record;
        // Presence is tracked apart from content: an empty version is a legal value, so testing
        // the strings could not tell it from a missing member.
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
                // Holds for unknown members too: {"status":"ready","version":"1","size":3} is
                // refused whole, because 3 is no string.
                if (!value)
                    return std::nullopt;
                // Members may come in any order; a repeated one overwrites the earlier value, and
                // an unknown one is dropped after being read.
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
        // Text after the closing brace refuses the marker, and so does {}, which passes the syntax
        // but sets neither flag.
        if (position_ != text_.size() || !haveStatus || !haveVersion)
            return std::nullopt;
        return record;
    }
};

} // namespace

std::optional<marker> parseStatusMarker(std::string_view text) {
    return MarkerReader(text).read();
}

Result<std::optional<std::string>> readSmallFile(FileSystem& files, std::string_view path,
                                                 std::size_t limit) {
    const Result<EntryAttributes> standing = files.attributesOf(path);
    if (!standing) {
        // An error that is no Win32 code becomes 0, which matches neither "not found" code and so
        // is passed on.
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
    // Reading goes on at exactly `limit` bytes, so that one more read tells a file that ends there
    // from a longer one; the text outgrows the limit by one buffer at most.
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
