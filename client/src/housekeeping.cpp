// Housekeeping around an update: the refusal to stage while a helper works, the staged tree looked
// over by the copy's own rules before the start, and what earlier runs left removed on the next
// start.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.h"
#include "client_system.h"
#include "manifest/trust.h"
#include "marker/leftovers.h"
#include "marker/outcome.h"
#include "orchestration.h"
#include "plan/places.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "set_aside.h"
#include "step.h"
#include "update/backup.h"
#include "update/manifest_copy_check.h"
#include "update/staged_entry.h"

namespace updater::client {

namespace {

// A problem as checkStagedTree hands it out: the copy's fixed message, or the Win32 code with the
// system's text for it.
StagedProblem problemOf(std::string path, StagedProblemKind kind, const Error& error,
                        ClientSystem& system) {
    return StagedProblem{std::move(path), kind, error.win32Code(),
                         error.isWin32() ? system.systemMessage(error.win32Code())
                                         : std::string(error.text())};
}

// The walk of checkStagedTree: every entry by the copy's rules (update/copy_tree.cpp), going on
// past each problem, and the size of what the copy would write.
class StagedWalk {
  public:
    StagedWalk(std::string root, FileSystem& files, ClientSystem& system)
        : root_(std::move(root)), files_(files), system_(system) {}

    Status run() {
        const Result<EntryAttributes> root = files_.attributesOf(root_);
        if (!root)
            return std::unexpected(root.error());
        visit(root_, *root);
        // Depth first without recursion, like the copy.
        while (!pending_.empty()) {
            const std::string directory = std::move(pending_.back());
            pending_.pop_back();
            const Result<std::vector<DirectoryEntry>> entries = files_.listDirectory(directory);
            if (!entries) {
                note(directory, StagedProblemKind::unreadable, entries.error());
                continue;
            }
            for (const DirectoryEntry& entry : *entries) {
                const std::string path = joinPath(directory, entry.name);
                if (!isPlainEntryName(entry.name)) {
                    note(path, StagedProblemKind::unsafeName,
                         Error::message(unsafeStagedPathMessage));
                    continue;
                }
                visit(path, entry.attributes);
            }
        }
        return {};
    }

    std::vector<StagedProblem> problems;
    std::uint64_t size = 0;

  private:
    void note(std::string path, StagedProblemKind kind, Error error) {
        problems.push_back(problemOf(std::move(path), kind, error, system_));
    }

    void visit(const std::string& path, EntryAttributes attributes) {
        if (const Result<std::string> relative = stagedRelativePath(root_, path); !relative) {
            note(path, StagedProblemKind::unsafeName, relative.error());
            return;
        }
        switch (classifyStagedEntry(attributes.attributes, attributes.reparseTag)) {
        case StagedKind::link:
            note(path, StagedProblemKind::link, Error::message(stagedLinksMessage));
            return;
        case StagedKind::directory:
            pending_.push_back(path);
            return;
        case StagedKind::regularFile:
            readable(path);
            return;
        case StagedKind::other:
            break;
        }
        note(path, StagedProblemKind::special, Error::message(unsupportedStagedFileMessage));
    }

    // Opened for reading as the copy opens it: a file some program holds without read sharing,
    // or that this user may not read, fails here rather than half way through the update.
    void readable(const std::string& path) {
        Result<std::unique_ptr<ReadableFile>> file = files_.openForReading(path);
        if (!file) {
            note(path, StagedProblemKind::unreadable, file.error());
            return;
        }
        const Result<std::uint64_t> length = (*file)->size();
        (void)(*file)->close();
        if (!length) {
            note(path, StagedProblemKind::unreadable, length.error());
            return;
        }
        size += *length;
    }

    std::string root_;
    FileSystem& files_;
    ClientSystem& system_;
    std::vector<std::string> pending_;
};

// A helper copy's directory as locateHelper names it: updater-<pid>-<ticks>-<n>, three decimal
// numbers, the first the process id of the application that made it. Nothing else in the
// temporary directory is the library's to remove. The maker's id; nothing for another name.
std::optional<std::uint32_t> helperCopyMaker(std::string_view name) {
    constexpr std::string_view prefix = "updater-";
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    std::uint64_t maker = 0;
    for (int number = 0; number < 3; ++number) {
        std::size_t digits = 0;
        std::uint64_t value = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            // Clamped: a longer number is still a name of the form, and no process's id.
            value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(name[digits] - '0'),
                                            std::uint64_t{UINT32_MAX} + 1);
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        if (number == 0)
            maker = value;
        name.remove_prefix(digits);
        if (number < 2) {
            if (!name.starts_with('-'))
                return std::nullopt;
            name.remove_prefix(1);
        }
    }
    if (!name.empty())
        return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(maker, UINT32_MAX));
}

// An installation that ships a trust file takes only a version its publisher signed: the staged
// tree's manifest must be one the helper admits, and the tree exactly what it names, every byte
// hashed. The helper decides again on the bytes it installs; this says it before the application
// exits, so a bad download costs no downtime.
Status checkSignedTree(const Plan& plan, const std::string& staged, FileSystem& files,
                       ClientSystem& system, std::vector<StagedProblem>& problems) {
    const Result<std::string> install = normalPath(plan.installDirectory, files);
    if (!install)
        return std::unexpected(install.error());
    beginStep("reading the installation's trust", *install);
    Cryptography* const crypto = system.cryptography();
    if (crypto == nullptr) {
        const Result<std::optional<std::vector<PublicKey>>> keys = readTrustedKeys(files, *install);
        if (keys && !*keys)
            return {};
        return fail(noCryptographyMessage);
    }
    const Result<std::optional<InstalledTrust>> trust =
        readInstalledTrust(files, *install, *crypto);
    if (!trust)
        return std::unexpected(trust.error());
    if (!*trust)
        return {};
    options record;
    record.currentDirectory = *install;
    record.stagedDirectory = staged;
    record.executableName = plan.executableName;
    record.version = plan.version;
    beginStep("checking the staged version's signature", joinPath(staged, manifestFileName));
    const Result<SignedManifest> admitted = admitStagedManifest(files, *crypto, **trust, record);
    if (!admitted) {
        problems.push_back(problemOf(joinPath(staged, manifestFileName),
                                     StagedProblemKind::notSigned, admitted.error(), system));
        return {};
    }
    beginStep("comparing the staged tree with its manifest", staged);
    const TreeResult<std::optional<TreeDifference>> difference =
        checkTree(files, staged, admitted->manifest, *crypto, ContentCheck::sha256);
    if (!difference)
        return std::unexpected(difference.error().error);
    if (*difference) {
        std::string path = (*difference)->path;
        std::ranges::replace(path, '/', '\\');
        problems.push_back(StagedProblem{joinPath(staged, path), StagedProblemKind::notSigned, 0,
                                         std::string(stagedTreeNotSignedMessage) + ": " +
                                             describeTreeDifference(**difference)});
    }
    return {};
}

bool somethingAt(std::string_view path, FileSystem& files) {
    return files.attributesOf(path).has_value();
}

// Whether the outcome record says this plan's update succeeded and its run is over: only then is
// the staged directory nobody's.
Result<bool> stagedDirectoryDone(const Plan& plan, FileSystem& files) {
    beginStep("reading the outcome record", outcomePathOf(plan.statusPath));
    const Result<std::optional<outcomeRecord>> record = readOutcome(files, plan.statusPath);
    if (!record)
        return std::unexpected(record.error());
    if (!*record || (*record)->state != "ended" || (*record)->status != "succeeded" ||
        (*record)->version != plan.version)
        return false;
    // The record's staged directory is the plan's, by identity: another plan's success says
    // nothing of this folder.
    const Result<std::string> staged = normalPath(plan.stagedDirectory, files);
    if (!staged)
        return std::unexpected(staged.error());
    // And only a folder inside the status file's, where the application stages: never a folder
    // elsewhere that a plan happens to name.
    const std::string statusFolder = parentPath(cleanPath(plan.statusPath));
    const Result<bool> inside = isSameOrInside(statusFolder, *staged, files);
    if (!inside)
        return std::unexpected(inside.error());
    if (!*inside || isSameOrInside(*staged, statusFolder, files).value_or(true))
        return false;
    const Result<bool> same = isSameOrInside((*record)->stagedDirectory, *staged, files);
    if (!same)
        return std::unexpected(same.error());
    return *same && isSameOrInside(*staged, (*record)->stagedDirectory, files).value_or(false);
}

} // namespace

Result<std::string> beginStaging(const Plan& plan, FileSystem& files, ClientSystem& system) {
    Result<bool> underWay = updateUnderWay(plan, files, system);
    if (!underWay)
        return std::unexpected(underWay.error());
    if (*underWay)
        return std::unexpected(updateAlreadyUnderWay);
    beginStep("finding the staged directory", plan.stagedDirectory);
    return normalPath(plan.stagedDirectory, files);
}

Result<std::vector<StagedProblem>> checkStagedTree(const Plan& plan, FileSystem& files,
                                                   ClientSystem& system) {
    beginStep("checking the staged tree", plan.stagedDirectory);
    Result<std::string> staged = normalPath(plan.stagedDirectory, files);
    if (!staged)
        return std::unexpected(staged.error());
    StagedWalk walk(*staged, files, system);
    if (Status walked = walk.run(); !walked)
        return std::unexpected(walked.error());
    if (Status checked = checkSignedTree(plan, *staged, files, system, walk.problems); !checked)
        return std::unexpected(checked.error());
    // The new version is copied in beside the old one, which stays whole at the backup path until
    // the end: the whole tree's size must fit on the install directory's volume.
    Result<std::string> install = normalPath(plan.installDirectory, files);
    if (!install)
        return std::unexpected(install.error());
    const std::string volumePlace = parentPath(*install);
    beginStep("measuring the free space", volumePlace);
    const Result<std::uint64_t> available = system.freeSpace(volumePlace);
    if (!available || *available < walk.size)
        walk.problems.push_back(problemOf(volumePlace, StagedProblemKind::noSpace,
                                          available ? notEnoughSpace : available.error(), system));
    return std::move(walk.problems);
}

Result<std::vector<std::string>> cleanUp(const Plan& plan, FileSystem& files,
                                         ClientSystem& system) {
    Result<bool> underWay = updateUnderWay(plan, files, system);
    if (!underWay)
        return std::unexpected(underWay.error());
    if (*underWay)
        return std::unexpected(updateAlreadyUnderWay);
    // Only the caller's own installation: a plan read from a record (which lies where users
    // write) must not aim the removals at another folder.
    const Result<bool> own = isOwnInstallation(plan, files, system);
    if (!own)
        return std::unexpected(own.error());
    if (!*own) {
        beginStep("finding this program's place", plan.installDirectory);
        return std::unexpected(notThisInstallation);
    }
    std::vector<std::string> removed;
    const auto removeLeftover = [&](const std::string& path) {
        beginStep("removing a leftover", path);
        if (somethingAt(path, files) && files.removeTree(path))
            removed.push_back(path);
    };

    // A start killed part way left the last record set aside: with no helper at work it is
    // settled here too (the next start would), so that nothing of it stays beside the status
    // file.
    settleSetAside(files, {outcomePathOf(plan.statusPath), plan.statusPath, defaultLogPath(plan)});

    Result<bool> stagedDone = stagedDirectoryDone(plan, files);
    if (!stagedDone)
        return std::unexpected(stagedDone.error());
    if (*stagedDone)
        if (const Result<std::string> staged = normalPath(plan.stagedDirectory, files))
            removeLeftover(*staged);

    // A removal cut short leaves its leftover at the removal path, which nobody takes for a
    // backup (update/backup.h).
    Result<std::string> install = normalPath(plan.installDirectory, files);
    if (!install)
        return std::unexpected(install.error());
    removeLeftover(removalPath(backupDirectory(Plan{*install, {}, plan.version, {}, {}, false})));
    // A restore cut short leaves what stood at the install path set aside; with a version back in
    // the install directory it is nobody's, without one it may be all there is, and stays (the
    // helper's own rule, removeRunLeftovers).
    // With a trust file, a version is a tree that matches its signed manifest, every byte, as
    // the helper's recovery has it before it removes anything.
    beginStep("examining what stands there", *install);
    options record;
    record.currentDirectory = *install;
    record.backupDirectory = backupDirectory(Plan{*install, {}, plan.version, {}, {}, false});
    record.version = plan.version;
    Result<VersionRule> rule = versionRuleFor(record, files, system.cryptography());
    if (!rule)
        return std::unexpected(rule.error());
    rule->check = ContentCheck::sha256;
    if (const Result<BackupState> installed =
            examineBackup(*install, plan.executableName, files, *rule);
        installed && *installed == BackupState::whole)
        removeLeftover(restoreSetAsidePath(record));
    // A tree prepared beside the installation (--copy-before-swap) that never went in is never a
    // version, whatever it holds; and the temporary files of the writers beside the status file
    // (a run cut short between writing one and renaming it into place) are never read.
    removeLeftover(newTreePath(record));
    // A marker set aside goes back where nothing stands at the status path, as a recovery does;
    // only where a helper writes markers (outside the plan's directories, by the helper's rule).
    record.stagedDirectory = plan.stagedDirectory;
    if (const std::optional<std::string> status =
            pathOutsideThePlan(record, plan.statusPath, files)) {
        beginStep("removing a leftover", parentPath(*status));
        for (const StatusLeftover& leftover : clearStatusLeftovers(files, *status))
            removed.push_back(leftover.path);
    }

    // The helper copies the library made. A running helper's executable cannot be deleted, so the
    // removal fails on the copy another installation's helper runs from, which then stays. A copy
    // whose maker still runs stays too: between its copy and its start no helper runs from it,
    // and removing it then would fail that application's start.
    std::vector<std::string> parents;
    if (std::optional<std::string> temporary = system.temporaryDirectory())
        parents.push_back(cleanPath(*temporary));
    parents.push_back(parentPath(cleanPath(plan.statusPath)));
    for (const std::string& parent : parents) {
        beginStep("looking for helper copies", parent);
        const Result<std::vector<DirectoryEntry>> entries = files.listDirectory(parent);
        if (!entries)
            continue;
        for (const DirectoryEntry& entry : *entries) {
            if ((entry.attributes.attributes & fileAttributeDirectory) == 0 ||
                (entry.attributes.attributes & fileAttributeReparsePoint) != 0)
                continue;
            const std::optional<std::uint32_t> maker = helperCopyMaker(entry.name);
            if (!maker || system.processRuns(*maker))
                continue;
            removeLeftover(joinPath(parent, entry.name));
        }
    }
    return removed;
}

} // namespace updater::client
