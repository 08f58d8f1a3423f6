// The application's side of the simulation: the client library as docs/integration-guide.md has
// the application use it, and what the guide says to do with each answer. The library's own
// code runs (client/src), over the machine's file system and a ClientSystem of the machine; the
// calls of one start are in `startUp`, so that the guide's sequence (inspectLastUpdate,
// startRecovery, cleanUp, waitForOutcome) can give way to a single start-up call of the library
// in that one function.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "client_system.h"
#include "orchestration.h"
#include "plan/windows_path.h"
#include "sim/world.h"

namespace updater::sim {

// Runs until the process is closed, its start-up done.
void idle(World& w, Run& run);

namespace {

using namespace std::chrono_literals;
namespace cl = updater::client;

// What one start of the application works with: the disk and the library's system.
struct Library {
    Library(World& w, Run& run)
        : files(filesFor(w, run)), system(clientSystemFor(w, run, *files)) {}
    std::unique_ptr<FileSystem> files;
    std::unique_ptr<cl::ClientSystem> system;
};

std::string asciiUpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The install directory as the application spells it (Scenario::planSpelling): the text it was
// made with, in capitals, through the alias drive, or through the 8.3 name of C:\Program Files.
std::string spelledInstall(const World& w) {
    const std::string programFiles = R"(C:\Program Files)";
    switch (w.scenario.planSpelling) {
    case 1:
        return asciiUpperCase(w.install);
    case 2:
        return w.programFilesAlias + w.install.substr(programFiles.size());
    case 3:
        return R"(C:\PROGRA~1)" + w.install.substr(programFiles.size());
    default:
        return w.install;
    }
}

// The plan the application builds from what it knows: its own folders and the version.
cl::Plan planOf(const World& w, std::string_view version) {
    cl::Plan plan;
    plan.installDirectory = spelledInstall(w);
    plan.stagedDirectory = w.staged;
    plan.statusPath = w.status;
    // A plan whose staged directory or status file lies inside the install directory through
    // another spelling: the library and the helper must both refuse it.
    const std::string inside = w.programFilesAlias + w.install.substr(16);
    if (w.scenario.nestedPlan == 1)
        plan.stagedDirectory = inside + R"(\staged-2.0.0)";
    if (w.scenario.nestedPlan == 2)
        plan.statusPath = inside + R"(\state\update-result.json)";
    plan.version = std::string(version);
    plan.executableName = std::string(executable);
    plan.silent = w.scenario.silent;
    return plan;
}

// The status path later starts ask by (Scenario::statusSpelling).
std::string spelledStatus(const World& w) {
    switch (w.scenario.statusSpelling) {
    case 1:
        return asciiUpperCase(w.statusDirectory) + R"(\update-result.json)";
    case 2:
        return w.statusDirectory.starts_with(R"(C:\ProgramData)")
                   ? R"(C:\PROGRA~2)" + w.status.substr(14)
                   : w.status;
    default:
        return w.status;
    }
}

// The helper an update starts from is the one shipped in the install directory; a recovery's is
// the copy the application keeps beside its status file (the install directory may hold no
// version then), as the guide advises.
cl::StartOptions startOptions(const World& w, bool recovery = false) {
    cl::StartOptions options;
    options.helperPath = recovery ? joinPath(w.statusDirectory, helperName)
                                  : joinPath(spelledInstall(w), helperName);
    options.writeLog = w.scenario.writeLog;
    if (w.scenario.relaunch)
        options.relaunchArgument = "--after-failed-update";
    return options;
}

std::string runningVersionOf(const Run& run) {
    if (!run.process)
        return {};
    return std::string(run.process->newVersion ? newVersion : oldVersion);
}

// The guide's recover(plan): the recovery, and the exit it waits for. A support script, which
// does not run from the installation, waits for the recovery's end instead.
void recover(World& w, Run& run, Library& library, const cl::Plan& plan) {
    Result<cl::Helper> recovery =
        cl::startRecovery(plan, startOptions(w, true), *library.files, *library.system);
    w.note([&] {
        return "  startRecovery: " +
               (recovery ? "helper process " + std::to_string(recovery->processId())
                         : std::string(recovery.error().text()) + " " +
                               std::to_string(recovery.error().win32Code()));
    });
    if (!recovery)
        return;
    run.recovered = true;
    if (!run.process)
        (void)recovery->waitForExit(10min);
}

void tidyUp(World& w, Library& library, const cl::Plan& plan) {
    const Result<std::vector<std::string>> removed =
        cl::cleanUp(plan, *library.files, *library.system);
    w.note([&] {
        return "  cleanUp: " + (removed ? std::to_string(removed->size()) + " removed"
                                        : std::string(removed.error().text()));
    });
}

// What the application tells the user of the last update, once each.
enum class Told { success, failure, notice };
void tell(World& w, const std::string& key, const std::string& what, Told kind) {
    if (w.memory.toldKeys.contains(key))
        return;
    if (kind == Told::failure)
        ++w.memory.failuresTold;
    if (kind == Told::success)
        w.memory.toldSucceeded = true;
    w.told(key, what);
}

const char* outcomeName(cl::Outcome outcome) {
    switch (outcome) {
    case cl::Outcome::none:
        return "none";
    case cl::Outcome::succeeded:
        return "succeeded";
    case cl::Outcome::failed:
        return "failed";
    case cl::Outcome::underWay:
        return "underWay";
    case cl::Outcome::interrupted:
        return "interrupted";
    case cl::Outcome::needsAttention:
        return "needsAttention";
    case cl::Outcome::untrusted:
        return "untrusted";
    }
    return "?";
}

// The new version waits for its own update's end off its UI thread (the guide's
// waitForOurOwnUpdate), for as long as it runs.
void waitForOwnUpdate(World& w, Run& run, Library& library, const cl::Plan& plan) {
    const Result<cl::OutcomeWait> waited = cl::waitForOutcome(
        spelledStatus(w), 2min, [&run] { return run.dead; }, *library.files, *library.system);
    if (!waited)
        return;
    switch (waited->end) {
    case cl::RunEnd::ended:
        w.note("  waitForOutcome: ended, " + waited->details->status);
        // A recovery's record of an update that never ended says nothing of it: the next start
        // inspects.
        if (waited->details->status.empty())
            break;
        if (waited->details->status == "succeeded")
            tell(w, "succeeded", "the update succeeded", Told::success);
        else if (waited->details->reason == "helper_cleanup")
            tell(w, "cleanup", "the update's clean-up failed", Told::notice);
        else
            tell(w, "failed", "the update failed: " + waited->details->failedStep, Told::failure);
        break;
    case cl::RunEnd::interrupted:
        w.note("  waitForOutcome: interrupted");
        recover(w, run, library, plan);
        break;
    case cl::RunEnd::timedOut:
    case cl::RunEnd::cancelled:
        break;
    }
}

// One start of the application, as the guide's checkLastUpdate has it. False when the guide says
// to exit.
bool startUp(World& w, Run& run, Library& library) {
    const std::string running = runningVersionOf(run);
    const std::string attempted =
        w.memory.attemptedVersion ? *w.memory.attemptedVersion : std::string(newVersion);
    const int changesBefore = w.externalChanges;
    Result<cl::LastUpdate> last = std::unexpected(cl::lastPlanUnknown);
    // The status path alone, where the record tells the plan; the plan the application kept
    // otherwise (a support script has only that).
    if (w.scenario.inspectByStatusPath && run.role != AppRole::support)
        last = cl::inspectLastUpdate(spelledStatus(w), running, *library.files, *library.system);
    // Without the record's plan (an older helper's run, a record that cannot be read), the plan
    // the application kept, when it kept one.
    if (!last && (last.error() == cl::lastPlanUnknown || w.memory.attemptedVersion ||
                  run.role == AppRole::support))
        last =
            cl::inspectLastUpdate(planOf(w, attempted), running, *library.files, *library.system);
    if (!last) {
        w.note("  inspectLastUpdate: " + std::string(last.error().text()));
        run.lookAgain = true;
        return true; // could not look: try again next time
    }
    w.note([&] {
        return std::string(run.process ? "the application " + running : "a support script") +
               " inspects: " + outcomeName(last->outcome) +
               (last->reason.empty() ? "" : " " + last->reason) +
               (last->backupPresent ? ", backup present" : "");
    });
    w.lastOutcome = last->outcome;
    // What it found may have changed under it: checked only when nothing else acted meanwhile.
    if (w.externalChanges == changesBefore)
        checkInspection(w, run, *last, running);
    // Every action takes the plan the application builds (of the version it staged), never the
    // record's.
    const cl::Plan plan = planOf(w, newVersion);
    switch (last->outcome) {
    case cl::Outcome::none:
    case cl::Outcome::succeeded:
        if (last->outcome == cl::Outcome::succeeded)
            tell(w, "succeeded", "the update succeeded", Told::success);
        w.memory.attemptedVersion.reset();
        tidyUp(w, library, plan);
        return true;
    case cl::Outcome::failed:
        if (last->reason == "helper_cleanup") {
            // The new version runs; the backup's remains and the staged directory go once nothing
            // holds them: by hand, or the backup through a recovery, which keeps the new version.
            tell(w, "cleanup", "the update's clean-up failed", Told::notice);
            // An installation that opted in recovers, which deletes the backup only once every
            // byte of the new version stands installed: the marker may be another's.
            if ((w.scenario.recoverAfterCleanupFailure || w.scenario.signedVersions) &&
                last->backupPresent) {
                recover(w, run, library, plan);
                return !run.recovered || !run.process;
            }
            // Deleted the helper's way, through the removal path: a deletion cut short where the
            // backup stands would leave a tree there that reads as no version, and a person
            // would have to settle it.
            w.stagedRemovalTried = true;
            const std::string backup = client::backupDirectory(plan);
            if (library.files->rename(backup, backup + ".removing", Replace::nothing))
                (void)library.files->removeTree(backup + ".removing");
            (void)library.files->removeTree(backup + ".removing");
            (void)library.files->removeTree(plan.stagedDirectory);
            tidyUp(w, library, plan);
            return true;
        }
        if (last->backupPresent) {
            // "Restore failed": the recovery puts a whole version back, or touches nothing.
            recover(w, run, library, plan);
            return !run.recovered || !run.process;
        }
        tell(w, "failed", "the update failed: " + last->reason, Told::failure);
        w.memory.attemptedVersion.reset();
        tidyUp(w, library, plan);
        return true;
    case cl::Outcome::underWay:
        if (last->version == running && run.process && run.process->newVersion) {
            waitForOwnUpdate(w, run, library, plan);
            return !run.recovered;
        }
        return false; // an update is replacing this installation
    case cl::Outcome::interrupted:
        recover(w, run, library, plan);
        return !run.recovered || !run.process;
    case cl::Outcome::needsAttention:
        tell(w, "attention", "something needs a person's attention", Told::notice);
        return true;
    case cl::Outcome::untrusted:
        return true;
    }
    return true;
}

// The old version updates: checks the staged tree, starts the helper, waits for its "ready" and
// exits, as the guide's installUpdate does.
void updateStart(World& w, Run& run, Library& library) {
    const cl::Plan plan = planOf(w, newVersion);
    if (w.scenario.checkStagedFirst) {
        const Result<std::vector<cl::StagedProblem>> problems =
            cl::checkStagedTree(plan, *library.files, *library.system);
        if (!problems || !problems->empty()) {
            w.note("  checkStagedTree: the tree is not ready");
            w.memory.updateNeverStarted = true;
            return;
        }
    }
    // The staged tree the application checked is the new version from here on. The options the
    // one-call update passes (applyUpdate), drawn per world: the in-place order without them is
    // modelled too.
    const Scenario& s = w.scenario;
    std::vector<std::string> more;
    for (const auto& [drawn, option] :
         {std::pair{s.copyBeforeSwap, "--copy-before-swap"}, std::pair{s.armRepair, "--arm-repair"},
          std::pair{s.confirmableStart, "--confirmable-start"}})
        if (drawn)
            more.emplace_back(option);
    Result<cl::Helper> helper =
        cl::startUpdate(plan, startOptions(w), more, *library.files, *library.system);
    if (!helper) {
        w.note("  startUpdate: " + std::string(helper.error().text()));
        w.memory.updateNeverStarted = true;
        return;
    }
    const Result<cl::WaitResult> waited = helper->waitForReady(30s);
    if (!waited) {
        w.note("  waitForReady: " + std::string(waited.error().text()));
        return;
    }
    switch (waited->readiness) {
    case cl::Readiness::ready:
        w.note("  waitForReady: ready");
        checkReady(w, run, helper->processId());
        w.memory.attemptedVersion = std::string(newVersion);
        w.memory.sawReady = true;
        if (w.scenario.applicationExits) {
            w.wait(run,
                   w.timeOf(run) + std::chrono::milliseconds(w.scenario.applicationExitDelayMs));
            return;
        }
        break;
    case cl::Readiness::failed:
        w.note("  waitForReady: failed " + waited->reason);
        tell(w, "failed", "the update failed: " + waited->reason, Told::failure);
        w.memory.updateNeverStarted = true;
        break;
    case cl::Readiness::exited:
        w.note("  waitForReady: the helper exited");
        w.memory.updateNeverStarted = true;
        break;
    case cl::Readiness::timedOut:
        w.note("  waitForReady: no answer");
        break;
    }
    idle(w, run); // the application goes on; the user closes it
}

} // namespace

void idle(World& w, Run& run) {
    run.startupDone = true;
    w.notifyUser();
    w.wait(run, never);
}

void applicationMain(World& w, Run& run) {
    Library library(w, run);
    if (run.role == AppRole::updater) {
        updateStart(w, run, library);
        return;
    }
    if (!startUp(w, run, library))
        return; // the guide says exit
    if (run.process)
        idle(w, run); // it runs until it is closed
}

} // namespace updater::sim
