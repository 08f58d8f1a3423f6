#pragma once
// Starting the old version again once a rollback has put it back (--relaunch-after-rollback).

#include "plan/options.h"
#include "platform/update_system.h"

namespace updater {

// Starts <install directory>\<executable> in the install directory with the plan's relaunch
// argument, and logs what it started ("relaunched EXE as process N") or why it did not. True
// when a process was started; false, without a call to the system, when the plan has no
// relaunch argument.
bool relaunchOldVersion(const options& plan, UpdateSystem& system);

} // namespace updater
