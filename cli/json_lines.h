// SPDX-License-Identifier: MIT
// The --json output: one object a line on standard output.
#pragma once

#include <nlohmann/json.hpp>

namespace orvfetch::cli {

// Writes object as one line on standard output and flushes it, whole even
// when several threads write at once.  Strings that are not valid UTF-8
// (file names are bytes) have their bad bytes replaced by U+FFFD.
void print_json_line(const nlohmann::ordered_json &object);

} // namespace orvfetch::cli
