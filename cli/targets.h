// SPDX-License-Identifier: MIT
// Where each download of a get run goes, and the checks made before any
// starts: names that two URLs share, files that are there already.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/sources.h"

namespace orvfetch::cli {

// The directory a get run writes into, opened once: every file of the run
// is created, checked and renamed relative to it.
class TargetDirectory {
public:
    // Opens path as a directory.  On failure fd() is -1 and error() says
    // "path: reason".
    explicit TargetDirectory(const std::string &path);
    // No directory: the body goes to standard output.
    TargetDirectory() = default;
    ~TargetDirectory();
    TargetDirectory(const TargetDirectory &) = delete;
    TargetDirectory &operator=(const TargetDirectory &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string error_;
};

// One download of the run.
struct Target {
    std::string url;
    std::string name;      // the file's name in the directory (with -o -: the URL's name, for display)
    std::string part_name; // its partial file in the directory
    std::string path;      // as the user sees it: "dir/name", the -o FILE, or "-"
    int64_t if_modified_since = 0; // --newer: the existing file's modification time
    int64_t local_size = -1;       // --newer: the existing file's size
    bool replace = false;          // the files may replace existing ones (JobPlan::replace)
    std::string error;             // not empty: fails for this reason without a download
};

// The targets of the sources, in their order, with names from their URLs
// (or, with -o FILE, that file's) in dir, and these checked in turn: a URL
// that does not parse fails; a name (or partial file name) that an earlier
// target has fails ("NAME: Also the target of another URL"); an existing
// file fails ("NAME: File exists") unless --force, or --newer and it is a
// regular file (its time then becomes the If-Modified-Since); an existing
// partial file that is not one an earlier run kept fails
// ("NAME.part: File exists") unless --force; one that is, is removed with
// --no-resume (the download starts over).  A source that carries an error
// fails its target, a directory that could not be opened every target.
std::vector<Target> plan_targets(const Options &options, const TargetDirectory &dir,
                                 std::vector<Source> &&sources);

} // namespace orvfetch::cli
