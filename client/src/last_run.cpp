// The last run as its outcome record tells it (marker/outcome.h): the inspection from the status
// file's path alone, and the new version's wait for the helper's run to end.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client.h"
#include "client_system.h"
#include "marker/outcome.h"
#include "orchestration.h"
#include "plan/places.h"
#include "plan/unicode_case.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "step.h"

namespace updater::client {

namespace {

// The poll's pause: short enough that the answer comes soon after the helper's last word.
constexpr std::chrono::milliseconds outcomePoll{50};

// A record being renamed into place may be unreadable for a moment: the next round reads it.
bool momentary(const Error& error) {
    return error == Error::win32(errorSharingViolation) || error == Error::win32(errorAccessDenied);
}

} // namespace

// The calls that take a status path alone read nothing at a path the helper never writes a status
// file to: a relative or misspelt one would otherwise read as "no update".
Status checkStatusPath(std::string_view statusPath) {
    beginStep("checking the status path", statusPath);
    if (!isAbsolute(statusPath) || lastElement(statusPath) != "update-result.json")
        return std::unexpected(invalidStatusPath);
    return {};
}

OutcomeDetails detailsOf(const outcomeRecord& record) {
    OutcomeDetails details;
    details.run = record.run;
    details.state = record.state;
    details.helperExitCode = record.helperExitCode;
    details.status = record.status;
    details.reason = record.reason;
    details.failedStep = record.failedStep;
    details.systemError = record.systemError;
    details.message = record.message;
    details.newVersionExitCode = record.newVersionExitCode;
    // A recovery's own exit code is the helper's of the run that wrote the record last.
    details.recoveryRan = record.run == "recovery";
    details.recoveryExitCode =
        details.recoveryRan ? record.helperExitCode : std::optional<std::uint32_t>();
    details.relaunched = record.relaunched;
    details.plan = Plan{record.installDirectory, record.stagedDirectory, record.version,
                        record.executableName,   record.statusPath,      record.silent};
    return details;
}

namespace {

// Whether two paths name one place, by identity where they exist. The error is a look that
// failed: not knowing is no answer.
Result<bool> samePlace(std::string_view a, std::string_view b, FileSystem& files) {
    const Result<bool> inside = isSameOrInside(a, b, files);
    if (!inside || !*inside)
        return inside;
    return isSameOrInside(b, a, files);
}

// A path a plan may hold: none, or one the plan's rules take (absolute, well-formed, no device
// form), and no control character, which no name on disk has (a record is text anyone who may write
// the status folder may write: "\u0000" reads as a NUL).
bool isPlanPath(std::string_view path, FileSystem& files) {
    if (path.empty())
        return true; // nothing there to act on
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return supportedNormalForm(path, files).has_value();
}

// Whether the record is the one of this status file and this installation: it names the status
// file asked about, the install directory `installDirectory` and the executable `executableName`,
// and every path in it is one a plan may hold. The record lies in a folder users may write: what
// it says of anything else is no evidence, and never an order. The error is a look that failed.
Result<bool> boundTo(const outcomeRecord& record, std::string_view statusPath,
                     std::string_view installDirectory, std::string_view executableName,
                     FileSystem& files) {
    for (const std::string* path : {&record.installDirectory, &record.stagedDirectory,
                                    &record.backupDirectory, &record.statusPath})
        if (!isPlanPath(*path, files))
            return false;
    if (!equalIgnoringCase(record.executableName, executableName))
        return false;
    const Result<bool> status = samePlace(record.statusPath, statusPath, files);
    if (!status || !*status)
        return status;
    return samePlace(record.installDirectory, installDirectory, files);
}

// The installation this process is: the folder its executable runs from, or, for a process that
// runs from the backup of `record`'s installation (a shortcut that followed the renamed folder),
// that installation's install directory; with the executable's name.
using OwnInstallation = ProgramPlace;
Result<OwnInstallation> ownInstallation(const outcomeRecord& record, FileSystem& files,
                                        ClientSystem& system) {
    Result<OwnInstallation> place = programPlace(files, system);
    if (!place)
        return place;
    OwnInstallation& own = *place;
    if (!isPlanPath(record.installDirectory, files))
        return place;
    const Result<bool> fromBackup =
        samePlace(own.installDirectory,
                  cleanPath(record.installDirectory) + ".update-backup-" + record.version, files);
    if (!fromBackup)
        return std::unexpected(fromBackup.error());
    if (*fromBackup)
        own.installDirectory = record.installDirectory;
    return place;
}

} // namespace

Result<ProgramPlace> programPlace(FileSystem& files, ClientSystem& system) {
    beginStep("finding this program's place", "");
    const Result<std::string> executable = system.executablePath();
    if (!executable)
        return std::unexpected(executable.error());
    const Result<std::string> normal = normalPath(*executable, files);
    if (!normal)
        return std::unexpected(normal.error());
    return ProgramPlace{parentPath(*normal), lastElement(*normal)};
}

Result<bool> isOwnRecord(const outcomeRecord& record, std::string_view statusPath,
                         FileSystem& files, ClientSystem& system) {
    const Result<OwnInstallation> own = ownInstallation(record, files, system);
    if (!own)
        return std::unexpected(own.error());
    return boundTo(record, statusPath, own->installDirectory, own->executableName, files);
}

std::optional<OutcomeDetails> recordedDetails(const Plan& plan, FileSystem& files) {
    const Result<std::optional<outcomeRecord>> record = readOutcome(files, plan.statusPath);
    if (!record || !*record || (*record)->version != plan.version)
        return std::nullopt;
    if (!boundTo(**record, plan.statusPath, plan.installDirectory, plan.executableName, files)
             .value_or(false))
        return std::nullopt;
    return detailsOf(**record);
}

Result<LastUpdate> inspectLastUpdate(std::string_view statusPath, std::string_view runningVersion,
                                     FileSystem& files, ClientSystem& system) {
    if (Status valid = checkStatusPath(statusPath); !valid)
        return std::unexpected(valid.error());
    beginStep("reading the outcome record", outcomePathOf(statusPath));
    const Result<std::optional<outcomeRecord>> record = readOutcome(files, statusPath);
    if (!record)
        return std::unexpected(record.error());
    if (!*record) {
        // A helper that has just started holds its locks before it writes its first record: the
        // status file's, and the installation's of this program.
        outcomeRecord none;
        const Result<OwnInstallation> own = ownInstallation(none, files, system);
        if (!own)
            return std::unexpected(own.error());
        Result<bool> held = statusFileHeld(statusPath, files, system);
        if (held && !*held)
            held = installationHeld(own->installDirectory, files, system);
        if (!held)
            return std::unexpected(held.error());
        if (*held) {
            LastUpdate underWay;
            underWay.outcome = Outcome::underWay;
            return underWay;
        }
        // Without the record the plan is unknown: nothing at all is no update, but a status file
        // needs the plan's other places to be read rightly.
        beginStep("reading the status file", statusPath);
        const Result<EntryAttributes> status = files.attributesOf(statusPath);
        if (status)
            return std::unexpected(lastPlanUnknown);
        if (status.error() != Error::win32(errorFileNotFound) &&
            status.error() != Error::win32(errorPathNotFound))
            return std::unexpected(status.error());
        return LastUpdate{};
    }
    // The record must be this application's, of this status file: else it is no evidence, and
    // nothing of it (its plan least of all) is handed out.
    const Result<bool> own = isOwnRecord(**record, statusPath, files, system);
    if (!own)
        return std::unexpected(own.error());
    if (!*own) {
        LastUpdate untrusted;
        untrusted.outcome = Outcome::untrusted;
        return untrusted;
    }
    OutcomeDetails details = detailsOf(**record);
    Result<LastUpdate> last = inspectLastUpdate(details.plan, runningVersion, files, system);
    if (!last)
        return last;
    last->details = std::move(details);
    return last;
}

Result<OutcomeWait> waitForOutcome(std::string_view statusPath, std::chrono::milliseconds limit,
                                   const StopPredicate& shouldStop, FileSystem& files,
                                   ClientSystem& system) {
    if (Status valid = checkStatusPath(statusPath); !valid)
        return std::unexpected(valid.error());
    const auto deadline = system.now() + limit;
    std::optional<OutcomeDetails> last;
    // The record, when it could be read this round: nothing when it was momentarily unreadable.
    const auto read = [&]() -> Result<std::optional<OutcomeDetails>> {
        beginStep("reading the outcome record", outcomePathOf(statusPath));
        const Result<std::optional<outcomeRecord>> record = readOutcome(files, statusPath);
        if (!record) {
            if (momentary(record.error()))
                return last;
            return std::unexpected(record.error());
        }
        if (!*record)
            return std::optional<OutcomeDetails>();
        // A record that is not this application's is no word of its helper's.
        const Result<bool> own = isOwnRecord(**record, statusPath, files, system);
        if (!own)
            return std::unexpected(own.error());
        if (!*own)
            return std::optional<OutcomeDetails>();
        return std::optional<OutcomeDetails>(detailsOf(**record));
    };
    for (;;) {
        Result<std::optional<OutcomeDetails>> found = read();
        if (!found)
            return std::unexpected(found.error());
        last = std::move(*found);
        if (last && last->state == "ended")
            return OutcomeWait{RunEnd::ended, std::move(last)};
        // The helper holds the status file's lock from its start, before its first record, and
        // the install directory's while it works on it.
        Result<bool> held = statusFileHeld(statusPath, files, system);
        if (held && !*held && last && !last->plan.installDirectory.empty())
            held = installationHeld(last->plan.installDirectory, files, system);
        if (!held)
            return std::unexpected(held.error());
        if (!*held) {
            // The helper writes "ended" before it lets go of its locks: a record read before the
            // look may have been overtaken by it since.
            found = read();
            if (!found)
                return std::unexpected(found.error());
            last = std::move(*found);
            if (last && last->state == "ended")
                return OutcomeWait{RunEnd::ended, std::move(last)};
            return OutcomeWait{RunEnd::interrupted, std::move(last)};
        }
        if (shouldStop && shouldStop())
            return OutcomeWait{RunEnd::cancelled, std::move(last)};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - system.now());
        if (left.count() <= 0)
            return OutcomeWait{RunEnd::timedOut, std::move(last)};
        system.pause(std::min(left, outcomePoll));
    }
}

} // namespace updater::client
