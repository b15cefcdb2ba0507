// SPDX-License-Identifier: MIT
#include "support/hosts_override.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/scoped.h"

namespace orvtest {

namespace {

// The files the child sees in place of the system's: the test's hosts, a
// name service that consults only that file, and a resolver on loopback, so
// that no lookup ever leaves the machine.
struct Replacement {
    const char *target;
    std::string text;
};

bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

} // namespace

int run_with_hosts(const std::string &hosts_text, const std::function<int()> &fn)
{
    TempDir dir;
    const Replacement files[] = {
        {"/etc/hosts", hosts_text},
        {"/etc/nsswitch.conf", "hosts: files\n"},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
    };
    std::string paths[3];
    for (int i = 0; i < 3; i++) {
        paths[i] = dir.path() + "/" + std::to_string(i);
        if (!write_text(paths[i], files[i].text))
            return HOSTS_UNAVAILABLE;
    }

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return HOSTS_UNAVAILABLE;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(HOSTS_UNAVAILABLE);
        for (int i = 0; i < 3; i++)
            if (mount(paths[i].c_str(), files[i].target, nullptr, MS_BIND, nullptr) != 0)
                _exit(HOSTS_UNAVAILABLE);
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

} // namespace orvtest
