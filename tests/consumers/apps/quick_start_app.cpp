// The quick start's code (docs/quick-start.md) in an application of its own, over the static
// library, doing the whole cycle under Wine with the real helper. Run from its build it is
// the test's driver: it installs itself as version 1.0.0 of an application in a scratch folder,
// puts 2.0.0, a broken 3.0.0 (it exits at once) and a 4.0.0 whose helper dies during the watch on
// a "server", and starts the installed copy with --update-to 2.0.0, then the new version with
// --update-to 3.0.0 and --update-to 4.0.0, and reads what each version was told at its start
// from the application's log. Run as an installed copy (a
// version.txt beside it) it is that application: the quick start's startUp at every start, its
// update when told to, a few seconds of running otherwise. Exits 0 when all is as expected.
#include <process.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <updater_client/updater_client.hpp>

namespace uc = updater::client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A Linux path as Windows programs see it under Wine: the root is drive Z:.
std::string windowsPath(std::string path) {
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// This program's own path, as the C runtime has it from the system.
fs::path ownExecutable() {
    return fs::path(_pgmptr != nullptr ? _pgmptr : "");
}

// The application's own: its places, its version, its log as what it tells the user.
std::string installFolder, dataFolder, statusPath, version, executableName;
bool silent = true;
fs::path appLog;

void note(const std::string& line) {
    std::ofstream(appLog, std::ios::app | std::ios::binary) << version << " " << line << "\n";
}
void tellTheUser(const uc::Startup& startup) {
    const char* names[] = {"nothing new",     "updated",    "rolled back", "recovered",
                           "needs attention", "recovering", "under way"};
    note(std::string("was told: ") + names[static_cast<int>(startup.outcome)] + " " +
         startup.last.version);
}
void exitApplication() {
    note("exits");
    std::exit(0);
}
// The download: the version's folder on the "server" beside the installation, copied.
bool download(const std::string& newVersion, const std::string& intoFolder) {
    std::error_code error;
    fs::create_directories(fs::path(intoFolder).parent_path(), error);
    fs::copy(fs::path(installFolder).parent_path() / "Server" / newVersion, intoFolder,
             fs::copy_options::recursive, error);
    return !error;
}
uc::WindowTexts windowTexts() {
    return {};
}

// The quick start's code (docs/quick-start.md), as it stands there.
// At every start, before anything else.
void startUp() {
    uc::confirmStarted(statusPath); // this version runs: the helper's watch may end
    const uc::Result<uc::Startup> startup = uc::handleStartup(statusPath, version);
    if (startup && startup->outcome != uc::StartupOutcome::nothingNew)
        tellTheUser(*startup);
    if (startup && startup->exitNow)
        exitApplication();
}

// To update once a new version is out.
void update(const std::string& next) {
    const std::string stagedFolder = dataFolder + R"(\staging\staged-)" + next;
    const uc::Plan plan{installFolder, stagedFolder, next, executableName, statusPath, silent};
    const uc::Result<std::string> staged = uc::beginStaging(plan);
    if (staged && download(next, *staged) && uc::applyUpdate(plan, {.windowTexts = windowTexts()}))
        exitApplication(); // the helper has the new version complete beside the installation
}
// The end of the quick start's code.

// The installed application: the quick start's calls, and a few seconds of running.
int application(const std::optional<std::string>& updateTo) {
    const fs::path self = ownExecutable();
    installFolder = self.parent_path().string();
    executableName = self.filename().string();
    dataFolder = (self.parent_path().parent_path() / "Data").string();
    statusPath = dataFolder + R"(\update-result.json)";
    appLog = self.parent_path().parent_path() / "log.txt";
    version = readText(self.parent_path() / "version.txt");
    if (fs::exists(self.parent_path() / "broken.txt"))
        return 5; // a version that dies at its start
    // A machine that loses its helper while the helper watches this new version: the helper is
    // killed (its process id from the outcome record) before the quick start's code runs.
    if (fs::exists(self.parent_path() / "kills-its-helper.txt")) {
        const std::string record = readText(dataFolder + R"(\update-outcome.json)");
        const std::size_t at = record.find("\"helperProcessId\":");
        if (at != std::string::npos) {
            const std::string id = std::to_string(std::stoul(record.substr(at + 18)));
            const std::string kill = "taskkill /F /PID " + id + " >NUL 2>&1";
            std::system(kill.c_str());
            note("killed the helper");
        }
    }
    startUp();
    note("runs");
    if (updateTo) {
        update(*updateTo);
        note("could not update to " + *updateTo + ": " + uc::Error::last().message());
        return 1;
    }
    std::this_thread::sleep_for(3s);
    return 0;
}

int failures = 0;
void expect(bool condition, const std::string& what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// Runs the installed application, with the update to `updateTo` when not empty, to its end.
void run(const fs::path& executable, const char* updateTo) {
    const std::string path = executable.string();
    const std::string quoted = "\"" + path + "\"";
    const intptr_t code =
        *updateTo ? _spawnl(_P_WAIT, path.c_str(), quoted.c_str(), "--update-to", updateTo, nullptr)
                  : _spawnl(_P_WAIT, path.c_str(), quoted.c_str(), nullptr);
    expect(code != -1, "the installed application starts");
}

// Waits until the application's log holds `line`.
bool logged(const fs::path& log, const std::string& line) {
    for (int i = 0; i < 1200; ++i) {
        if (readText(log).find(line + "\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    std::printf("no line \"%s\" in:\n%s", line.c_str(), readText(log).c_str());
    return false;
}

// The driver: an installation of this very program, two versions to come, the whole cycle.
int driver() {
    const fs::path root = windowsPath(CONSUMER_SCRATCH "-quick-start");
    fs::remove_all(root);
    const fs::path self = ownExecutable();
    const auto layOut = [&](const fs::path& folder, const char* itsVersion) {
        fs::create_directories(folder);
        fs::copy_file(self, folder / "Tool.exe");
        fs::copy_file(windowsPath(CONSUMER_HELPER_VARIABLE), folder / "updater.exe");
        std::ofstream(folder / "version.txt", std::ios::binary) << itsVersion;
    };
    layOut(root / "App", "1.0.0");
    layOut(root / "Server" / "2.0.0", "2.0.0");
    layOut(root / "Server" / "3.0.0", "3.0.0");
    std::ofstream(root / "Server" / "3.0.0" / "broken.txt") << "dies at its start";
    layOut(root / "Server" / "4.0.0", "4.0.0");
    std::ofstream(root / "Server" / "4.0.0" / "kills-its-helper.txt") << "a helper that dies";
    fs::create_directories(root / "Data");
    const fs::path log = root / "log.txt";

    run(root / "App" / "Tool.exe", "2.0.0");
    expect(logged(log, "1.0.0 exits"), "1.0.0 makes way once 2.0.0 stands complete");
    expect(logged(log, "2.0.0 was told: updated 2.0.0"), "2.0.0 hears of its update");
    expect(logged(log, "2.0.0 runs"), "2.0.0 runs on");
    std::this_thread::sleep_for(4s); // 2.0.0 ends
    run(root / "App" / "Tool.exe", "3.0.0");
    expect(logged(log, "2.0.0 was told: rolled back 3.0.0"),
           "2.0.0, started again by the helper, hears of the rollback");
    std::this_thread::sleep_for(4s);
    run(root / "App" / "Tool.exe", "4.0.0");
    expect(logged(log, "4.0.0 killed the helper"), "4.0.0 starts and its helper dies");
    expect(logged(log, "4.0.0 was told: recovering 4.0.0"),
           "4.0.0 hears of the helper's death, starts the recovery and makes way");
    expect(logged(log, "2.0.0 was told: recovered 4.0.0"),
           "2.0.0, put back and started again by the recovery, hears of it");
    std::this_thread::sleep_for(4s);
    run(root / "App" / "Tool.exe", "");
    const std::string text = readText(log);
    expect(text.find("updated 2.0.0") == text.rfind("updated 2.0.0") &&
               text.find("rolled back 3.0.0") == text.rfind("rolled back 3.0.0") &&
               text.find("recovered 4.0.0") == text.rfind("recovered 4.0.0"),
           "each outcome told once");
    expect(readText(root / "App" / "version.txt") == "2.0.0", "2.0.0 is installed again");
    std::printf("%s%s\n", text.c_str(),
                failures == 0 ? "the quick start's code did the whole cycle" : "differences");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // An installed copy has its version beside it; the helper starts it with no argument.
    if (!fs::exists(ownExecutable().parent_path() / "version.txt"))
        return driver();
    std::optional<std::string> updateTo;
    if (argc > 2 && std::string(argv[1]) == "--update-to")
        updateTo = argv[2];
    return application(updateTo);
}
