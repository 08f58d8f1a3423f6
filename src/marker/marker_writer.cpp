#include "marker/marker_writer.h"

#include <cstddef>
#include <span>

#include "marker/json.h"
#include "plan/windows_path.h"

namespace updater {

namespace {

constexpr std::string_view statusFileName = "update-result.json";

[[nodiscard]] Status writeWholeFile(FileSystem& files, std::string_view path,
                                    std::string_view content) {
    Result<std::unique_ptr<WritableFile>> file = files.createOrTruncate(path);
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

// Whether the entry at the status path is one MoveFileExW refuses to replace: a directory, or a
// file with FILE_ATTRIBUTE_READONLY. Asked without following links, so a link there counts as
// itself, and only its removal (never its target's) follows.
bool blocksTheRename(FileSystem& files, std::string_view statusPath) {
    const Result<EntryAttributes> standing = files.attributesOf(statusPath);
    return standing &&
           (standing->attributes & (fileAttributeDirectory | fileAttributeReadOnly)) != 0;
}

} // namespace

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
    const std::string temporaryPath = temporaryMarkerPath(statusPath, files.currentProcessId());
    if (const Status written = writeWholeFile(files, temporaryPath, text); !written)
        return written; // the temporary file stays; the status file is untouched

    // Rename first, so that the old marker stays in place until the new one replaces it. Only
    // when what stands there is something the rename cannot replace (a read-only file, a
    // directory) is it removed, and the rename tried once more. A reader that holds the status
    // file or the temporary file open refuses the rename for as long as it reads, so that is
    // tried again for a while. Any other failure leaves the old marker alone: removing it would
    // leave the status path empty, which reads as success.
    for (int attempt = 1;; ++attempt) {
        const Status renamed = files.rename(temporaryPath, statusPath, Replace::existingFile);
        if (renamed)
            return {};
        if (blocksTheRename(files, statusPath)) {
            (void)files.removePath(statusPath);
            const Status renamedAgain =
                files.rename(temporaryPath, statusPath, Replace::existingFile);
            if (!renamedAgain)
                (void)files.removePath(temporaryPath);
            return renamedAgain;
        }
        const bool forTheMoment = renamed.error() == Error::win32(errorAccessDenied) ||
                                  renamed.error() == Error::win32(errorSharingViolation);
        if (!pause || !forTheMoment || attempt == markerRenameAttempts) {
            (void)files.removePath(temporaryPath);
            return renamed;
        }
        pause(markerRenamePause);
    }
}

} // namespace updater
