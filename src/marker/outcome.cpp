#include "marker/outcome.h"

#include <cstddef>
#include <string>
#include <utility>

#include "marker/json.h"
#include "marker/json_cursor.h"
#include "marker/marker_reader.h"
#include "plan/utf.h"
#include "plan/windows_path.h"

namespace updater {

namespace {

constexpr std::string_view outcomeFileName = "update-outcome.json";

// Seven paths of up to 32767 UTF-16 units, each character escaped at worst into six bytes, stay
// far below this; a larger file is no record the helper wrote.
constexpr std::size_t outcomeSizeLimit = 4 * 1024 * 1024;

// Objects and arrays nested deeper than this, in members the reader skips, make the text no
// record: the skipping recurses, and a hostile file must not exhaust the stack.
constexpr int outcomeNestingLimit = 32;

// Members in order; each after the first of its object is preceded by a comma. Empty texts and
// absent numbers are left out.
class OutcomeEncoder {
  public:
    void text(std::string_view name, std::string_view value) {
        if (value.empty())
            return;
        member(name);
        appendJsonString(out_, value);
    }
    void number(std::string_view name, std::uint32_t value) {
        member(name);
        out_ += std::to_string(value);
    }
    void number(std::string_view name, const std::optional<std::uint32_t>& value) {
        if (value)
            number(name, *value);
    }
    void boolean(std::string_view name, bool value) {
        member(name);
        out_ += value ? "true" : "false";
    }
    // Written only when true: a member that records without it never had.
    void flag(std::string_view name, bool value) {
        if (value)
            boolean(name, true);
    }
    void beginObject(std::string_view name) {
        member(name);
        out_.push_back('{');
        first_ = true;
    }
    void endObject() {
        out_.push_back('}');
        first_ = false;
    }
    std::string take() { return std::move(out_); }

  private:
    void member(std::string_view name) {
        if (!first_)
            out_.push_back(',');
        first_ = false;
        appendJsonString(out_, name);
        out_.push_back(':');
    }

    std::string out_ = "{";
    bool first_ = true;
};

// A strict reader of the record's text (RFC 8259): the text must be well-formed UTF-8 and one
// object. The members the record has must have their own kind of value (strings, unsigned
// decimal integers that fit 32 bits, true or false, the plan an object); any other member is
// skipped whatever its value, within the nesting limit. Blanks as JSON allows them.
class OutcomeReader : JsonCursor {
  public:
    explicit OutcomeReader(std::string_view text) : JsonCursor(text) {}

    std::optional<outcomeRecord> read() {
        if (!isWellFormedUtf8(text_))
            return std::nullopt;
        outcomeRecord record;
        skipBlanks();
        const bool read =
            object([&](const std::string& key) { return recordMember(record, key); }, 1);
        skipBlanks();
        if (!read || position_ != text_.size())
            return std::nullopt;
        return record;
    }

  private:
    bool recordMember(outcomeRecord& record, const std::string& key) {
        if (key == "run")
            return into(record.run);
        if (key == "state")
            return into(record.state);
        if (key == "helperProcessId")
            return into(record.helperProcessId);
        if (key == "helperExitCode")
            return into(record.helperExitCode);
        if (key == "status")
            return into(record.status);
        if (key == "reason")
            return into(record.reason);
        if (key == "failedStep")
            return into(record.failedStep);
        if (key == "systemError")
            return into(record.systemError);
        if (key == "message")
            return into(record.message);
        if (key == "newVersionExitCode")
            return into(record.newVersionExitCode);
        if (key == "relaunched")
            return into(record.relaunched);
        if (key == "prepared")
            return into(record.prepared);
        if (key == "plan")
            return object([&](const std::string& name) { return planMember(record, name); }, 2);
        return skipValue(1);
    }

    bool planMember(outcomeRecord& record, const std::string& key) {
        if (key == "installDirectory")
            return into(record.installDirectory);
        if (key == "stagedDirectory")
            return into(record.stagedDirectory);
        if (key == "backupDirectory")
            return into(record.backupDirectory);
        if (key == "executableName")
            return into(record.executableName);
        if (key == "version")
            return into(record.version);
        if (key == "statusPath")
            return into(record.statusPath);
        if (key == "logFile")
            return into(record.logFile);
        if (key == "silent")
            return into(record.silent);
        if (key == "copyBeforeSwap")
            return into(record.copyBeforeSwap);
        return skipValue(2);
    }

    bool into(std::string& field) {
        std::optional<std::string> value = string();
        if (!value)
            return false;
        field = std::move(*value);
        return true;
    }
    bool into(std::uint32_t& field) {
        const std::optional<std::uint32_t> value = unsignedNumber();
        if (!value)
            return false;
        field = *value;
        return true;
    }
    bool into(std::optional<std::uint32_t>& field) {
        field = unsignedNumber();
        return field.has_value();
    }
    bool into(bool& field) {
        if (word("true"))
            field = true;
        else if (word("false"))
            field = false;
        else
            return false;
        return true;
    }

    // An object whose members `member` reads, each value up to its end; `depth` is this object's.
    template <typename Member> bool object(Member&& member, int depth) {
        if (depth > outcomeNestingLimit || !take('{'))
            return false;
        skipBlanks();
        if (take('}'))
            return true;
        do {
            skipBlanks();
            const std::optional<std::string> key = string();
            skipBlanks();
            if (!key || !take(':'))
                return false;
            skipBlanks();
            if (!member(*key))
                return false;
            skipBlanks();
        } while (take(','));
        return take('}');
    }

    // Any JSON value inside an object at `depth`.
    bool skipValue(int depth) {
        if (position_ == text_.size())
            return false;
        switch (text_[position_]) {
        case '{':
            return object([&](const std::string&) { return skipValue(depth + 1); }, depth + 1);
        case '[': {
            if (depth + 1 > outcomeNestingLimit)
                return false;
            ++position_;
            skipBlanks();
            if (take(']'))
                return true;
            do {
                skipBlanks();
                if (!skipValue(depth + 1))
                    return false;
                skipBlanks();
            } while (take(','));
            return take(']');
        }
        case '"':
            return string().has_value();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return skipNumber();
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool skipNumber() {
        take('-');
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }

    // 0 or a decimal without leading zeros, at most 4294967295; no sign, fraction or exponent.
    std::optional<std::uint32_t> unsignedNumber() {
        const std::size_t start = position_;
        if (!digits())
            return std::nullopt;
        const std::string_view decimal = text_.substr(start, position_ - start);
        if ((decimal.size() > 1 && decimal[0] == '0') || decimal.size() > 10)
            return std::nullopt;
        if (position_ < text_.size() &&
            (text_[position_] == '.' || text_[position_] == 'e' || text_[position_] == 'E'))
            return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : decimal)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }
};

} // namespace

std::string outcomePathOf(std::string_view statusPath) {
    // The status path's own directory, spelled exactly as the status path spells it: the record
    // lies beside the file the helper writes, in the form the plan checked.
    std::size_t end = statusPath.size();
    const std::size_t volumeLength = volumeNameLength(statusPath);
    while (end > volumeLength && !isPathSeparator(statusPath[end - 1]))
        --end;
    std::string path(statusPath.substr(0, end));
    path += outcomeFileName;
    return path;
}

std::string encodeOutcome(const outcomeRecord& record) {
    OutcomeEncoder out;
    out.text("run", record.run);
    out.text("state", record.state);
    out.number("helperProcessId", record.helperProcessId);
    out.number("helperExitCode", record.helperExitCode);
    out.text("status", record.status);
    out.text("reason", record.reason);
    out.text("failedStep", record.failedStep);
    out.number("systemError", record.systemError);
    out.text("message", record.message);
    out.number("newVersionExitCode", record.newVersionExitCode);
    out.boolean("relaunched", record.relaunched);
    out.flag("prepared", record.prepared);
    out.beginObject("plan");
    out.text("installDirectory", record.installDirectory);
    out.text("stagedDirectory", record.stagedDirectory);
    out.text("backupDirectory", record.backupDirectory);
    out.text("executableName", record.executableName);
    out.text("version", record.version);
    out.text("statusPath", record.statusPath);
    out.text("logFile", record.logFile);
    out.boolean("silent", record.silent);
    out.flag("copyBeforeSwap", record.copyBeforeSwap);
    out.endObject();
    out.endObject();
    return out.take();
}

std::optional<outcomeRecord> parseOutcome(std::string_view text) {
    return OutcomeReader(text).read();
}

Result<std::optional<outcomeRecord>> readOutcome(FileSystem& files, std::string_view statusPath) {
    const Result<std::optional<std::string>> text =
        readSmallFile(files, outcomePathOf(statusPath), outcomeSizeLimit);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<outcomeRecord>();
    return parseOutcome(**text);
}

} // namespace updater
