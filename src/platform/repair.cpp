#include "platform/repair.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "plan/places.h"
#include "plan/unicode_case.h"
#include "plan/utf.h"
#include "plan/windows_path.h"

namespace updater {
namespace {

constexpr std::string_view repairFolderPrefix = "updater-repair-";

// The name's three numbers after the prefix, as digits; nothing for any other name.
std::optional<std::array<std::string_view, 3>> numbersOf(std::string_view name) {
    if (!name.starts_with(repairFolderPrefix))
        return std::nullopt;
    name.remove_prefix(repairFolderPrefix.size());
    std::array<std::string_view, 3> numbers;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::size_t end = i + 1 < numbers.size() ? name.find('-') : name.size();
        if (end == std::string_view::npos || end == 0)
            return std::nullopt;
        numbers[i] = name.substr(0, end);
        if (!std::ranges::all_of(numbers[i], [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        name.remove_prefix(std::min(end + 1, name.size()));
    }
    return numbers;
}

// A new file with the bytes `fill` writes, flushed and closed; on failure it is closed unflushed.
template <typename Fill>
Status writeFlushedFile(FileSystem& files, std::string_view path, const Fill& fill) {
    Result<std::unique_ptr<WritableFile>> file = files.createNew(path, false);
    if (!file)
        return std::unexpected(file.error());
    Status written = fill(**file);
    if (written)
        written = (*file)->flush();
    const Status closed = (*file)->close();
    if (!written)
        return written;
    return closed;
}

} // namespace

std::string repairFolderName(std::uint32_t processId, std::uint64_t ticks, unsigned attempt) {
    return std::string(repairFolderPrefix) + std::to_string(processId) + "-" +
           std::to_string(ticks) + "-" + std::to_string(attempt);
}

bool isRepairFolderName(std::string_view name) {
    return numbersOf(name).has_value();
}

std::optional<std::uint32_t> repairFolderProcessId(std::string_view name) {
    const auto numbers = numbersOf(name);
    if (!numbers)
        return std::nullopt;
    const std::string_view digits = (*numbers)[0];
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc{})
        return std::nullopt;
    return id;
}

std::optional<std::string> repairCommand(std::string_view copyPath) {
    std::string command = "\"" + std::string(copyPath) + "\" --repair";
    if (utf8ToUtf16(command).size() > repairCommandLimit)
        return std::nullopt;
    return command;
}

Status writeRepairFiles(FileSystem& files, std::string_view folder, std::string_view executable,
                        std::string_view planRecord) {
    Result<std::unique_ptr<ReadableFile>> source = files.openForReading(executable);
    if (!source)
        return std::unexpected(source.error());
    Status copied =
        writeFlushedFile(files, joinPath(folder, repairCopyName), [&](WritableFile& copy) {
            std::vector<std::byte> buffer(64 * 1024);
            for (;;) {
                const Result<std::size_t> read = (*source)->read(buffer);
                if (!read)
                    return Status(std::unexpected(read.error()));
                if (*read == 0)
                    return Status{};
                if (Status written = copy.write(std::span(buffer).first(*read)); !written)
                    return written;
            }
        });
    (void)(*source)->close();
    if (!copied)
        return copied;
    return writeFlushedFile(files, joinPath(folder, repairRecordName), [&](WritableFile& record) {
        return record.write(std::as_bytes(std::span(planRecord)));
    });
}

bool namesSameInstallation(std::string_view recorded, std::string_view installDirectory,
                           FileSystem& files) {
    IdentityMemo identities(files);
    const Result<bool> inside = isSameOrInside(installDirectory, recorded, identities);
    const Result<bool> around = isSameOrInside(recorded, installDirectory, identities);
    if (inside && around)
        return *inside && *around;
    return equalIgnoringCase(withoutLongPathPrefix(cleanPath(recorded)),
                             withoutLongPathPrefix(cleanPath(installDirectory)));
}

} // namespace updater
