// SPDX-License-Identifier: MIT
// The command line: the command and its options.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvfetch::cli {

// Exit statuses besides 0 (every URL done).
inline constexpr int kExitFailure = 1;      // at least one URL failed
inline constexpr int kExitUsage = 2;        // the command line was wrong
inline constexpr int kExitSignalBase = 128; // plus the signal's number

// Option defaults and bounds.
inline constexpr int kDefaultTimeoutSeconds = 60;
inline constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
inline constexpr int kDefaultJobs = 4;
inline constexpr int kMaxJobs = 64;
inline constexpr int kMaxSegmentsOption = 16;
inline constexpr int kDefaultRetries = 4;
inline constexpr int kMaxRetries = 100;
inline constexpr double kDefaultRetryWaitSeconds = 1.0;
inline constexpr double kMaxRetryWaitSeconds = 3600.0;

enum class Command { get, stat, list };

struct Options {
    Command command = Command::get;

    // Shared by every command.
    bool ipv4 = false;
    bool ipv6 = false;
    std::string proxy; // empty: the environment's proxy, if any
    bool no_proxy = false;
    int timeout = kDefaultTimeoutSeconds;
    bool verbose = false;
    bool quiet = false;
    bool json = false;

    // get
    std::string directory = ".";
    std::optional<std::string> output; // "-": standard output
    std::vector<std::string> input_files;
    int jobs = kDefaultJobs;
    int segments = 1;
    int retries = kDefaultRetries;
    double retry_wait = kDefaultRetryWaitSeconds;
    bool no_resume = false;
    bool newer = false;
    bool force = false;
    bool sync = false; // flush each file to disk before it takes its name
    bool recursive = false;

    // get -r and list
    std::optional<std::string> pattern;

    // The URLs of the command line (get: more may come from input_files).
    std::vector<std::string> urls;

    // The library's flags for every request these options make: "4", "6",
    // "d" (no proxy) and "v".
    std::string library_flags() const;
    // The pause before the second attempt of a download, in milliseconds.
    int retry_wait_ms() const;
    // The body goes to standard output (-o -).
    bool to_stdout() const { return output && *output == "-"; }
};

// Parses the command line into *options.  Returns std::nullopt when the
// command is to run; otherwise the exit status, its text already printed:
// 0 after --help (usage on standard output) or --version, kExitUsage after
// a usage error (the error and the usage on standard error).
std::optional<int> parse_command_line(int argc, char **argv, Options *options);

// Prints "orvfetch: <message>" and the usage of the command on standard
// error, for a usage error found after parsing (the URLs of -i files
// counted against -o); returns kExitUsage.
int usage_error(Command command, const std::string &message);

} // namespace orvfetch::cli
