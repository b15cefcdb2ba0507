// SPDX-License-Identifier: MIT
// Counting the process's open descriptors, for leak tests.
#pragma once

#include <cstddef>
#include <string>

namespace orvtest {

// Returns how many descriptors the process has open (entries of
// /proc/self/fd, not counting the one used to list them).
size_t count_open_fds();

// Returns one line per open descriptor, "fd -> target", for a failure message.
std::string describe_open_fds();

} // namespace orvtest
