#pragma once

#include "shell/config.hpp"
#include "shell/dispatch.hpp"

// Compiled into test builds only (QV_TEST_HOOKS): what the end-to-end tests and the
// event-flood benchmark need to drive the real launcher.
namespace qv::test_hooks {

// QV_TEST_START_URL replaces the first page (a test page of ours, or a foreign one).
void apply(AppConfig&);

// "flood" {count}: emits `count` "FLOOD" events from a task, answers the count.
// "stall_report" {}: the main loop's worst delay since the last report, in milliseconds.
// `install_update` and `recover_update` with QV_TEST_INSTALL_STOP=<step> ("staged",
// "ready", "swap:<n>", "undo:<n>", "swapped", "done"): the process is killed at that step.
void add_commands(CommandTable&);

// Measures how late a 5 ms main-loop timer fires; with QV_TEST_STALL_LOG_MS set, logs
// every stall longer than that many milliseconds.
void start_stall_monitor();

} // namespace qv::test_hooks
