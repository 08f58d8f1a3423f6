// A C++20 application of the client library through its wrapper: a refused plan's details, and a
// real helper from the package, started for the recovery of an installation that is not there,
// which it leaves alone (exit code 3). Exits 0 when all is as expected.
#include <chrono>
#include <cstdio>
#include <string>

#include <updater_client/updater_client.hpp>

namespace uc = updater::client;
using namespace std::chrono_literals;

namespace {

int failures = 0;

void expect(bool condition, const char* what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// The helper from the package, as Windows sees it under Wine (drive Z: is the Linux root).
std::string helperPath() {
    std::string path = std::string("Z:") + UPDATER_HELPER_PATH;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

} // namespace

int main() {
    std::printf("updater_client %s\n", std::string(uc::version()).c_str());
    uc::Plan plan{R"(Z:\tmp\no such app)",
                  R"(Z:\tmp\no such app staged)",
                  "2.0.0",
                  "Tool.exe",
                  R"(Z:\tmp\no such app data\update-result.json)",
                  true};

    const uc::Status checked = uc::checkPlan(plan);
    expect(!checked && checked.error() == uc::Errc::planRefused, "a refused plan");
    if (!checked)
        std::printf("refused: %s (%s)\n", checked.error().message().c_str(),
                    checked.error().step().c_str());

    uc::StartOptions options;
    options.helperPath = helperPath();
    options.writeLog = false;
    uc::Result<uc::Helper> helper = uc::startRecovery(plan, options);
    expect(helper.hasValue(), "the helper starts");
    if (!helper) {
        std::printf("could not start %s: %s\n", options.helperPath.c_str(),
                    helper.error().message().c_str());
        return 1;
    }
    const uc::Result<std::uint32_t> code = helper->waitForExit(60s);
    expect(code && *code == 3, "the recovery leaves an installation that is not there alone");
    std::printf("helper %u exited with %u\n", helper->processId(), code ? *code : 999u);
    return failures == 0 ? 0 : 1;
}
