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

#include "fetch/error.h"
#include "fetch/list.h"
#include "fetch/url_internal.h"

namespace {

// Records an out-of-memory failure as the last error.
void set_out_of_memory()
{
    errno = ENOMEM;
    fetch_set_syserror();
}

// Opens the local path named by url's document with open_flags.  Returns
// the descriptor, or -1 with the last error set.  Descriptors are
// close-on-exec so that a program using the library does not hand them to
// its children.
int open_document(const FetchUrl *url, int open_flags)
{
    char *path = fetchUrlDecodePath(url);
    if (path == nullptr) {
        set_out_of_memory();
        return -1;
    }
    int fd = open(path, open_flags | O_CLOEXEC);
    if (fd < 0)
        fetch_set_syserror();
    free(path);
    return fd;
}

// Closes fd after a failure whose error is already recorded, keeping errno.
void close_quietly(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Moves fd to the absolute offset when one is asked for.  Returns 0, or -1
// with the last error set and fd closed.
int seek_to_offset(int fd, int64_t offset)
{
    if (offset != 0 && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fetch_set_syserror();
        close_quietly(fd);
        return -1;
    }
    return 0;
}

// Wraps fd in a stream that owns it.  Returns the stream, or NULL with fd
// closed.  A failed stream allocation leaves the last error as it was,
// like fetchStreamOpen itself.
FetchStream *open_fd_stream(int fd)
{
    int *context = static_cast<int *>(malloc(sizeof *context));
    if (context == nullptr) {
        set_out_of_memory();
        close_quietly(fd);
        return nullptr;
    }
    *context = fd;
    FetchStream *stream = fetchStreamOpen(context, fetch_fd_read, fetch_fd_write, fetch_fd_close);
    if (stream == nullptr) {
        close_quietly(fd);
        free(context);
    }
    return stream;
}

} // namespace

extern "C" {

int fetch_stat_fd(int fd, FetchUrlInfo *info)
{
    info->size = -1;
    info->mtime = 0;
    info->atime = 0;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        fetch_set_syserror();
        return -1;
    }
    info->size = st.st_size;
    info->atime = st.st_atim.tv_sec;
    info->mtime = st.st_mtim.tv_sec;
    return 0;
}

ssize_t fetch_fd_read(void *context, void *buf, size_t len)
{
    return read(*static_cast<int *>(context), buf, len);
}

ssize_t fetch_fd_write(void *context, const void *buf, size_t len)
{
    return write(*static_cast<int *>(context), buf, len);
}

int fetch_fd_close(void *context)
{
    int fd = *static_cast<int *>(context);
    free(context);
    return close(fd);
}

FetchStream *fetchGetFile(FetchUrl *url, FetchUrlInfo *info, const char *flags)
{
    bool conditional = fetch_has_flag(flags, 'i');
    // The conditional test needs the file's time even when the caller
    // does not want it.
    FetchUrlInfo local;
    if (conditional && info == nullptr)
        info = &local;

    int fd = open_document(url, O_RDONLY);
    if (fd < 0)
        return nullptr;
    if (info != nullptr && fetch_stat_fd(fd, info) < 0) {
        close_quietly(fd);
        return nullptr;
    }
    if (conditional && url->last_modified > 0 && url->last_modified >= info->mtime) {
        close(fd);
        fetch_set_error_text(FETCH_E_UNCHANGED, "Unchanged");
        return nullptr;
    }
    if (seek_to_offset(fd, url->offset) < 0)
        return nullptr;
    return open_fd_stream(fd);
}

FetchStream *fetchGetFileSimple(FetchUrl *url, const char *flags)
{
    return fetchGetFile(url, nullptr, flags);
}

FetchStream *fetchPutFile(FetchUrl *url, const char *flags)
{
    // Neither O_CREAT nor O_TRUNC: a put writes into a file that exists.
    int open_flags = fetch_has_flag(flags, 'a') ? O_WRONLY | O_APPEND : O_WRONLY;
    int fd = open_document(url, open_flags);
    if (fd < 0)
        return nullptr;
    if (seek_to_offset(fd, url->offset) < 0)
        return nullptr;
    return open_fd_stream(fd);
}

int fetchStatFile(FetchUrl *url, FetchUrlInfo *info, const char *)
{
    FetchUrlInfo local;
    if (info == nullptr)
        info = &local;
    int fd = open_document(url, O_RDONLY);
    if (fd < 0)
        return -1;
    int result = fetch_stat_fd(fd, info);
    close_quietly(fd);
    return result;
}

int fetchListFile(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *)
{
    char *path = fetchUrlDecodePath(url);
    if (path == nullptr) {
        set_out_of_memory();
        return -1;
    }
    DIR *dir = opendir(path);
    if (dir == nullptr)
        fetch_set_syserror();
    free(path);
    if (dir == nullptr)
        return -1;

    // The end of the directory and a read error both end the listing.
    int result = 0;
    while (const dirent *de = readdir(dir)) {
        if (pattern != nullptr && fnmatch(pattern, de->d_name, 0) != 0)
            continue;
        result = fetch_list_add_entry(list, url, de->d_name, 0);
        if (result < 0)
            break;
    }
    closedir(dir);
    return result;
}
}
