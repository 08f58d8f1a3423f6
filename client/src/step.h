#pragma once
// What the library was doing when a call failed: a fixed step name, the path it concerned and, for
// a refused plan, the helper's option whose value failed the rule; the C API hands them out with
// the error (updater_last_error). One record per thread; each call of the C API starts it afresh,
// and each step of the orchestration notes itself as it begins.

#include <string>
#include <string_view>

namespace updater::client {

struct Step {
    const char* name = "";   // a fixed text: "checking the plan", "starting the helper", ...
    std::string path;        // the path the step concerns, or empty
    const char* option = ""; // a refused plan: "--staged-directory", ...; else empty
};

// This thread's record.
Step& currentStep();
inline void beginStep(const char* name, std::string_view path = {}) {
    Step& step = currentStep();
    step.name = name;
    step.path.assign(path);
    step.option = "";
}

// The step that runs the helper's plan checks: a fixed message it fails with is a refusal of the
// plan.
inline constexpr std::string_view checkingThePlan = "checking the plan";

} // namespace updater::client
