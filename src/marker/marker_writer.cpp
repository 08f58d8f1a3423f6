#include "marker/marker_writer.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "marker/json.h"
#include "plan/windows_path.h"

namespace updater {

namespace {

// How many names writeNewTemporaryFile tries beside the first before it gives up.
constexpr int temporaryNameAttempts = 100;

// Writes `content` to a file made new at `path`, flushed to stable storage before it is closed.
Status writeNewFile(FileSystem& files, std::string_view path, std::string_view content) {
    Result<std::unique_ptr<WritableFile>> file = files.createNew(path, false);
    if (!file)
        return std::unexpected(file.error());
    Status written = (*file)->write(std::as_bytes(std::span(content.data(), content.size())));
    // On stable storage before it is renamed into place: after a power cut the status path must
    // hold a complete marker or the old one, never a file whose name arrived without its bytes.
    if (written)
        written = (*file)->flush();
    if (!written)
        return written; // the file is closed as it goes out of scope; the error wins
    return (*file)->close();
}

} // namespace

Result<std::string> writeNewTemporaryFile(FileSystem& files, std::string_view temporaryPath,
                                          std::string_view content) {
    for (int attempt = 0;; ++attempt) {
        std::string path(temporaryPath);
        if (attempt > 0)
            path += "-" + std::to_string(attempt);
        const Status written = writeNewFile(files, path, content);
        if (written)
            return path;
        const bool taken = written.error() == Error::win32(errorFileExists) ||
                           written.error() == Error::win32(errorAlreadyExists);
        if (!taken || attempt == temporaryNameAttempts)
            return std::unexpected(written.error());
    }
}

namespace {

// What stands at the status path when it is one MoveFileExW refuses to replace: a directory, or
// a file with FILE_ATTRIBUTE_READONLY. Asked without following links, so a link there counts as
// itself, and only its own move (never its target's) follows.
std::optional<EntryAttributes> blockingEntry(FileSystem& files, std::string_view statusPath) {
    const Result<EntryAttributes> standing = files.attributesOf(statusPath);
    if (standing && (standing->attributes & (fileAttributeDirectory | fileAttributeReadOnly)) != 0)
        return *standing;
    return std::nullopt;
}

bool refusedForTheMoment(const Error& error) {
    return error == Error::win32(errorAccessDenied) || error == Error::win32(errorSharingViolation);
}

// The temporary file renamed onto the status path, tried again while a reader refuses it for the
// moment and attempts remain. With `blocked`, a failure caused by an entry the rename can never
// replace stops at once and says so.
Status renameIntoPlace(FileSystem& files, const std::string& temporaryPath,
                       std::string_view statusPath, const SleepFunction& pause,
                       std::optional<EntryAttributes>* blocked) {
    for (int attempt = 1;; ++attempt) {
        const Status renamed = files.rename(temporaryPath, statusPath, Replace::existingFile);
        if (renamed)
            return {};
        if (blocked) {
            *blocked = blockingEntry(files, statusPath);
            if (*blocked)
                return renamed;
        }
        if (!pause || !refusedForTheMoment(renamed.error()) || attempt == markerRenameAttempts)
            return renamed;
        pause(markerRenamePause);
    }
}

// The status path followed by ".old-" and the process id: where an entry that blocks the rename
// waits until the new marker is in place.
std::string setAsideMarkerPath(std::string_view statusPath, std::uint32_t processId) {
    std::string path(statusPath);
    path += ".old-";
    path += std::to_string(processId);
    return path;
}

// Replaces a read-only file or an empty directory at the status path. It is renamed aside first
// and removed only once the new marker stands in its place; when the new marker cannot be put
// there, it goes back. At no moment is the status path left empty for longer than between two
// renames. A directory with something in it belongs to someone: the rename's error stands.
Status replaceBlockingEntry(FileSystem& files, const std::string& temporaryPath,
                            std::string_view statusPath, const EntryAttributes& blocking,
                            const Error& renameError, const SleepFunction& pause) {
    if (blocking.attributes & fileAttributeDirectory) {
        const Result<std::vector<DirectoryEntry>> inside = files.listDirectory(statusPath);
        if (!inside || !inside->empty())
            return std::unexpected(renameError);
    }
    const std::string setAside = setAsideMarkerPath(statusPath, files.currentProcessId());
    if (Status aside = files.rename(statusPath, setAside, Replace::nothing); !aside)
        return aside;
    const Status renamed = renameIntoPlace(files, temporaryPath, statusPath, pause, nullptr);
    if (renamed) {
        (void)files.removePath(setAside);
        return {};
    }
    for (int attempt = 1;; ++attempt) {
        const Status back = files.rename(setAside, statusPath, Replace::nothing);
        if (back || !pause || attempt == markerRenameAttempts)
            break;
        pause(markerRenamePause);
    }
    // Another entry took the status path meanwhile: the one set aside cannot go back, and goes
    // as the new marker would have made it go (as a clean-up of the status folder would).
    if (files.attributesOf(setAside) && files.attributesOf(statusPath))
        static_cast<void>(files.removePath(setAside));
    return renamed;
}

} // namespace

Status renameIntoPlace(FileSystem& files, const std::string& temporaryPath,
                       std::string_view targetPath, const SleepFunction& pause) {
    return renameIntoPlace(files, temporaryPath, targetPath, pause, nullptr);
}

std::string temporaryMarkerPath(std::string_view statusPath, std::uint32_t processId) {
    // Plain concatenation: the path is data, never a format.
    std::string path(statusPath);
    path += ".tmp-";
    path += std::to_string(processId);
    return path;
}

Status writeMarker(FileSystem& files, std::string_view statusPath, std::string_view status,
                   std::string_view version, std::string_view reason, const SleepFunction& pause) {
    if (statusPath.empty() || lastElement(statusPath) != statusFileName)
        return fail("unsafe marker");

    // The lexical parent; "." (or the drive's "C:.") when no separator follows the volume name.
    if (const Status created = files.createDirectories(parentPath(statusPath)); !created)
        return created;

    const std::string text =
        encodeMarker(marker{std::string(status), std::string(version), std::string(reason)});
    const Result<std::string> temporary = writeNewTemporaryFile(
        files, temporaryMarkerPath(statusPath, files.currentProcessId()), text);
    if (!temporary)
        return std::unexpected(temporary.error()); // the status file is untouched
    const std::string& temporaryPath = *temporary;

    // Rename first, so that the old marker stays in place until the new one replaces it. A reader
    // that holds the status file or the temporary file open refuses the rename for as long as it
    // reads, so that is tried again for a while. Only what the rename can never replace (a
    // read-only file, an empty directory) is moved aside for the new marker; any other failure
    // leaves the old marker alone: a status path left empty reads as success.
    std::optional<EntryAttributes> blocking;
    Status renamed = renameIntoPlace(files, temporaryPath, statusPath, pause, &blocking);
    if (!renamed && blocking)
        renamed = replaceBlockingEntry(files, temporaryPath, statusPath, *blocking, renamed.error(),
                                       pause);
    if (!renamed)
        (void)files.removePath(temporaryPath);
    return renamed;
}

} // namespace updater
