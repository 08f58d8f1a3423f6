// A C++20 application of the client library that takes every result through the wrapper and the
// same through the C API, field by field: a refused plan's error, the staged tree's problems, a
// real update by the helper that fails (its new version is no program) with the outcome it leaves,
// and the wait for a recovery. Each result is taken apart whole (a structured binding), so that a
// field added on one side and not the other fails to compile here, and one the sides disagree on
// fails the run. Exits 0 when all is as expected.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <share.h>
#include <string>
#include <vector>

#include <updater_client/updater_client.hpp>

namespace uc = updater::client;
using namespace std::chrono_literals;

namespace {

int failures = 0;

void expect(bool condition, const std::string& what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

void same(const std::string& wrapper, const char* c, const char* what) {
    expect(wrapper == c, std::string(what) + ": \"" + wrapper + "\" against \"" + c + "\"");
}
void same(bool wrapper, std::int32_t c, const char* what) {
    expect(wrapper == (c != 0), what);
}
// A value the C API hands out through `read`, which returns nonzero when it is known.
void same(const std::optional<std::uint32_t>& wrapper,
          std::int32_t (*read)(const updater_last_update*, std::uint32_t*),
          const updater_last_update* c, const char* what) {
    std::uint32_t value = 0;
    const bool known = read(c, &value) != 0;
    expect(wrapper.has_value() == known && (!known || *wrapper == value), what);
}

// A Linux path as Windows programs see it under Wine: the root is drive Z:.
std::string windowsPath(std::string path) {
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

updater_plan cPlan(const uc::Plan& plan) {
    updater_plan c = UPDATER_PLAN_INIT;
    c.install_directory = plan.installDirectory.c_str();
    c.staged_directory = plan.stagedDirectory.c_str();
    c.new_version = plan.version.c_str();
    c.executable_name = plan.executableName.c_str();
    c.status_path = plan.statusPath.c_str();
    c.silent = plan.silent ? 1 : 0;
    return c;
}

void samePlan(const uc::Plan& plan, const updater_plan& c) {
    const auto& [installDirectory, stagedDirectory, version, executableName, statusPath, silent] =
        plan;
    same(installDirectory, c.install_directory, "plan: install directory");
    same(stagedDirectory, c.staged_directory, "plan: staged directory");
    same(version, c.new_version, "plan: version");
    same(executableName, c.executable_name, "plan: executable name");
    same(statusPath, c.status_path, "plan: status path");
    same(silent, c.silent, "plan: silent");
}

void sameError(const uc::Error& error, const updater_error& c) {
    expect(static_cast<std::int32_t>(error.code()) == c.code, "error: code");
    expect(error.systemCode() == c.system_code, "error: system code");
    same(error.message(), c.message, "error: message");
    same(error.step(), c.step, "error: step");
    same(error.path(), c.path, "error: path");
    same(error.option(), c.option, "error: option");
}

void sameDetails(const std::optional<uc::OutcomeDetails>& details, const updater_last_update* c) {
    same(details.has_value(), updater_last_update_has_details(c), "details: present");
    if (!details)
        return;
    const auto& [run, state, helperExitCode, status, reason, failedStep, systemError, message,
                 newVersionExitCode, recoveryRan, recoveryExitCode, relaunched, plan] = *details;
    same(run, updater_last_update_run(c), "details: run");
    same(state, updater_last_update_run_state(c), "details: state");
    same(helperExitCode, updater_last_update_helper_exit_code, c, "details: helper exit code");
    same(status, updater_last_update_run_status(c), "details: status");
    same(reason, updater_last_update_run_reason(c), "details: reason");
    same(failedStep, updater_last_update_failed_step(c), "details: failed step");
    same(systemError, updater_last_update_system_error, c, "details: system error");
    same(message, updater_last_update_message(c), "details: message");
    same(newVersionExitCode, updater_last_update_new_version_exit_code, c,
         "details: new version's exit code");
    same(recoveryRan, updater_last_update_recovery_ran(c), "details: recovery ran");
    same(recoveryExitCode, updater_last_update_recovery_exit_code, c,
         "details: recovery's exit code");
    same(relaunched, updater_last_update_relaunched(c), "details: relaunched");
    updater_plan kept = UPDATER_PLAN_INIT;
    expect(updater_last_update_plan(c, &kept) != 0, "details: a plan");
    samePlan(plan, kept);
}

void sameLastUpdate(const uc::LastUpdate& last, const updater_last_update* c) {
    const auto& [outcome, version, reason, backupPresent, logPath, details] = last;
    expect(static_cast<std::int32_t>(outcome) == updater_last_update_outcome(c), "outcome");
    same(version, updater_last_update_version(c), "version");
    same(reason, updater_last_update_reason(c), "reason");
    same(backupPresent, updater_last_update_backup_present(c), "backup present");
    same(logPath, updater_last_update_log_path(c), "log path");
    sameDetails(details, c);
}

void sameOutcomeWait(const uc::OutcomeWait& waited, const updater_outcome_wait& c) {
    const auto& [end, details] = waited;
    expect(static_cast<std::int32_t>(end) == c.end, "the wait's end");
    sameDetails(details, c.details);
}

void sameWaitResult(const uc::WaitResult& waited, const updater_wait_result& c) {
    const auto& [readiness, reason, exitCode] = waited;
    expect(static_cast<std::int32_t>(readiness) == c.readiness, "readiness");
    same(reason, c.reason, "readiness: reason");
    expect(exitCode.has_value() == (c.has_exit_code != 0) && exitCode.value_or(0) == c.exit_code,
           "readiness: exit code");
}

void sameProblems(const std::vector<uc::StagedProblem>& problems,
                  const updater_staged_problems* c) {
    expect(problems.size() == updater_staged_problems_count(c), "staged problems: count");
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const auto& [path, kind, systemCode, message] = problems[i];
        same(path, updater_staged_problem_path(c, i), "staged problem: path");
        expect(static_cast<std::int32_t>(kind) == updater_staged_problem_kind(c, i),
               "staged problem: kind");
        expect(systemCode == updater_staged_problem_system_code(c, i),
               "staged problem: system code");
        same(message, updater_staged_problem_message(c, i), "staged problem: message");
    }
}

} // namespace

int main() {
    std::printf("updater_client %s\n", std::string(uc::version()).c_str());
    // The helper by the variable and by the target, which are the same file both ways.
    const std::string helperPath = windowsPath(CONSUMER_HELPER_VARIABLE);
    same(helperPath, windowsPath(CONSUMER_HELPER_TARGET_FILE).c_str(),
         "UPDATER_CLIENT_HELPER and updater::helper");

    const std::string root = windowsPath(CONSUMER_SCRATCH);
    std::filesystem::remove_all(root);
    writeFile(root + "\\App\\Tool.exe", "the old version");
    writeFile(root + "\\Staged\\Tool.exe", "a new version that is no program");
    std::filesystem::create_directories(root + "\\Data");
    const uc::Plan plan{root + "\\App",
                        root + "\\Staged",
                        "2.0.0",
                        "Tool.exe",
                        root + "\\Data\\update-result.json",
                        true};
    const updater_plan c = cPlan(plan);

    // A refused plan, through both.
    uc::Plan refused = plan;
    refused.stagedDirectory = plan.installDirectory + "\\staged";
    const updater_plan cRefused = cPlan(refused);
    const uc::Status checked = uc::checkPlan(refused);
    expect(!checked && updater_check_plan(&cRefused) == UPDATER_E_PLAN_REFUSED, "a refused plan");
    if (!checked) {
        sameError(checked.error(), *updater_last_error());
        std::printf("refused: %s (%s, %s %s)\n", checked.error().message().c_str(),
                    checked.error().step().c_str(), checked.error().option().c_str(),
                    checked.error().path().c_str());
        expect(checked.error().option() == "--staged-directory", "the refused option");
        expect(checked.error().path() == refused.stagedDirectory, "the refused path");
    }

    // A staged file another program holds without sharing, through both.
    writeFile(root + "\\Staged\\data\\held.bin", "held");
    if (std::FILE* held = _fsopen((root + "\\Staged\\data\\held.bin").c_str(), "rb", _SH_DENYRW)) {
        const uc::Result<std::vector<uc::StagedProblem>> problems = uc::checkStagedTree(plan);
        updater_staged_problems* cProblems = nullptr;
        expect(problems && updater_check_staged_tree(&c, &cProblems) == UPDATER_OK,
               "the staged tree checked");
        std::fclose(held);
        if (problems) {
            sameProblems(*problems, cProblems);
            expect(problems->size() == 1 && (*problems)[0].systemCode == 32,
                   "the held file, with a sharing violation");
        }
        updater_staged_problems_free(cProblems);
    } else {
        expect(false, "a staged file held without sharing");
    }

    // The helper updates for a process that has ended, and fails: the new version is no program.
    uc::StartOptions options;
    options.helperPath = helperPath;
    options.processId = 0x7FFFFFF0;
    uc::Result<uc::Helper> update = uc::startUpdate(plan, options);
    if (!update) {
        std::printf("could not start %s: %s (%s %s)\n", helperPath.c_str(),
                    update.error().message().c_str(), update.error().step().c_str(),
                    update.error().path().c_str());
        return 1;
    }
    const uc::Result<std::uint32_t> updateCode = update->waitForExit(60s);
    expect(updateCode && *updateCode == 1, "the failed update's exit code");

    // From the status path alone, the record is evidence only for a program that runs from the
    // installation it names; this one runs from elsewhere, so neither side hands anything of it
    // out, and the wait sees no word of this installation's helper.
    const uc::Result<uc::OutcomeWait> waited = uc::waitForOutcome(plan.statusPath, 30s);
    updater_outcome_wait cWaited{};
    expect(waited && updater_wait_for_outcome(plan.statusPath.c_str(), 30000, nullptr, nullptr,
                                              &cWaited) == UPDATER_OK,
           "the outcome waited for");
    if (waited) {
        sameOutcomeWait(*waited, cWaited);
        expect(waited->end == uc::RunEnd::interrupted && !waited->details,
               "a record of another program's installation is no word of its helper's");
    }
    updater_last_update_free(cWaited.details);

    for (const bool byStatusPath : {true, false}) {
        const uc::Result<uc::LastUpdate> last =
            byStatusPath ? uc::inspectLastUpdate(plan.statusPath, "1.0.0")
                         : uc::inspectLastUpdate(plan, "1.0.0");
        updater_last_update* cLast = nullptr;
        const updater_status inspected =
            byStatusPath ? updater_inspect_last_update_at(plan.statusPath.c_str(), "1.0.0", &cLast)
                         : updater_inspect_last_update(&c, "1.0.0", &cLast);
        expect(last && inspected == UPDATER_OK, "the last update inspected");
        if (last) {
            sameLastUpdate(*last, cLast);
            if (byStatusPath) {
                expect(last->outcome == uc::Outcome::untrusted && !last->details,
                       "the record is not this program's");
            } else {
                // With the plan the caller knows, the record of that plan adds its details.
                expect(last->outcome == uc::Outcome::failed && last->details &&
                           last->details->status == "failed" && last->details->systemError == 193u,
                       "the last update failed on a new version that is no program, with its "
                       "details");
                if (last->details)
                    std::printf("the run: %s, reason %s, step \"%s\", system error %u\n",
                                last->details->status.c_str(), last->details->reason.c_str(),
                                last->details->failedStep.c_str(),
                                last->details->systemError.value_or(0));
            }
        }
        updater_last_update_free(cLast);
    }

    // A recovery of an installation that is neither there nor backed up, which the helper leaves
    // alone (exit code 3), through each: the wait for its ready and the helper's facts.
    uc::Plan gone = plan;
    gone.installDirectory = root + "\\Gone";
    const updater_plan cGone = cPlan(gone);
    uc::Result<uc::Helper> recovery = uc::startRecovery(gone, options);
    if (!recovery) {
        std::printf("could not start the recovery: %s\n", recovery.error().message().c_str());
        return 1;
    }
    const uc::Result<uc::WaitResult> ready = recovery->waitForReady(60s);
    updater_start_options cOptions = UPDATER_START_OPTIONS_INIT;
    cOptions.helper_path = helperPath.c_str();
    updater_helper* cRecovery = nullptr;
    updater_wait_result cReady{};
    expect(updater_start_recovery(&cGone, &cOptions, &cRecovery) == UPDATER_OK &&
               updater_helper_wait_for_ready(cRecovery, 60000, &cReady) == UPDATER_OK,
           "a recovery through the C API");
    if (ready) {
        sameWaitResult(*ready, cReady);
        expect(ready->readiness == uc::Readiness::exited && ready->exitCode == 3u,
               "the recovery left the installation alone");
        same(recovery->executablePath(), updater_helper_executable_path(cRecovery),
             "helper: executable path");
        same(recovery->logPath(), updater_helper_log_path(cRecovery), "helper: log path");
        same(recovery->copied(), updater_helper_copied(cRecovery), "helper: copied");
        same(recovery->elevated(), updater_helper_elevated(cRecovery), "helper: elevated");
        expect(recovery->processId() != 0 && updater_helper_process_id(cRecovery) != 0,
               "helper: process ids");
    }
    updater_helper_close(cRecovery);

    // The calls an application needs, through both: this program runs from no installation the
    // record names, so its start is told nothing new; no helper waits for its confirmation; the
    // one-call update of a staged tree that is not there fails with the same error.
    const uc::Result<uc::Startup> startup = uc::handleStartup(plan.statusPath, "1.0.0", {}, 0ms);
    updater_startup cStartup{};
    expect(startup && updater_handle_startup(plan.statusPath.c_str(), "1.0.0", nullptr, 0,
                                             &cStartup) == UPDATER_OK,
           "the start-up call");
    if (startup) {
        const auto& [outcome, exitNow, last] = *startup;
        expect(static_cast<std::int32_t>(outcome) == cStartup.outcome, "startup: outcome");
        same(exitNow, cStartup.exit_now, "startup: exit now");
        if (cStartup.last != nullptr)
            sameLastUpdate(last, cStartup.last);
        expect(outcome == uc::StartupOutcome::nothingNew && cStartup.last == nullptr,
               "another installation's record: nothing to tell");
    }
    updater_last_update_free(cStartup.last);
    const uc::Result<bool> confirmed = uc::confirmStarted(plan.statusPath);
    std::int32_t cConfirmed = -1;
    expect(confirmed && !*confirmed &&
               updater_confirm_started(plan.statusPath.c_str(), &cConfirmed) == UPDATER_OK &&
               cConfirmed == 0,
           "no helper waits for this program's confirmation");
    const uc::Status applied = uc::applyUpdate(refused, options, 5s);
    expect(!applied && updater_apply_update(&cRefused, nullptr, 5000) != UPDATER_OK,
           "the one-call update of a staged tree that is not there");
    if (!applied) {
        sameError(applied.error(), *updater_last_error());
        expect(applied.error().step() == "checking the staged tree", "the one-call update's step");
    }

    std::printf("%s\n", failures == 0 ? "every result the same through both" : "differences");
    return failures == 0 ? 0 : 1;
}
