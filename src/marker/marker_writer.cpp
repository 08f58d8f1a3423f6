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
    const Status written = (*file)->write(std::as_bytes(std::span(content.data(), content.size())));
    if (!written)
        return written; // the file is closed as it goes out of scope; the write error wins
    return (*file)->close();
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
                   std::string_view version, std::string_view reason) {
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
    // when something the rename cannot replace stands there (a read-only file, an empty
    // directory) is it removed, and the rename tried once more; removing first would leave a
    // window, or after a failed rename a lasting state, with no file, which reads as success.
    if (files.rename(temporaryPath, statusPath, Replace::existingFile))
        return {};
    (void)files.removePath(statusPath);
    const Status renamed = files.rename(temporaryPath, statusPath, Replace::existingFile);
    if (!renamed)
        (void)files.removePath(temporaryPath);
    return renamed;
}

} // namespace updater
