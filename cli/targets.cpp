// SPDX-License-Identifier: MIT
// Where each download of a get run goes, and the checks made before any
// starts.
#include "cli/targets.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fetch/fetch.h>

#include "cli/naming.h"
#include "download/part_file.h"

namespace orvfetch::cli {

namespace {

struct UrlFree {
    void operator()(FetchUrl *url) const { fetchUrlFree(url); }
};

std::string join_path(const std::string &dir, const std::string &name)
{
    if (dir == ".")
        return name;
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Whether the partial file `part` in dir_fd, which exists, is one an earlier
// run of ours kept for resuming.
bool is_our_partial_file(int dir_fd, const std::string &part)
{
    download::EarlierPart earlier = download::open_earlier_part(dir_fd, part.c_str());
    if (earlier.fd < 0)
        return false;
    close(earlier.fd);
    return true;
}

// The checks of one target against the directory's content.  With
// --force anything may be replaced; --newer replaces a regular file only
// with a newer one.
void check_existing(const Options &options, int dir_fd, Target *t)
{
    t->replace = options.force;
    struct stat st;
    if (fstatat(dir_fd, t->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (options.newer && !options.force && S_ISREG(st.st_mode)) {
            // A file from the epoch still asks conditionally.
            t->if_modified_since = st.st_mtime > 0 ? static_cast<int64_t>(st.st_mtime) : 1;
            t->local_size = st.st_size;
            t->replace = true;
        } else if (!options.force) {
            t->error = t->name + ": File exists";
            return;
        }
    } else if (errno != ENOENT) {
        t->error = t->name + ": " + strerror(errno);
        return;
    }
    if (options.force || fstatat(dir_fd, t->part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!is_our_partial_file(dir_fd, t->part_name))
        t->error = t->part_name + ": File exists";
    else if (options.no_resume && unlinkat(dir_fd, t->part_name.c_str(), 0) != 0)
        t->error = t->part_name + ": " + strerror(errno);
}

} // namespace

TargetDirectory::TargetDirectory(const std::string &path) : path_(path)
{
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        error_ = path + ": " + strerror(errno);
}

TargetDirectory::~TargetDirectory()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<Target> plan_targets(const Options &options, const TargetDirectory &dir,
                                 const std::vector<Source> &sources)
{
    std::string output_dir, output_name;
    const bool named_output = options.output && !options.to_stdout() &&
                              split_output_path(*options.output, &output_dir, &output_name);
    // Final and partial names taken by earlier targets of the run.
    std::set<std::string> taken;
    std::vector<Target> targets;
    targets.reserve(sources.size());
    for (const Source &source : sources) {
        Target t;
        t.url = source.url;
        t.error = source.error;
        if (t.error.empty()) {
            std::unique_ptr<FetchUrl, UrlFree> record(fetchUrlParse(source.url.c_str()));
            if (record == nullptr)
                t.error = fetchLastErrString;
            else
                t.name = named_output ? output_name : name_from_document(record->document);
        }
        if (!t.name.empty()) {
            t.part_name = part_name_for(t.name);
            t.path = options.to_stdout() ? "-" : named_output ? *options.output : join_path(dir.path(), t.name);
        }
        if (t.error.empty() && !options.to_stdout()) {
            if (dir.fd() < 0)
                t.error = dir.error();
            else if (taken.count(t.name) != 0 || taken.count(t.part_name) != 0)
                t.error = t.name + ": Also the target of another URL";
            else
                check_existing(options, dir.fd(), &t);
            // A name is the run's once claimed, also by a target that fails:
            // two URLs of one name fail alike whatever is on disk.
            taken.insert(t.name);
            taken.insert(t.part_name);
        }
        targets.push_back(std::move(t));
    }
    return targets;
}

} // namespace orvfetch::cli
