// SPDX-License-Identifier: MIT
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char **environ;

namespace orvtest {

namespace {

constexpr size_t kReadBuffer = 65536;

// The environment of a run: PATH, the sanitizers' options of the test, and
// what the test adds.
std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    // A fixed PATH; nothing else of the test's environment reaches the program apart from
    // sanitizer options and the caller's extras.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=") ||
            entry.starts_with("LSAN_OPTIONS=") || entry.starts_with("TSAN_OPTIONS="))
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into texts, which must outlive them unchanged; the trailing null is what
// execve expects.
std::vector<char *> pointers_to(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &s : texts)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Writes input to fd and closes it.  SIGPIPE is blocked on this thread
// alone, so a child that exits without reading only ends the writing.
void feed(int fd, const std::string &input)
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // The mask applies to the feeder thread alone, so writing to a pipe the child has closed fails
    // with EPIPE instead of killing the test process.
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    // Closing the pipe gives the child end of file on its standard input.
    close(fd);
}

} // namespace

RunResult run_program(const std::vector<std::string> &argv_in, const RunOptions &options)
{
    std::vector<std::string> env = child_environment(options.env);
    std::vector<char *> envp = pointers_to(env);
    // A copy is needed because pointers_to requires non-const strings.
    std::vector<std::string> args = argv_in;
    std::vector<char *> argv = pointers_to(args);

    RunResult result;
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of the exec'd program; dup2 gives the copies on 0, 1
    // and 2 no such flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // Flushing before the fork stops buffered stdio output from being written a second time by the
    // child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The test may block signals in its threads; the program starts
        // with none blocked, as from a shell.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(options.dir.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Once the parent drops the child's ends, reads see end of file when the child closes its own.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::thread helper;
    if (options.while_running)
        helper = std::thread(options.while_running, pid);
    // Feeding on its own thread keeps a child that writes a lot before reading its input from
    // blocking against this loop.
    std::thread feeder(feed, in[1], options.input);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        // The remaining time is recomputed on each pass, so the whole run shares a single
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // After the kill, output read so far stays in the result and the pipes are closed
            // below.
            kill(pid, SIGKILL);
            ADD_FAILURE() << argv_in[0] << " did not end within " << options.timeout.count() << " s";
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[kReadBuffer];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_pipes--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (helper.joinable())
        helper.join();
    int status = 0;
    // The child is always reaped, including after SIGKILL, so it cannot linger as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the child has ended, nothing holds the pipe's read end open
    // and the feeder's writes fail.
    feeder.join();
    // A child ended by a signal leaves result.status as RunResult initialises it.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

} // namespace orvtest
