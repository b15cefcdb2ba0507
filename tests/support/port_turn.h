// SPDX-License-Identifier: MIT
// Test processes that serve on port 443 take turns: ctest runs tests in
// parallel, one process per test, and only one of them can hold the port.
#pragma once

#include <chrono>

namespace orvtest {

// How long a process waits for its turn before it gives up.
constexpr std::chrono::seconds kPortTurnTimeout{240};

// Takes the machine-wide turn for port 443: a lock on a file that every such
// test process locks, waited for up to kPortTurnTimeout.  Returns the
// descriptor holding it (closing it gives the turn away, as does the end of
// the process), or -1 when the turn could not be had.
int take_port_443_turn();

} // namespace orvtest
