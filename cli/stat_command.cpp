// SPDX-License-Identifier: MIT
// orvfetch stat: the size and modification time of URLs.
#include "cli/stat_command.h"

#include <cstdio>
#include <ctime>

#include <fetch/fetch.h>

#include "cli/each_url.h"
#include "cli/json_lines.h"
#include "cli/signals.h"

namespace orvfetch::cli {

// When gmtime_r cannot convert the time or strftime writes nothing, the plain decimal seconds are
// returned instead.
std::string format_utc(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    char text[64];
    if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::to_string(seconds);
    return text;
}

int run_stat(const Options &options)
{
    // The callback returns false only when a stat fails without a stop signal; an interrupted stat
    // and every successful one return true.
    return run_each_url(options, [&options](const std::string &url, const std::string &flags) {
        FetchUrlInfo info{-1, 0, 0};
        if (fetchStatStr(url.c_str(), &info, flags.c_str()) != 0) {
            // A stat cut short by SIGINT or SIGTERM is the stop, not a failure.
            if (stop_signal() != 0)
                return true;
            std::string reason = fetchLastErrString;
            fprintf(stderr, "%s: %s\n", url.c_str(), reason.c_str());
            // With --json a failure still gets a line on standard output, with the same keys in
            // the same order as a success, so every URL yields one object.
            if (options.json)
                print_json_line({{"url", url}, {"size", nullptr}, {"mtime", nullptr}, {"status", "failed"},
                                 {"error", reason}});
            return false;
        }
        // A negative size or an mtime of zero or less counts as unknown and shows as "-", or null
        // in JSON.
        const bool sized = info.size >= 0;
        const bool dated = info.mtime > 0;
        if (options.json) {
            nlohmann::ordered_json line;
            line["url"] = url;
            line["size"] = sized ? nlohmann::ordered_json(info.size) : nlohmann::ordered_json(nullptr);
            line["mtime"] = dated ? nlohmann::ordered_json(format_utc(info.mtime)) : nlohmann::ordered_json(nullptr);
            line["status"] = "ok";
            line["error"] = nullptr;
            print_json_line(line);
        } else {
            printf("%s %s %s\n", sized ? std::to_string(info.size).c_str() : "-",
                   dated ? format_utc(info.mtime).c_str() : "-", url.c_str());
            // Flushing after each line shows results URL by URL even when standard output is a
            // pipe.
            fflush(stdout);
        }
        return true;
    });
}

} // namespace orvfetch::cli
