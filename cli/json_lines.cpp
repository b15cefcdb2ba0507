// SPDX-License-Identifier: MIT
// The --json output: one object a line on standard output.
#include "cli/json_lines.h"

#include <cstdio>
#include <string>

namespace orvfetch::cli {

void print_json_line(const nlohmann::ordered_json &object)
{
    std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    // The stream's lock keeps the line and its flush together.
    flockfile(stdout);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    funlockfile(stdout);
}

} // namespace orvfetch::cli
