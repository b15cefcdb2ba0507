#include "support/hosts_override.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/scoped.h"

namespace orvtest {

int run_with_hosts(const std::string &hosts_text, const std::function<int()> &fn)
{
    TempDir dir;
    std::string path = dir.path() + "/hosts";
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return HOSTS_UNAVAILABLE;
    fputs(hosts_text.c_str(), f);
    fclose(f);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return HOSTS_UNAVAILABLE;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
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
