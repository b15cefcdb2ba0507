// SPDX-License-Identifier: MIT
#include "support/fd_count.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

namespace orvtest {
namespace {

// Calls fn(fd) for every open descriptor except the directory stream's own.
template <typename Fn> void for_each_fd(Fn fn)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        std::abort(); // a leak test cannot work without it
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd != own)
            fn(fd);
    }
    closedir(dir);
}

} // namespace

size_t count_open_fds()
{
    size_t n = 0;
    for_each_fd([&](int) { n++; });
    return n;
}

std::string describe_open_fds()
{
    std::string out;
    for_each_fd([&](int fd) {
        char target[256];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        target[len > 0 ? len : 0] = '\0';
        out += std::to_string(fd) + " -> " + target + "\n";
    });
    return out;
}

} // namespace orvtest
