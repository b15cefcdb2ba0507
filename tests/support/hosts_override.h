// SPDX-License-Identifier: MIT
// Running code against a hosts file of the test's own, so that a made-up
// name can resolve to chosen loopback addresses (several per name, in order).
#pragma once

#include <functional>
#include <string>

namespace orvtest {

// Exit status that run_with_hosts reports when the private hosts file could
// not be put in place (no permission for a mount namespace).
constexpr int HOSTS_UNAVAILABLE = 125;

// Runs fn in a forked child that sees hosts_text as /etc/hosts (bind-mounted
// in a private mount namespace; the rest of the system is untouched).  The
// child's name service consults that file only and its DNS resolver is
// 127.0.0.1, so a name missing from hosts_text fails to resolve (EAI_NONAME)
// without any query leaving the machine.
// Returns fn's result (keep it within 0..124), HOSTS_UNAVAILABLE when the
// namespace could not be set up (the test should skip), or -1 when the child
// died from a signal.  The child shares the parent's descriptors, so a
// LoopbackServer started by the parent serves the child's connections; gtest
// assertions do not cross the fork, so fn reports through its result.
int run_with_hosts(const std::string &hosts_text, const std::function<int()> &fn);

} // namespace orvtest
