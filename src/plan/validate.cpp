#include "plan/validate.h"

#include <utility>
#include <vector>

#include "plan/places.h"
#include "plan/unicode_case.h"
#include "plan/utf.h"
#include "plan/version.h"
#include "plan/windows_path.h"

namespace updater {
namespace {

const std::string_view backupSuffix = ".update-backup-";

// The place a normal form names, as every lexical comparison of places sees it: without the
// long-path prefix, and with the 8.3 short names of the elements that exist spelled out
// (PROGRA~1 is Program Files). Where an element cannot be expanded the text stays as given:
// these comparisons are a first filter, and the identity comparisons that follow them decide.
std::string placeOf(std::string_view normalForm, FileSystem& files) {
    const Result<std::string> place = longForm(normalForm, files);
    return withoutLongPathPrefix(place ? *place : std::string(normalForm));
}

// Whether `path` is `directory` or inside it, by spelling or by identity; a place whose identity
// cannot be read counts as inside, since it might be. The comparisons of one check share their
// reads of identities: the plan's paths have most of their ancestors in common.
bool mightBeInside(std::string_view directory, std::string_view path, IdentityMemo& identities) {
    if (sameOrNested(directory, path))
        return true;
    // A device form (a refused plan's \\.\con) is no folder to open: the texts decide.
    if (isUnsupportedPathForm(directory) || isUnsupportedPathForm(path))
        return false;
    const Result<bool> inside = isSameOrInside(directory, path, identities);
    return !inside || *inside;
}

// The same forms as the place of a device path such as \\.\C:\x or \??\UNC\host\share, which
// name the same files as C:\x and \\host\share: for deciding what a refused plan's marker must
// stay out of, where such paths may still stand.
std::string placeSeenThroughDevicePrefix(std::string_view normalForm, FileSystem& files) {
    if (!isUnsupportedPathForm(normalForm) || normalForm.size() < 4 ||
        !isPathSeparator(normalForm[3]))
        return placeOf(normalForm, files);
    return placeOf(std::string(R"(\\?\)") + std::string(normalForm.substr(4)), files);
}

bool isUsablePathText(std::string_view path) {
    return !path.empty() && isAbsolute(path) && isWellFormedUtf8(path);
}

} // namespace

Result<std::string> normalPath(std::string_view path, FileSystem& files) {
    Result<std::string> full = files.fullPath(cleanPath(path));
    if (!full)
        return std::unexpected(full.error());
    return cleanPath(*full);
}

Status validate(options& plan, FileSystem& files) {
    return validate(plan, files, PlanUse::update);
}

namespace {

// The checks of validate, in their order; `checking` names the field of the checks under way.
Status runChecks(options& plan, FileSystem& files, PlanUse use, PlanField& checking) {
    // The install directory's and the backup's normal forms as given, before their short names are
    // spelled out: the backup path the rules ask for is the first with the suffix.
    std::string currentAsGiven, backupAsGiven;
    const std::pair<std::string*, PlanField> paths[] = {
        {&plan.currentDirectory, PlanField::currentDirectory},
        {&plan.stagedDirectory, PlanField::stagedDirectory},
        {&plan.backupDirectory, PlanField::backupDirectory},
        {&plan.statusPath, PlanField::statusPath}};
    for (const auto& [field, name] : paths) {
        checking = name;
        if (field->empty() || !isAbsolute(*field))
            return fail("paths must be absolute");
        // Text the platform could only convert with U+FFFD in it would name another place.
        if (!isWellFormedUtf8(*field))
            return fail("invalid path text");
        if (isUnsupportedPathForm(cleanPath(*field)))
            return fail("unsupported path form");
        Result<std::string> normal = normalPath(*field, files);
        // The entry writes its failed marker to the status path as left here: empty, not the
        // unresolved text, when the resolution failed.
        *field = normal ? std::move(*normal) : std::string();
        if (!normal)
            return std::unexpected(normal.error());
        // Resolution turns a device name in the last element into a device form: C:\a\con
        // becomes \\.\con.
        if (isUnsupportedPathForm(*field))
            return fail("unsupported path form");
        if (field == &plan.currentDirectory)
            currentAsGiven = withoutLongPathPrefix(*field);
        if (field == &plan.backupDirectory)
            backupAsGiven = withoutLongPathPrefix(*field);
        // From here on the helper acts on the form it checks: an install directory given by its
        // short name is moved aside and copied back under its real one, never under the short
        // name as a new folder.
        Result<std::string> place = longForm(*field, files);
        if (!place)
            return std::unexpected(place.error());
        *field = std::move(*place);
    }

    checking = PlanField::version;
    if (!matchesVersionPattern(plan.version))
        return fail("invalid version");
    checking = PlanField::executableName;
    if (!isWellFormedUtf8(plan.executableName))
        return fail("invalid executable");
    if (plan.executableName != lastElement(plan.executableName))
        return fail("invalid executable");
    if (!equalIgnoringCase(extension(plan.executableName), ".exe"))
        return fail("invalid executable");
    if (isReservedDeviceName(plan.executableName))
        return fail("invalid executable");

    // The fields are long forms already.
    const std::string current = withoutLongPathPrefix(plan.currentDirectory);
    const std::string staged = withoutLongPathPrefix(plan.stagedDirectory);
    const std::string status = withoutLongPathPrefix(plan.statusPath);

    // The backup path is the install directory's text with the suffix: built from the text the
    // caller gave (an 8.3 name such as TOOLAP~1, which names no backup, since the backup gets a
    // short name of its own), or from the long form. Either way the update moves the folder to the
    // long form's backup, the one every later run and inspection computes.
    checking = PlanField::backupDirectory;
    const std::string suffix = std::string(backupSuffix) + plan.version;
    const std::string expectedBackup = current + suffix;
    if (const std::string backup = withoutLongPathPrefix(plan.backupDirectory);
        !equalIgnoringCase(backup, expectedBackup)) {
        if (!equalIgnoringCase(backupAsGiven, currentAsGiven + suffix))
            return fail("unsafe backup");
        plan.backupDirectory = plan.currentDirectory + suffix;
    }
    const std::string backup = withoutLongPathPrefix(plan.backupDirectory);
    if (!equalIgnoringCase(parentPath(backup), parentPath(current)))
        return fail("unsafe backup");

    // Spellings the texts do not show (another drive letter for the same folder, a junction
    // above one) are caught by comparing identities.
    IdentityMemo identities(files);
    checking = PlanField::stagedDirectory;
    if (mightBeInside(current, staged, identities) || mightBeInside(staged, current, identities))
        return fail("unsafe staging");
    // With --copy-before-swap the new version is copied beside the install directory first, to a
    // folder the update makes and removes: the staged tree must not be it, nor lie around it.
    const std::string newTree = current + ".update-new-" + plan.version;
    if (plan.copyBeforeSwap &&
        (mightBeInside(newTree, staged, identities) || mightBeInside(staged, newTree, identities)))
        return fail("unsafe staging");

    checking = PlanField::statusPath;
    if (lastElement(plan.statusPath) != "update-result.json")
        return fail("unsafe status");
    for (const std::string* directory : {&current, &staged, &backup}) {
        if (mightBeInside(*directory, status, identities))
            return fail("unsafe status");
    }
    if (plan.copyBeforeSwap && mightBeInside(newTree, status, identities))
        return fail("unsafe status");
    if (use == PlanUse::recovery)
        return {};

    checking = PlanField::stagedDirectory;
    const Result<FileKind> stagedKind =
        files.statusFollowingLinks(joinPath(plan.stagedDirectory, plan.executableName));
    if (!stagedKind || *stagedKind != FileKind::regular)
        return fail("staged application is incomplete");

    checking = PlanField::currentDirectory;
    if (!files.statusFollowingLinks(plan.currentDirectory))
        return fail("current application is missing");
    return {};
}

} // namespace

Status validate(options& plan, FileSystem& files, PlanUse use, PlanField* refused) {
    PlanField checking = PlanField::currentDirectory;
    Status checked = runChecks(plan, files, use, checking);
    if (!checked && refused)
        *refused = checking;
    return checked;
}

std::optional<std::string> refusedPlanMarkerPath(const options& plan, FileSystem& files) {
    const std::string_view given = plan.statusPath;
    if (!isUsablePathText(given) || lastElement(given) != "update-result.json")
        return std::nullopt;
    std::optional<std::string> status = pathOutsideThePlan(plan, given, files);
    if (!status || lastElement(*status) != "update-result.json")
        return std::nullopt;
    return status;
}

std::optional<std::string> supportedNormalForm(std::string_view path, FileSystem& files) {
    if (!isUsablePathText(path) || isUnsupportedPathForm(cleanPath(path)))
        return std::nullopt;
    Result<std::string> normal = normalPath(path, files);
    if (!normal || isUnsupportedPathForm(*normal))
        return std::nullopt;
    return std::move(*normal);
}

std::optional<std::string> pathOutsideThePlan(const options& plan, std::string_view given,
                                              FileSystem& files) {
    std::optional<std::string> status = supportedNormalForm(given, files);
    if (!status)
        return std::nullopt;

    // The directories a marker must stay out of, as far as the record tells them.
    std::vector<std::string> directories;
    for (const std::string* field :
         {&plan.currentDirectory, &plan.stagedDirectory, &plan.backupDirectory}) {
        if (!isUsablePathText(*field))
            continue;
        Result<std::string> normal = normalPath(*field, files);
        if (!normal)
            return std::nullopt; // a known directory of unknown place: it might hold the path
        directories.push_back(placeSeenThroughDevicePrefix(*normal, files));
        // Where the update would put the install directory aside, whatever backup was given:
        // a marker there would stop every later update at an existing backup.
        if (field == &plan.currentDirectory && matchesVersionPattern(plan.version))
            directories.push_back(directories.back() + std::string(backupSuffix) + plan.version);
    }
    const std::string place = placeOf(*status, files);
    IdentityMemo identities(files);
    for (const std::string& directory : directories) {
        if (mightBeInside(directory, place, identities))
            return std::nullopt;
    }
    return std::move(*status);
}

std::optional<std::string> diagnosticLogPath(const options& plan, std::string_view path,
                                             FileSystem& files) {
    // Inside a directory of the update an open log would hold off the move, and the log would
    // move away with the install directory.
    std::optional<std::string> log = pathOutsideThePlan(plan, path, files);
    if (!log)
        return std::nullopt;
    // Never the status file, its temporary files, or (when the run leaves its outcome record) the
    // record: the log would hold them open and keep them from being written. Names are compared
    // ignoring case, since any case names the same file.
    const std::string name = lastElement(*log);
    const auto namedLike = [&](std::string_view fileName) {
        return equalIgnoringCase(std::string_view(name).substr(0, fileName.size()), fileName);
    };
    if (namedLike("update-result.json") || (plan.writeOutcome && namedLike("update-outcome.json")))
        return std::nullopt;
    // Nor where the update makes or removes folders of its own: a file there would stop the
    // backup's removal (<backup>.removing) or the restore's set-aside of what stands at the
    // install path (<install>.update-restore-<version>), or take the place of the status file's
    // directory before it is made.
    const std::string place = placeOf(*log, files);
    std::vector<std::string> folders;
    if (const std::optional<std::string> backup = supportedNormalForm(plan.backupDirectory, files))
        folders.push_back(placeOf(*backup, files) + ".removing");
    if (const std::optional<std::string> current =
            supportedNormalForm(plan.currentDirectory, files);
        current && matchesVersionPattern(plan.version)) {
        const std::string install = placeOf(*current, files);
        folders.push_back(install + std::string(backupSuffix) + plan.version + ".removing");
        folders.push_back(install + ".update-restore-" + plan.version);
        folders.push_back(install + ".update-new-" + plan.version);
    }
    IdentityMemo identities(files);
    for (const std::string& folder : folders) {
        if (mightBeInside(folder, place, identities))
            return std::nullopt;
    }
    if (const std::optional<std::string> status = supportedNormalForm(plan.statusPath, files)) {
        // The log at the status file's directory or above it, by any spelling.
        if (mightBeInside(place, parentPath(placeOf(*status, files)), identities))
            return std::nullopt;
    }
    return log;
}

} // namespace updater
