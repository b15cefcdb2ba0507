// SPDX-License-Identifier: MIT
// orvfetch: get, stat and list URLs from the command line.
#include <cstdlib>
#include <malloc.h>

#include <fetch/fetch.h>

#include "cli/get_command.h"
#include "cli/list_command.h"
#include "cli/options.h"
#include "cli/stat_command.h"

using namespace orvfetch::cli;

namespace {

// Downloads allocate little and seldom (a few records per request, the
// transfer buffers once per thread), so one malloc arena for all threads
// costs them no measurable time; an arena per thread would keep each one's
// freed blocks mapped, so that the memory held grows with the number of
// files fetched instead of staying flat.
constexpr int kMallocArenas = 1;

} // namespace

int main(int argc, char **argv)
{
    mallopt(M_ARENA_MAX, kMallocArenas);
    Options options;
    if (std::optional<int> status = parse_command_line(argc, argv, &options))
        return *status;

    // The library reads the proxy from the environment at each request.
    if (!options.proxy.empty()) {
        setenv("HTTP_PROXY", options.proxy.c_str(), 1);
        unsetenv("http_proxy");
    }
    // Settings of the library, fixed before any thread starts.
    fetchTimeout = options.timeout;
    const int idle_connections = options.jobs * options.segments;
    fetchCacheSetLimits(idle_connections, idle_connections);

    int status = 0;
    switch (options.command) {
    case Command::get:
        status = run_get(options);
        break;
    case Command::stat:
        status = run_stat(options);
        break;
    case Command::list:
        status = run_list(options);
        break;
    }
    fetchCacheCloseAll();
    return status;
}
