// The outcome record's text: parseOutcome reads any bytes without harm; what it reads encodes to
// well-formed UTF-8 that reads back to the same record, and encodes again to the same bytes. A
// record built from arbitrary texts and numbers reads back with one U+FFFD per byte outside
// well-formed UTF-8, and nothing else changed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marker/outcome.h"
#include "oracle.h"

namespace {

bool sameRecord(const updater::outcomeRecord& a, const updater::outcomeRecord& b) {
    return a.run == b.run && a.state == b.state && a.helperProcessId == b.helperProcessId &&
           a.helperExitCode == b.helperExitCode && a.status == b.status && a.reason == b.reason &&
           a.failedStep == b.failedStep && a.systemError == b.systemError &&
           a.message == b.message && a.newVersionExitCode == b.newVersionExitCode &&
           a.relaunched == b.relaunched && a.installDirectory == b.installDirectory &&
           a.stagedDirectory == b.stagedDirectory && a.backupDirectory == b.backupDirectory &&
           a.executableName == b.executableName && a.version == b.version &&
           a.statusPath == b.statusPath && a.logFile == b.logFile && a.silent == b.silent;
}

// What a text reads back as: each byte outside well-formed UTF-8 as U+FFFD.
std::string readBackAs(std::string_view text) {
    return fuzz::encodeUtf8(fuzz::decodeLeniently(text));
}

void checkRoundTrip(const updater::outcomeRecord& record, std::string_view input) {
    const std::string json = updater::encodeOutcome(record);
    CHECK(fuzz::isWellFormed(json), input, json);
    const std::optional<updater::outcomeRecord> again = updater::parseOutcome(json);
    CHECK(again.has_value(), input, json);
    CHECK(sameRecord(*again, record), input, json);
    CHECK(updater::encodeOutcome(*again) == json, input, json);
}

// Four bytes from `rest` as a number, or nothing when the first of them is odd.
std::optional<std::uint32_t> takeNumber(std::string_view& rest) {
    if (rest.size() < 5)
        return std::nullopt;
    const bool present = (static_cast<unsigned char>(rest[0]) & 1) != 0;
    std::uint32_t value = 0;
    std::memcpy(&value, rest.data() + 1, 4);
    rest.remove_prefix(5);
    if (!present)
        return std::nullopt;
    return value;
}

} // namespace

// The input: a first byte choosing what the rest is. 'r': a record's thirteen texts separated by
// NUL bytes, then five-byte groups for its numbers (a presence byte and four bytes) and one byte
// of flags; anything else: the bytes of a text to read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (mode == 'r') {
        std::string_view rest;
        const std::vector<std::string> f = fuzz::splitAtNul(data, size, 13, &rest);
        const auto field = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
        updater::outcomeRecord record;
        std::string* texts[] = {&record.run,
                                &record.state,
                                &record.status,
                                &record.reason,
                                &record.failedStep,
                                &record.message,
                                &record.installDirectory,
                                &record.stagedDirectory,
                                &record.backupDirectory,
                                &record.executableName,
                                &record.version,
                                &record.statusPath,
                                &record.logFile};
        for (std::size_t i = 0; i < std::size(texts); ++i)
            *texts[i] = field(i);
        record.helperProcessId = takeNumber(rest).value_or(0);
        record.helperExitCode = takeNumber(rest);
        record.systemError = takeNumber(rest);
        record.newVersionExitCode = takeNumber(rest);
        const unsigned flags = rest.empty() ? 0u : static_cast<unsigned char>(rest[0]);
        record.relaunched = (flags & 2) != 0;
        record.silent = (flags & 4) != 0;

        const std::string json = updater::encodeOutcome(record);
        const std::optional<updater::outcomeRecord> read = updater::parseOutcome(json);
        CHECK(read.has_value(), input, json);
        updater::outcomeRecord expected = record;
        for (std::string* text :
             {&expected.run, &expected.state, &expected.status, &expected.reason,
              &expected.failedStep, &expected.message, &expected.installDirectory,
              &expected.stagedDirectory, &expected.backupDirectory, &expected.executableName,
              &expected.version, &expected.statusPath, &expected.logFile})
            *text = readBackAs(*text);
        CHECK(sameRecord(*read, expected), input, json);
        checkRoundTrip(*read, input);
    } else {
        // Any bytes at all: the reader refuses or reads, and what it reads is a fixed point.
        if (const std::optional<updater::outcomeRecord> read = updater::parseOutcome(input))
            checkRoundTrip(*read, input);
    }
    return 0;
}
