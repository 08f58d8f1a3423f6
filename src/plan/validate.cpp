#include "plan/validate.h"

#include "plan/unicode_case.h"
#include "plan/version.h"
#include "plan/windows_path.h"

namespace updater {

Result<std::string> normalPath(std::string_view path, FileSystem& files) {
    Result<std::string> full = files.fullPath(cleanPath(path));
    if (!full)
        return std::unexpected(full.error());
    return cleanPath(*full);
}

Status validate(options& plan, FileSystem& files) {
    for (std::string* field :
         {&plan.currentDirectory, &plan.stagedDirectory, &plan.backupDirectory, &plan.statusPath}) {
        if (field->empty() || !isAbsolute(*field))
            return fail("paths must be absolute");
        Result<std::string> normal = normalPath(*field, files);
        // The entry writes its failed marker to the status path as left here: empty, not the
        // unresolved text, when the resolution failed.
        *field = normal ? std::move(*normal) : std::string();
        if (!normal)
            return std::unexpected(normal.error());
    }

    if (!matchesVersionPattern(plan.version))
        return fail("invalid version");
    if (plan.executableName != lastElement(plan.executableName))
        return fail("invalid executable");
    if (!equalIgnoringCase(extension(plan.executableName), ".exe"))
        return fail("invalid executable");

    const std::string expectedBackup = plan.currentDirectory + ".update-backup-" + plan.version;
    if (!equalIgnoringCase(plan.backupDirectory, expectedBackup))
        return fail("unsafe backup");
    if (!equalIgnoringCase(parentPath(plan.backupDirectory), parentPath(plan.currentDirectory)))
        return fail("unsafe backup");

    if (sameOrNested(plan.currentDirectory, plan.stagedDirectory) ||
        sameOrNested(plan.stagedDirectory, plan.currentDirectory))
        return fail("unsafe staging");

    if (lastElement(plan.statusPath) != "update-result.json")
        return fail("unsafe status");
    for (const std::string* directory :
         {&plan.currentDirectory, &plan.stagedDirectory, &plan.backupDirectory}) {
        if (sameOrNested(*directory, plan.statusPath))
            return fail("unsafe status");
    }

    const Result<FileKind> staged =
        files.statusFollowingLinks(joinPath(plan.stagedDirectory, plan.executableName));
    if (!staged || *staged != FileKind::regular)
        return fail("staged application is incomplete");

    if (!files.statusFollowingLinks(plan.currentDirectory))
        return fail("current application is missing");
    return {};
}

} // namespace updater
