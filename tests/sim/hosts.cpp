// The product's seams over the simulated machine: the file system every run of the product sees
// (the machine's disk, every call of it counted and faulted where the machine's hook decides),
// the helper's host and operating system, and the client library's system. Nothing here repeats
// what the product does: each call does what the real system call would, on the machine.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "marker/outcome.h"
#include "plan/run_lock.h"
#include "plan/unicode_case.h"
#include "plan/windows_path.h"
#include "platform/forwarding_file_system.h"
#include "platform/win32_numbers.h"
#include "sim/world.h"
#include "update/steps.h"

namespace updater::sim {

// Connects the product's file, system, host and client interfaces to one World and one Run, and
// keeps the codes that a faulted call may fail with. Where a call can be faulted here,
// World::beforeCall gets the operation, its path and a span of codes first, and an error it
// returns ends the call or is dropped where the interface has no way to report it. The effect
// itself then falls on the World and its fake disk, and what a run did goes into its facts for
// later checks. The factories at the end build objects that only refer to the World and the Run,
// so both must outlive them.
std::span<const std::uint32_t> plausibleCodes(FsOp op) {
    // The tables are static because the function returns a span that merely points at them; an
    // automatic array would be gone by the time the caller read it.
    static constexpr std::uint32_t query[] = {2, 3, 5, 21};
    static constexpr std::uint32_t longPath[] = {2, 3, 5};
    static constexpr std::uint32_t list[] = {3, 5};
    static constexpr std::uint32_t createDirectories[] = {3, 5, 112, 183};
    static constexpr std::uint32_t createDirectory[] = {3, 5, 112, 183};
    static constexpr std::uint32_t createOrTruncate[] = {3, 5, 32, 112};
    static constexpr std::uint32_t createNew[] = {3, 5, 32, 80, 112};
    static constexpr std::uint32_t open[] = {2, 3, 5, 32};
    static constexpr std::uint32_t read[] = {5, 33};
    static constexpr std::uint32_t size[] = {5};
    static constexpr std::uint32_t write[] = {112, 5};
    static constexpr std::uint32_t closeWriter[] = {112};
    static constexpr std::uint32_t removePath[] = {2, 3, 5, 32, 145};
    static constexpr std::uint32_t removeTree[] = {5, 32, 145};
    static constexpr std::uint32_t rename[] = {2, 3, 5, 32, 80, 183};
    // A handle opened for no access: never a sharing violation.
    static constexpr std::uint32_t identity[] = {2, 3, 5};
    static constexpr std::uint32_t information[] = {5};
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new FsOp that has no table yet. Operations that share a table are grouped under one
    // return.
    switch (op) {
    case FsOp::statusFollowingLinks:
    case FsOp::attributesOf:
        return query;
    case FsOp::longPath:
        return longPath;
    case FsOp::listDirectory:
    case FsOp::list:
        return list;
    case FsOp::createDirectories:
        return createDirectories;
    case FsOp::createDirectory:
        return createDirectory;
    case FsOp::createOrTruncate:
        return createOrTruncate;
    case FsOp::createNew:
        return createNew;
    case FsOp::openForReading:
    case FsOp::openDirectory:
    case FsOp::openFile:
    case FsOp::openChildDirectory:
    case FsOp::openChildFile:
        return open;
    case FsOp::read:
        return read;
    case FsOp::size:
        return size;
    case FsOp::write:
    case FsOp::flush:
    case FsOp::writeOutData:
        return write;
    case FsOp::closeWriter:
        return closeWriter;
    case FsOp::removePath:
    case FsOp::removeChild:
    case FsOp::removeSelf:
        return removePath;
    case FsOp::removeTree:
        return removeTree;
    case FsOp::rename:
        return rename;
    case FsOp::identityOf:
    case FsOp::fileIndexOf:
        return identity;
    case FsOp::information:
        return information;
    // An empty span means that no failure code is plausible for these two operations.
    case FsOp::fullPath:
    case FsOp::closeReader:
        return {};
    }
    return {};
}

namespace {

// These lists serve the calls outside the file system. startCodes covers both the helper's starts
// of the application and the library's start of a helper.
constexpr std::uint32_t startCodes[] = {2, 5, 193, 206};
constexpr std::uint32_t accessDenied[] = {5};
constexpr std::uint32_t watchCodes[] = {8};
constexpr std::uint32_t workingDirectoryCodes[] = {2, 5};
constexpr std::uint32_t copyCodes[] = {5, 32, 112};

// The disk as one run sees it: the machine's own file system, with this process's id.
class SimFiles final : public ForwardingFileSystem {
  public:
    // Everything but the process id is forwarded to the one disk in the World, so what one run
    // writes is what another run finds there.
    SimFiles(World& w, Run& run) : ForwardingFileSystem(w.fake), run_(run) {}

    std::uint32_t currentProcessId() override { return run_.pid; }

  private:
    Run& run_;
};

// The diagnostic log: the run's lines appended to the file useLogFile named, as the helper's
// log writer appends them; a killed run writes nothing more.
class SimLog final : public DiagnosticLog {
  public:
    SimLog(World& w, Run& run) : w_(w), run_(run) {}
    // The line is counted and noted before the log file is looked at, so facts.logLines also
    // includes lines written while no file was named or after the file was removed.
    void write(std::string_view line) noexcept override {
        if (run_.dead)
            return;
        ++run_.facts.logLines;
        w_.note([&] { return "  log " + std::to_string(run_.index) + ": " + std::string(line); });
        if (run_.logFile.empty())
            return;
        const World::Quiet q(w_);
        const FakeFileSystem::Node* n = w_.fake.find(run_.logFile);
        // A log file that was deleted, or whose path is now a directory, is not created again; the
        // line is then missing from the disk but still counted.
        if (!n || (n->attributes.attributes & fileAttributeDirectory))
            return;
        // The fake takes whole contents, so appending means setting the old content plus the line
        // and its line end.
        w_.fake.setContent(run_.logFile, n->content + std::string(line) + "\r\n");
    }
    // Goes through write, so the check for a dead run and the count apply here too. A failure
    // "rename" with Win32 code 5 becomes "rename: win32 error 5"; an error that is not a Win32 one
    // gives its own text.
    void failure(std::string_view what, const Error& error) noexcept override {
        write(std::string(what) + ": " +
              (error.isWin32() ? "win32 error " + std::to_string(error.win32Code())
                               : std::string(error.text())));
    }

  private:
    World& w_;
    Run& run_;
};

// Holds the id alone and no pointer to the Process. SimSystem::endedWithin looks the process up
// again by this id and copes with one that is no longer found.
class SimStarted final : public StartedProcess {
  public:
    explicit SimStarted(std::uint32_t id) : id_(id) {}
    std::uint32_t id() const override { return id_; }

  private:
    std::uint32_t id_;
};

// What the new version's executable is: the first bytes of the simulated executables say.
enum class Image { none, oldVersion, newVersion, other };
// Decides by the start of the content: "new-exe" followed by anything is the new version, and an
// empty or damaged file is other. A missing entry, a directory or an entry with a link target is
// none. The callers turn these into different errors, so none and other must stay apart.
Image imageAt(World& w, std::string_view path) {
    const World::Quiet q(w);
    const FakeFileSystem::Node* n = w.fake.find(path);
    if (!n || (n->attributes.attributes & fileAttributeDirectory) || !n->linkTarget.empty())
        return Image::none;
    if (n->content.starts_with("new-exe"))
        return Image::newVersion;
    if (n->content.starts_with("old-exe"))
        return Image::oldVersion;
    return Image::other;
}

// The operating system a helper run sees.
class SimSystem final : public UpdateSystem {
  public:
    SimSystem(World& w, Run& run) : w_(w), run_(run), log_(w, run) {}

    DiagnosticLog& log() override { return log_; }
    // Time is the run's own, from timeOf, and not w_.now; the deadlines for waits further down are
    // built from the same clock.
    MonotonicTime now() override { return MonotonicTime{} + w_.timeOf(run_); }
    // Sleeping has no way to report an error, so the result of the hook is dropped and the wait
    // takes place regardless.
    void sleep(std::chrono::nanoseconds duration) override {
        (void)before("sleep", "", {});
        w_.wait(run_, w_.timeOf(run_) + duration);
    }
    // The start of the wait and the awaited process are recorded before the hook is asked, so the
    // facts are there even when the call is faulted.
    Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) override {
        run_.facts.waitStartedAt = w_.timeOf(run_);
        run_.facts.waitedFor = static_cast<std::uint32_t>(pid);
        // The helper waits for the application once its plan passed every check and its ready
        // marker is written: a plan nested through another spelling must never get here.
        if (w_.scenario.nestedPlan != 0 && !run_.dead)
            w_.violation("run " + std::to_string(run_.index) + " accepted a plan whose " +
                         (w_.scenario.nestedPlan == 1 ? "staged directory" : "status file") +
                         " lies inside the install directory");
        // Whatever code the hook chose is replaced by a plain message; waitFaulted keeps the fact
        // that the failure was injected and was not a real timeout.
        if (before("waitForProcess", "", accessDenied)) {
            run_.facts.waitFaulted = true;
            return fail("could not wait for application");
        }
        Process* p = w_.findProcess(static_cast<std::uint32_t>(pid));
        // An unknown process id counts as an application that has already ended, so the wait
        // succeeds at once.
        if (!p || !p->alive)
            return {};
        waitFor(*p, w_.timeOf(run_) + timeout);
        // A run can be killed during its wait. This comes before the look at the process, so that
        // a dead run gets a failure even if the application ended in the meantime.
        if (run_.dead)
            return fail("could not wait for application");
        if (!p->alive)
            return {};
        return fail("application did not exit in time");
    }
    Result<std::unique_ptr<StartedProcess>>
    startProcess(std::string_view executablePath, std::string_view workingDirectory) override {
        if (auto e = before("startProcess", executablePath, startCodes))
            return std::unexpected(*e);
        // The process starts with no end time; only the new version gets one below, from the
        // scenario. An old version started through this call therefore has no planned end.
        Result<Process*> started = start(executablePath, workingDirectory, never);
        if (!started)
            return std::unexpected(started.error());
        Process& p = **started;
        const Scenario& s = w_.scenario;
        if (p.newVersion) {
            switch (s.newVersion) {
            case NewVersionBehaviour::staysUp:
                break;
            case NewVersionBehaviour::exitsAtOnce:
                p.endAt = w_.now;
                break;
            // Both behaviours set the end in the same way, and newVersionExitMs decides on which
            // side of the watch it falls. With 3000 the process ends 3000 ms after its start,
            // which is inside a watch of 5000 ms and after one of 2000 ms.
            case NewVersionBehaviour::exitsDuringWatch:
            case NewVersionBehaviour::exitsAfterWatch:
                p.endAt = w_.now + std::chrono::milliseconds(s.newVersionExitMs);
                break;
            }
            // A negative value means that the new version does not confirm its start; 0 means that
            // it confirms at the moment it starts.
            if (s.confirmsAfterMs >= 0)
                p.confirmsAt = w_.now + std::chrono::milliseconds(s.confirmsAfterMs);
        }
        run_.facts.newVersionPid = p.id;
        // The new version runs the application's start-up, as the guide has it; one that ends
        // at once does nothing.
        if (p.endAt > w_.now)
            w_.spawnApplication(AppRole::startedByHelper, &p);
        return std::unique_ptr<StartedProcess>(new SimStarted(p.id));
    }
    // True means that the process has ended, false that it still runs when the watch is over or a
    // confirmation came. A process that can't be found counts as ended, and exitCode is then left
    // untouched.
    Result<bool> endedWithin(std::unique_ptr<StartedProcess> process,
                             std::chrono::nanoseconds watch,
                             std::optional<std::uint32_t>* exitCode) override {
        if (auto e = before("endedWithin", "", watchCodes))
            return std::unexpected(*e);
        Process* p = w_.findProcess(process->id());
        if (!p)
            return true;
        const Clock deadline = w_.timeOf(run_) + watch;
        // A confirmation matters only if it was offered and falls strictly before the deadline;
        // otherwise confirm is never and the wait below runs to the deadline. With a watch to 5000
        // ms and a confirmation at 2000 ms, the wait stops at 2000 ms, the result is false and
        // confirmed_ becomes true.
        const Clock confirm = offered_ && p->confirmsAt < deadline ? p->confirmsAt : never;
        if (p->alive && p->endAt > w_.now)
            waitFor(*p, std::min(deadline, confirm));
        if (run_.dead)
            return std::unexpected(Error::win32(deadRunCode));
        // A process may have reached its end time without having been ended yet. It is ended here
        // with the scenario's exit code before that code is read. The test comes before the one
        // for the confirmation, so a process that ends at the very moment it would confirm counts
        // as ended and confirmed_ stays as it was.
        if (!p->alive || p->endAt <= w_.now) {
            if (p->alive)
                w_.endProcess(*p, w_.scenario.newVersionExitCode);
            if (exitCode)
                *exitCode = p->exitCode;
            return true;
        }
        if (confirm != never && w_.now >= confirm)
            confirmed_ = true;
        return false;
    }
    Status offerStartConfirmation() override {
        if (auto e = before("offerStartConfirmation", "", accessDenied))
            return std::unexpected(*e);
        // Must happen before endedWithin is called, since that method ignores a confirmation
        // nobody offered. A faulted offer returns earlier and leaves the flag false.
        offered_ = true;
        run_.facts.confirmationOffered = true;
        return {};
    }
    // Only reports what endedWithin found; without such a call the answer stays false, whatever
    // the new version did.
    bool startConfirmed() override { return confirmed_; }
    Result<std::uint32_t> relaunchApplication(std::string_view executablePath,
                                              std::string_view workingDirectory,
                                              std::string_view argument) override {
        // An attempt by a living run is recorded before the hook can fail it, while relaunched
        // below is set only once a process has really started. The two together tell a failed
        // relaunch from one never tried.
        run_.facts.relaunchTried = !run_.dead;
        if (auto e = before("relaunchApplication", executablePath, startCodes))
            return std::unexpected(*e);
        Result<Process*> started = start(executablePath, workingDirectory, never);
        if (!started)
            return std::unexpected(started.error());
        run_.facts.relaunched = true;
        // Checked before the relaunched application gets its own run, so the check sees the
        // machine as it was at the moment of the start.
        checkRelaunch(**started);
        w_.spawnApplication(AppRole::relaunched, *started, std::string(argument));
        return (*started)->id;
    }
    Result<bool> programRunsFrom(std::string_view directory) override {
        // Each attempt of a restore asks first: when the first and the last were, for the oracle.
        if (!run_.dead && w_.keyOf(directory) == w_.keyOf(w_.install)) {
            // The first question about the install directory takes a snapshot of the tree, the
            // fault count and the outside changes; later ones only move lastRestoreRefusal. Both
            // times are taken before the hook, so a fault on this very call is not yet part of the
            // snapshot.
            if (run_.facts.firstRestoreRefusal == never) {
                run_.facts.firstRestoreRefusal = w_.now;
                const World::Quiet q(w_);
                run_.facts.installAtRestore = w_.treeAt(w_.install);
                run_.facts.faultsAtRestore = run_.facts.faults;
                run_.facts.changesAtRestore = w_.externalChanges;
            }
            run_.facts.lastRestoreRefusal = w_.now;
        }
        if (auto e = before("programRunsFrom", directory, accessDenied))
            return std::unexpected(*e);
        return !w_.programsIn(directory, run_.pid).empty();
    }
    Result<std::vector<std::string>> programsRunningFrom(std::string_view directory) override {
        if (auto e = before("programsRunningFrom", directory, accessDenied))
            return std::unexpected(*e);
        return w_.programsIn(directory, run_.pid);
    }
    Result<std::vector<std::string>>
    programsHoldingFilesUnder(std::string_view directory) override {
        if (auto e = before("programsHoldingFilesUnder", directory, accessDenied))
            return std::unexpected(*e);
        return w_.programsIn(directory, run_.pid);
    }
    Status holdSessionEnd(std::string_view) override {
        if (auto e = before("holdSessionEnd", "", accessDenied))
            return std::unexpected(*e);
        return {};
    }
    void releaseSessionEnd() override { (void)before("releaseSessionEnd", "", {}); }
    Status armRepair(std::string_view planRecord) override {
        // armFaulted records that the arming was made to fail, so that a repair missing later can
        // be explained.
        if (auto e = before("armRepair", "", accessDenied)) {
            run_.facts.armFaulted = true;
            return std::unexpected(*e);
        }
        const std::optional<outcomeRecord> record = parseOutcome(planRecord);
        // Repairs are stored by the key of the install directory named in the record, so arming
        // again for the same directory replaces the earlier record. A record that doesn't parse
        // names no directory and is not stored.
        if (record)
            w_.repairs[w_.keyOf(record->installDirectory)] = std::string(planRecord);
        run_.facts.armed = true;
        return {};
    }
    void disarmRepairs(std::string_view installDirectory) override {
        // A fault leaves the repair armed, and as the method returns nothing, the caller isn't
        // told.
        if (before("disarmRepairs", installDirectory, {}))
            return;
        w_.repairs.erase(w_.keyOf(installDirectory));
    }
    Cryptography* cryptography() override { return &w_.crypto; }
    Result<std::string> systemDirectory() override {
        if (auto e = before("systemDirectory", "", {}))
            return std::unexpected(*e);
        return std::string(R"(C:\Windows\system32)");
    }
    Status setWorkingDirectory(std::string_view path) override {
        if (auto e = before("setWorkingDirectory", path, workingDirectoryCodes))
            return std::unexpected(*e);
        return {};
    }

  private:
    std::optional<Error> before(std::string_view op, std::string_view path,
                                std::span<const std::uint32_t> codes) {
        return w_.beforeCall(run_, op, path, codes);
    }
    // Waits until the process ends or `until`.
    void waitFor(Process& p, Clock until) {
        p.waiters.push_back(&run_);
        w_.wait(run_, until);
        std::erase(p.waiters, &run_);
    }
    // The working directory is judged before the executable, so when both are bad the caller gets
    // errorDirectory. Content that is neither version fails with errorBadExeFormat, which is how a
    // damaged executable shows itself to the helper.
    Result<Process*> start(std::string_view executablePath, std::string_view workingDirectory,
                           Clock endAt) {
        {
            const World::Quiet q(w_);
            if (!w_.fake.isDirectory(workingDirectory))
                return failWin32(errorDirectory);
        }
        const Image image = imageAt(w_, executablePath);
        if (image == Image::none)
            return failWin32(errorFileNotFound);
        if (image == Image::other)
            return failWin32(errorBadExeFormat);
        return &w_.startProcess(std::string(executablePath), std::string(workingDirectory), true,
                                image == Image::newVersion, endAt);
    }
    // The old version started again while the application that started the update still runs
    // would be two copies of it at once.
    void checkRelaunch(const Process& started) {
        // The process just started is skipped by its id, and a process without a run has no role
        // to compare. What remains are living applications whose run is the updater.
        for (const Process& p : w_.processes)
            if (p.alive && p.application && p.id != started.id && p.run &&
                p.run->role == AppRole::updater)
                w_.violation("run " + std::to_string(run_.index) +
                             " started the old version again while the application that started "
                             "the update still runs (process " +
                             std::to_string(p.id) + ")");
    }

    World& w_;
    Run& run_;
    SimLog log_;
    bool offered_ = false;
    bool confirmed_ = false;
};

// The helper's host: the machine's disk and system, its locks and log.
class SimHost final : public HelperHost {
  public:
    SimHost(World& w, Run& run) : w_(w), run_(run), files_(w, run), system_(w, run) {}

    FileSystem& files() override { return files_; }
    UpdateSystem& system() override { return system_; }
    // Asks the hook first, then World::holdLock, and derives several facts from the one result,
    // each tied to a different outcome.
    Status holdLockFile(std::string_view path) override {
        if (auto e = w_.beforeCall(run_, "holdLockFile", path, accessDenied))
            return std::unexpected(*e);
        Status held = w_.holdLock(run_, path);
        w_.note([&] {
            return "run " + std::to_string(run_.index) + (held ? " takes" : " does not take") +
                   " the lock " + std::string(path) +
                   (held ? std::string() : ": " + std::string(held.error().text()));
        });
        // Only the message that another run holds the lock counts as being held off; any other
        // failure to take it does not set the fact.
        if (!held && held.error() == Error::message(lockHeldByAnotherRunMessage))
            run_.facts.heldOff = true;
        // Compared by the last element and without regard to case, so the directory and the
        // spelling of the path don't matter.
        if (held && equalIgnoringCase(lastElement(path), "update-result.json.update-lock"))
            run_.facts.statusLock = true;
        // Set before lockTaken is called, because that method waits. Only the first lock of a run
        // gets here; the locks it takes later skip the step.
        if (held && !run_.locksTaken) {
            run_.locksTaken = true;
            lockTaken();
        }
        return held;
    }
    void useLogFile(std::string_view path) override {
        if (run_.dead)
            return;
        const World::Quiet q(w_);
        const std::string cleaned = cleanPath(path);
        // Without the parent directory no log file is set, and the run's lines are then only
        // counted and noted.
        if (!w_.fake.isDirectory(parentPath(cleaned)))
            return;
        // The file is created empty only if it is absent, so the lines of an earlier run stay and
        // new ones follow them. A directory at this path leaves logFile unchanged.
        if (!w_.fake.exists(cleaned))
            w_.fake.addFile(cleaned, "");
        if (!w_.fake.isDirectory(cleaned))
            run_.logFile = cleaned;
    }
    // Built from the number alone, so texts are the same on every machine: code 5 gives "message
    // 5".
    std::string systemMessage(std::uint32_t code) override {
        return "message " + std::to_string(code);
    }
    void keepApplicationRights(std::int64_t) override {
        (void)w_.beforeCall(run_, "keepApplicationRights", "", {});
    }
    const guiProcedures* windowProcedures() override { return nullptr; }
    Result<std::string> repairRecord() override {
        if (!run_.repairRecord)
            return failWin32(errorFileNotFound);
        return *run_.repairRecord;
    }

  private:
    // Second helpers drawn before the update's helper held a lock come now (docs/reliability.md,
    // "Not modelled").
    void lockTaken() {
        // Only the first run, index 0, releases the deferred helpers.
        if (run_.index != 0 || w_.afterLocks.empty())
            return;
        // The exchange empties the list before the loop starts, so each deferred helper is started
        // once and the loop doesn't depend on a list that could change under it.
        for (const std::size_t i : std::exchange(w_.afterLocks, {})) {
            w_.note("a second helper starts (deferred from run 0, call " +
                    std::to_string(w_.scenario.events[i].call) + ")");
            startSecondHelper(w_);
        }
        // The wait ends at the present moment and so asks for no delay; it is there for the new
        // helpers to get a turn before run 0 goes on with its lock held.
        w_.wait(run_, w_.now);
    }

    World& w_;
    Run& run_;
    SimFiles files_;
    SimSystem system_;
};

// A helper the library started, as the library holds it.
class SimHelperProcess final : public client::HelperProcess {
  public:
    // Two runs are involved: the hook, the clock and the waits belong to the caller, while the
    // helper is only observed through its process.
    SimHelperProcess(World& w, Run& caller, Run& helper)
        : w_(w), caller_(caller), helper_(helper) {}
    std::uint32_t id() const override { return helper_.pid; }
    std::optional<std::string> relocatedImage() const override { return std::nullopt; }
    Result<std::optional<std::uint32_t>> exitCode() override {
        if (auto e = w_.beforeCall(caller_, "exitCodeOfHelper", "", {}))
            return std::unexpected(*e);
        // An empty optional means still running and is not an error. A helper that ended without
        // an exit code reports deadRunCode.
        if (helper_.process->alive)
            return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(helper_.process->exitCode.value_or(deadRunCode));
    }
    // The pause ends early when the helper ends, so the caller notices the exit without sitting
    // out the whole time.
    Status pause(std::chrono::milliseconds pause) override {
        if (auto e = w_.beforeCall(caller_, "pause", "", {}))
            return std::unexpected(*e);
        waitForEnd(w_.timeOf(caller_) + pause);
        return {};
    }
    Result<std::uint32_t> waitForExit(std::chrono::milliseconds limit) override {
        if (auto e = w_.beforeCall(caller_, "waitForHelper", "", {}))
            return std::unexpected(*e);
        waitForEnd(w_.timeOf(caller_) + limit);
        // The caller's own death is tested first; otherwise a killed caller would be told that its
        // helper still runs, or be given an exit code.
        if (caller_.dead)
            return failWin32(deadRunCode);
        if (helper_.process->alive)
            return std::unexpected(client::helperStillRunning);
        return helper_.process->exitCode.value_or(deadRunCode);
    }

  private:
    void waitForEnd(Clock until) {
        Process& p = *helper_.process;
        // A process that has already ended has no end left to wake the caller, so registering now
        // would cost the full time.
        if (!p.alive) {
            return;
        }
        p.waiters.push_back(&caller_);
        w_.wait(caller_, until);
        std::erase(p.waiters, &caller_);
    }
    World& w_;
    Run& caller_;
    Run& helper_;
};

// The library's system, for one start of the application.
class SimClient final : public client::ClientSystem {
  public:
    SimClient(World& w, Run& run, FileSystem& files) : w_(w), run_(run), files_(files) {}

    Result<std::unique_ptr<client::HelperProcess>>
    startDetached(std::string_view program, const std::vector<std::string>& arguments,
                  bool) override {
        if (auto e = before("startDetached", program, startCodes))
            return std::unexpected(*e);
        // Only the absence of a program is an error here; the content of the file is not judged
        // further.
        if (imageAt(w_, program) == Image::none)
            return failWin32(errorFileNotFound);
        // Serves the note alone: the helper gets its arguments unchanged and finds its own mode
        // from them.
        const bool update =
            std::find(arguments.begin(), arguments.end(), "--recover") == arguments.end();
        Run& helper = w_.spawnHelper(arguments, std::nullopt, std::string(program));
        w_.note([&] {
            return "application start " + std::to_string(run_.index) + " starts helper run " +
                   std::to_string(helper.index) + (update ? " (update)" : " (--recover)");
        });
        return std::unique_ptr<client::HelperProcess>(new SimHelperProcess(w_, run_, helper));
    }
    Result<LockState> lockStateOf(std::string_view path) override {
        if (auto e = before("lockStateOf", path, accessDenied))
            return std::unexpected(*e);
        return w_.lockStateOf(path);
    }
    Status probeWritable(std::string_view directory) override {
        if (auto e = before("probeWritable", directory, accessDenied))
            return std::unexpected(*e);
        return {};
    }
    Result<std::string> readShared(std::string_view path, std::size_t limit,
                                   std::optional<FileIdentity>* identity) override {
        // Has no hook call of its own, because opening and reading go through files_, the file
        // system given to the constructor.
        Result<std::unique_ptr<ReadableFile>> file = files_.openForReading(path);
        if (!file)
            return std::unexpected(file.error());
        if (identity) {
            Result<EntryInformation> information = (*file)->information();
            if (!information)
                return std::unexpected(information.error());
            *identity = information->identity;
        }
        std::string text;
        std::byte buffer[4096];
        // A read of zero bytes is the end of the file and leaves the loop; with a limit of 0
        // nothing is read and the text is empty.
        while (text.size() < limit) {
            Result<std::size_t> got = (*file)->read(buffer);
            // The result of closing is dropped so that the caller gets the read error, which is
            // the cause.
            if (!got) {
                (void)(*file)->close();
                return std::unexpected(got.error());
            }
            if (*got == 0)
                break;
            text.append(reinterpret_cast<const char*>(buffer), *got);
        }
        (void)(*file)->close();
        return text;
    }
    Status copyNewFile(std::string_view from, std::string_view to) override {
        if (auto e = before("copyNewFile", to, copyCodes))
            return std::unexpected(*e);
        // The order of the checks decides the error: a missing source comes first, then an
        // existing target, then a missing parent directory. An existing target is never
        // overwritten.
        const World::Quiet q(w_);
        const std::optional<std::string> bytes = w_.contentAt(from);
        if (!bytes)
            return failWin32(errorFileNotFound);
        if (w_.fake.exists(to))
            return failWin32(errorFileExists);
        if (!w_.fake.isDirectory(parentPath(cleanPath(to))))
            return failWin32(errorPathNotFound);
        w_.fake.addFile(to, *bytes);
        return {};
    }
    Result<std::string> executablePath() override {
        // A run without a process of its own reports a program named support.exe in the status
        // directory.
        if (run_.process)
            return run_.process->exe;
        return joinPath(w_.statusDirectory, "support.exe");
    }
    std::optional<std::string> temporaryDirectory() override { return w_.temporary; }
    std::uint32_t currentProcessId() override { return run_.pid; }
    bool processRuns(std::uint32_t id) override {
        const Process* p = w_.findProcess(id);
        return p && p->alive;
    }
    // Whole milliseconds of the run's clock, cut off and not rounded: 1500.9 ms gives 1500.
    std::uint64_t tickCount() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(w_.timeOf(run_)).count());
    }
    MonotonicTime now() override { return MonotonicTime{} + w_.timeOf(run_); }
    Result<std::string> systemDirectory() override {
        if (auto e = before("systemDirectory", "", {}))
            return std::unexpected(*e);
        return std::string(R"(C:\Windows\system32)");
    }
    void pause(std::chrono::milliseconds pause) override {
        (void)before("pause", "", {});
        // Waits even if the hook returned an error, as the method can't report one and a loop that
        // pauses between tries still needs time to pass.
        w_.wait(run_, w_.timeOf(run_) + pause);
    }
    Result<std::uint64_t> freeSpace(std::string_view directory) override {
        if (auto e = before("freeSpace", directory, accessDenied))
            return std::unexpected(*e);
        // The same 1,099,511,627,776 bytes for every directory, so a shortage of space comes from
        // faults and not from this answer. The 64-bit type is needed because the shift would not
        // fit an int.
        return std::uint64_t{1} << 40;
    }
    std::string systemMessage(std::uint32_t code) override {
        return "message " + std::to_string(code);
    }
    std::optional<std::string> userDataDirectory() override { return w_.userData; }
    // The new version's confirmation is its process's own doing (Process::confirmsAt), so no
    // event of the library's is there to be set.
    Result<bool> setEvent(std::string_view name) override {
        if (auto e = before("setEvent", name, accessDenied))
            return std::unexpected(*e);
        return false;
    }
    Cryptography* cryptography() override { return &w_.crypto; }

  private:
    std::optional<Error> before(std::string_view op, std::string_view path,
                                std::span<const std::uint32_t> codes) {
        return w_.beforeCall(run_, op, path, codes);
    }
    World& w_;
    Run& run_;
    FileSystem& files_;
};

} // namespace

std::unique_ptr<FileSystem> filesFor(World& w, Run& run) {
    return std::make_unique<SimFiles>(w, run);
}

std::unique_ptr<HelperHost> helperHostFor(World& w, Run& run) {
    return std::make_unique<SimHost>(w, run);
}

// The caller keeps ownership of files and must keep it alive as long as the returned system, which
// reads through it.
std::unique_ptr<client::ClientSystem> clientSystemFor(World& w, Run& run, FileSystem& files) {
    return std::make_unique<SimClient>(w, run, files);
}

} // namespace updater::sim
