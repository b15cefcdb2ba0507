// SPDX-License-Identifier: MIT
// orvfetch: get, stat and list URLs from the command line.
#include <cstdlib>

#include <fetch/fetch.h>

#include "cli/get_command.h"
#include "cli/list_command.h"
#include "cli/options.h"
#include "cli/stat_command.h"

using namespace orvfetch::cli;

int main(int argc, char **argv)
{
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
