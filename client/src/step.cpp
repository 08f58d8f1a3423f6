/*
 * Keeps one step record per thread, made on first use.
 */
#include "step.h"

namespace updater::client {

Step& currentStep() {
    thread_local Step step;
    return step;
}

} // namespace updater::client
