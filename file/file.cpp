// SPDX-License-Identifier: MIT
// The file scheme: local files read, written, examined and listed through
// the same operations as remote objects.
#include "file/file.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "fetch/error.h"
#include "fetch/handles.h"
#include "fetch/list.h"
#include "fetch/result.h"
#include "fetch/url_internal.h"

namespace orvfetch {

namespace {

// A descriptor closed when the holder goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Opens the local path named by url's document with open_flags.  Returns
// the descriptor, or the failure.  Descriptors are close-on-exec so that a
// program using the library does not hand them to its children.
Result<int> open_document(const FetchUrl *url, int open_flags)
{
    char *path = fetchUrlDecodePath(url);
    if (path == nullptr)
        return Status::from_errno(ENOMEM);
    int fd = open(path, open_flags | O_CLOEXEC);
    int err = errno;
    free(path);
    if (fd < 0)
        return Status::from_errno(err);
    return fd;
}

// Moves fd to the absolute offset when one is asked for.
Status seek_to_offset(int fd, int64_t offset)
{
    if (offset != 0 && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return Status::from_errno(errno);
    return {};
}

// Wraps fd in a stream that then owns it.  Returns the stream, or the
// out-of-memory failure with fd still the caller's.
Result<FetchStreamPtr> open_fd_stream(Fd &fd)
{
    int *context = static_cast<int *>(malloc(sizeof *context));
    if (context == nullptr)
        return Status::from_errno(ENOMEM);
    *context = fd.get();
    FetchStreamPtr stream(fetchStreamOpen(context, fetch_fd_read, fetch_fd_write, fetch_fd_close));
    if (stream == nullptr) {
        free(context);
        return Status::from_errno(ENOMEM);
    }
    fd.release();
    return stream;
}

Result<FetchStreamPtr> file_get(FetchUrl *url, FetchUrlInfo *info, const char *flags)
{
    bool conditional = fetch_has_flag(flags, 'i');
    // The conditional test needs the file's time even when the caller
    // does not want it.
    FetchUrlInfo local;
    if (conditional && info == nullptr)
        info = &local;
    Result<int> opened = open_document(url, O_RDONLY);
    if (!opened.ok())
        return opened.status();
    Fd fd(opened.value());
    if (info != nullptr) {
        if (Status st = fetch_stat_fd(fd.get(), info); !st.ok())
            return st;
    }
    if (conditional && url->last_modified > 0 && url->last_modified >= info->mtime)
        return Status::failure(FETCH_E_UNCHANGED, "Unchanged");
    if (Status sought = seek_to_offset(fd.get(), url->offset); !sought.ok())
        return sought;
    return open_fd_stream(fd);
}

Result<FetchStreamPtr> file_put(FetchUrl *url, const char *flags)
{
    // Neither O_CREAT nor O_TRUNC: a put writes into a file that exists.
    int open_flags = fetch_has_flag(flags, 'a') ? O_WRONLY | O_APPEND : O_WRONLY;
    Result<int> opened = open_document(url, open_flags);
    if (!opened.ok())
        return opened.status();
    Fd fd(opened.value());
    if (Status sought = seek_to_offset(fd.get(), url->offset); !sought.ok())
        return sought;
    return open_fd_stream(fd);
}

Status file_stat(FetchUrl *url, FetchUrlInfo *info)
{
    FetchUrlInfo local;
    if (info == nullptr)
        info = &local;
    Result<int> opened = open_document(url, O_RDONLY);
    if (!opened.ok())
        return opened.status();
    Fd fd(opened.value());
    return fetch_stat_fd(fd.get(), info);
}

Status file_list(FetchUrlList *list, FetchUrl *url, const char *pattern)
{
    char *path = fetchUrlDecodePath(url);
    if (path == nullptr)
        return Status::from_errno(ENOMEM);
    DIR *dir = opendir(path);
    int err = errno;
    free(path);
    if (dir == nullptr)
        return Status::from_errno(err);
    // The end of the directory and a read error both end the listing.
    Status result;
    while (const dirent *de = readdir(dir)) {
        if (pattern != nullptr && fnmatch(pattern, de->d_name, 0) != 0)
            continue;
        result = fetch_list_add_entry(list, url, de->d_name, 0);
        if (!result.ok())
            break;
    }
    closedir(dir);
    return result;
}

} // namespace

Status fetch_stat_fd(int fd, FetchUrlInfo *info)
{
    info->size = -1;
    info->mtime = 0;
    info->atime = 0;
    struct stat st;
    if (fstat(fd, &st) < 0)
        return Status::from_errno(errno);
    info->size = st.st_size;
    info->atime = st.st_atim.tv_sec;
    info->mtime = st.st_mtim.tv_sec;
    return {};
}

ssize_t fetch_fd_read(void *context, void *buf, size_t len) noexcept
{
    ssize_t n = read(*static_cast<int *>(context), buf, len);
    if (n < 0)
        Status::from_errno(errno).publish();
    return n;
}

ssize_t fetch_fd_write(void *context, const void *buf, size_t len) noexcept
{
    ssize_t n = write(*static_cast<int *>(context), buf, len);
    if (n < 0)
        Status::from_errno(errno).publish();
    return n;
}

int fetch_fd_close(void *context) noexcept
{
    int fd = *static_cast<int *>(context);
    free(context);
    return close(fd);
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

FetchStream *fetchGetFile(FetchUrl *url, FetchUrlInfo *info, const char *flags) noexcept
{
    fetch_info_reset(info);
    return guard(nullptr, [&] { return publish(file_get(url, info, flags)); });
}

FetchStream *fetchGetFileSimple(FetchUrl *url, const char *flags) noexcept
{
    return fetchGetFile(url, nullptr, flags);
}

FetchStream *fetchPutFile(FetchUrl *url, const char *flags) noexcept
{
    return guard(nullptr, [&] { return publish(file_put(url, flags)); });
}

int fetchStatFile(FetchUrl *url, FetchUrlInfo *info, const char *) noexcept
{
    fetch_info_reset(info);
    return guard(-1, [&] { return publish(file_stat(url, info)); });
}

int fetchListFile(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *) noexcept
{
    return guard(-1, [&] { return publish(file_list(list, url, pattern)); });
}

} // extern "C"
