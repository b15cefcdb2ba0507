// SPDX-License-Identifier: MIT
#include "support/port_turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

namespace orvtest {

int take_port_443_turn()
{
    // The fixed name in the temporary directory makes every test process on the machine lock the
    // same file.
    std::string path = (std::filesystem::temp_directory_path() / "orvfetch-port-443.lock").string();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + kPortTurnTimeout;
    // The non-blocking attempt, retried every 100 ms, lets the deadline be checked; any error
    // other than contention or EINTR gives up at once.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fd;
}

} // namespace orvtest
