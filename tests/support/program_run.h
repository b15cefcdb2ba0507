// SPDX-License-Identifier: MIT
// Runs a built program as a child process, as a user would from a shell,
// and collects what it wrote and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orvtest {

// How a program run ended.
struct RunResult {
    int status = -1; // exit status; -1 when killed by a signal or not run
    std::string out, err;
};

// Where and how a program runs.
struct RunOptions {
    std::string dir = ".";        // working directory
    std::vector<std::string> env; // NAME=value beside PATH and the sanitizers' options
    std::string input;            // standard input, closed after it
    // Runs on a thread of its own with the child's process id while the
    // output is collected; joined before the child is reaped, so the id
    // stays the child's.
    std::function<void(pid_t)> while_running;
    // The child is killed, and the test fails, when it has not closed its
    // output by then.
    std::chrono::seconds timeout{60};
};

// Runs argv (argv[0] a path, not looked up in PATH) in options.dir with an
// environment of PATH=/usr/bin:/bin, the test's own ASAN/UBSAN/LSAN/TSAN
// options and options.env, and no signal blocked.  Standard input is fed
// from a thread of its own, so a program that writes much before it reads,
// or never reads, does not hang the run.  Returns the output and the exit
// status once the child has ended.  Throws std::runtime_error when pipes
// or the child cannot be made; a child that cannot start exits 126 or 127.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options);

} // namespace orvtest
