/*
 * Holds one process-wide hook pointer, null until setStepHook replaces it, which reachStep tests
 * before calling.
 */
#include "update/steps.h"

namespace updater {
namespace {

constinit StepHook stepHook = nullptr;

} // namespace

void setStepHook(StepHook hook) noexcept {
    stepHook = hook;
}

void reachStep(Step step, std::size_t count) noexcept {
    if (stepHook != nullptr)
        stepHook(step, count);
}

} // namespace updater
