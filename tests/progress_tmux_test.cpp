// SPDX-License-Identifier: MIT
// The download as a person sees it: the unchanged program in a terminal (a
// detached tmux session of 80 columns), the question answered by keys sent to
// it, and the screen read back while the transfer runs and after it ends.
// The program fetches its own URL (https, no port) through squid, which
// resolves the vendor's host to 127.0.0.1, from nginx on port 443 with a
// rate limit, so the progress line has time to move.  Port 443 needs root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/orvane.h"
#include "support/mirror.h"
#include "support/port_turn.h"
#include "support/streams.h"

namespace {

using namespace std::chrono_literals;
using orvtest::kPortTurnTimeout;
using orvtest::random_bytes;
using orvtest::read_file;
using orvtest::take_port_443_turn;

const std::string kFileName = "Orvane-IDE-latest-linux-x86_64.tar.gz";
const std::string kPrompt = "Do you want to download a free trial of Orvane IDE? [Y/n]";
constexpr size_t kTarballSize = 8 << 20;
// About four seconds for the tarball: many screens to read while it moves.
constexpr char kRate[] = "2m";
constexpr int kColumns = 80;
constexpr int kRows = 24;
constexpr auto kPromptTimeout = 60s;
constexpr auto kRunTimeout = 180s;
constexpr auto kPollInterval = 100ms;
// The shell in the pane prints this with the program's exit status.
const std::string kExitMarker = "[exit ";

struct Run {
    int status = -1;
    std::string out;
};

// Runs a program (found on PATH) with args, standard output collected.
Run run(const std::vector<std::string> &args)
{
    Run r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (dup2(out[1], 1) < 0 || dup2(null, 0) < 0 || dup2(null, 2) < 0)
            _exit(126);
        // A tmux session around the test run must not take these commands.
        unsetenv("TMUX");
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have_tmux()
{
    return run({"tmux", "-V"}).status == 0;
}

// A tmux server of its own (a private socket), killed with everything in it
// when the test ends.
class TmuxServer {
public:
    TmuxServer() : socket_("orvfetch-progress-" + std::to_string(getpid())) {}
    ~TmuxServer() { tmux({"kill-server"}); }
    TmuxServer(const TmuxServer &) = delete;
    TmuxServer &operator=(const TmuxServer &) = delete;

    Run tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        return run(args);
    }

    // The visible screen of a session, wrapped lines joined back into one.
    std::string screen(const std::string &session = "dl") const
    {
        return tmux({"capture-pane", "-p", "-J", "-t", session}).out;
    }

private:
    std::string socket_;
};

// The screen without the empty rows below its last text.
std::string trimmed(std::string screen)
{
    while (!screen.empty() && (screen.back() == '\n' || screen.back() == ' '))
        screen.pop_back();
    return screen + "\n";
}

std::vector<std::string> lines_of(const std::string &screen)
{
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A progress line with a known size: "<done> / <total>  <n>%  [###---]  ...".
const std::regex kProgressLine(R"( *\S+ \S+ / \S+ \S+ +(\d+)%  \[([#-]+)\] .*)");

// The percent of each progress line on the screen.
std::vector<int> progress_percents(const std::string &screen)
{
    std::vector<int> percents;
    std::smatch m;
    for (const std::string &line : lines_of(screen))
        if (std::regex_match(line, m, kProgressLine))
            percents.push_back(std::stoi(m[1]));
    return percents;
}

TEST(ProgressInTerminal, MovesAndEndsAtHundredPercent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "nginx must listen on port 443 for the program's URL, which needs root";
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh test installs it)";
    int turn = take_port_443_turn();
    if (turn < 0)
        GTEST_SKIP() << "another test process has held port 443 for " << kPortTurnTimeout.count() << " s";
    struct TurnGuard {
        int fd;
        ~TurnGuard() { close(fd); }
    } turn_guard{turn};

    orvtest::MirrorOptions options;
    options.services = "nginx squid";
    options.tls_port = 443;
    options.releases_rate = kRate;
    std::string skip;
    std::unique_ptr<orvtest::Mirror> mirror;
    try {
        mirror = orvtest::Mirror::start(options, &skip);
    } catch (const std::exception &e) {
        if (std::string(e.what()).find("already in use") != std::string::npos)
            GTEST_SKIP() << "port 443 is busy: " << e.what();
        FAIL() << e.what();
    }
    if (mirror == nullptr)
        GTEST_SKIP() << skip;
    const std::string tarball = random_bytes(kTarballSize, 20240607);
    mirror->put_file("Orvane/releases/" + kFileName, tarball);

    const std::string dir = mirror->dir() + "/download";
    std::filesystem::create_directories(dir);
    // The shell in the pane runs the program as a user would, then reports
    // its status and keeps the pane open for the last screen.
    const std::string command = "env -u NO_PROXY -u no_proxy -u http_proxy HTTP_PROXY=" + mirror->proxy_url() +
                                " SSL_CERT_FILE=" + mirror->ca_file() + " " + ORVANE_TEST_DRIVER +
                                "; echo \"" + kExitMarker + "$?]\"; exec sleep 600";
    TmuxServer tmux;
    ASSERT_EQ(tmux.tmux({"new-session", "-d", "-s", "dl", "-x", std::to_string(kColumns), "-y",
                         std::to_string(kRows), "-c", dir, command})
                  .status,
              0);

    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + kPromptTimeout;
    while ((screen = tmux.screen()).find(kPrompt) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    ASSERT_NE(screen.find(kPrompt), std::string::npos) << screen;

    ASSERT_EQ(tmux.tmux({"send-keys", "-t", "dl", "y", "Enter"}).status, 0);

    // Read the screen until the program has ended, keeping the last one
    // taken while the transfer was under way.
    std::string moving;
    deadline = std::chrono::steady_clock::now() + kRunTimeout;
    while ((screen = tmux.screen()).find(kExitMarker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::vector<int> percents = progress_percents(screen);
        if (percents.size() == 1 && percents[0] > 0 && percents[0] < 100)
            moving = screen;
        std::this_thread::sleep_for(kPollInterval);
    }
    // Both screens go to the log: they are what a person would have seen.
    std::cout << "--- while downloading:\n" << trimmed(moving) << "--- at the end:\n" << trimmed(screen) << "---\n";

    ASSERT_NE(screen.find(kExitMarker), std::string::npos) << "the program did not end:\n" << screen;
    EXPECT_NE(screen.find(kExitMarker + "0]"), std::string::npos) << screen;
    EXPECT_NE(screen.find(kPrompt + "\ny\n"), std::string::npos) << screen;
    const std::string downloading = "Downloading https://downloads.orvane.com/Orvane/releases/" + kFileName +
                                    " (" + std::to_string(kTarballSize) +
                                    " bytes). This may take a few minutes...\n";
    EXPECT_NE(screen.find(downloading), std::string::npos) << screen;

    // While it ran: one line, redrawn in place, with a percent and a bar.
    ASSERT_FALSE(moving.empty()) << "no screen showed the transfer under way";
    EXPECT_NE(moving.find(downloading), std::string::npos) << moving;
    std::smatch m;
    for (const std::string &line : lines_of(moving)) {
        if (std::regex_match(line, m, kProgressLine)) {
            EXPECT_LE(line.size(), static_cast<size_t>(kColumns - 1)) << line;
            EXPECT_NE(line.find("ETA"), std::string::npos) << line;
            EXPECT_NE(line.find("/s"), std::string::npos) << line;
        }
    }

    // At the end: the same single line, at 100% with a full bar and the time
    // taken, followed by the next line of the terminal.
    std::vector<std::string> lines = lines_of(screen);
    std::vector<int> percents = progress_percents(screen);
    ASSERT_EQ(percents.size(), 1u) << screen;
    EXPECT_EQ(percents[0], 100) << screen;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!std::regex_match(lines[i], m, kProgressLine))
            continue;
        EXPECT_EQ(m[2].str().find('-'), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(" in "), std::string::npos) << lines[i];
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].rfind(kExitMarker, 0), 0u) << screen;
    }

    EXPECT_TRUE(read_file(dir + "/" + kFileName) == tarball) << "the file differs from the served one";
}

} // namespace

namespace {

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts nginx (rate-limited releases, port 443) and squid for the program's
// own URL.  Returns nullptr with *skip set when the test cannot run here;
// turn receives the port-443 turn to hold while the mirror lives.
std::unique_ptr<orvtest::Mirror> start_rate_limited_mirror(std::string *skip, int *turn)
{
    *turn = -1;
    if (geteuid() != 0) {
        *skip = "nginx must listen on port 443 for the program's URL, which needs root";
        return nullptr;
    }
    if (!have_tmux()) {
        *skip = "tmux is not installed (scripts/deps.sh test installs it)";
        return nullptr;
    }
    *turn = take_port_443_turn();
    if (*turn < 0) {
        *skip = "another test process has held port 443 for " + std::to_string(kPortTurnTimeout.count()) + " s";
        return nullptr;
    }
    orvtest::MirrorOptions options;
    options.services = "nginx squid";
    options.tls_port = 443;
    options.releases_rate = kRate;
    std::unique_ptr<orvtest::Mirror> mirror;
    try {
        mirror = orvtest::Mirror::start(options, skip);
    } catch (const std::exception &e) {
        *skip = e.what();
        if (std::string(e.what()).find("already in use") == std::string::npos)
            throw;
    }
    return mirror;
}

// Runs the program in a new tmux session in dir, answers y and, when
// stop_at is set, presses Ctrl-C once the progress line shows at least that
// percentage.  Returns the last screen, with the shell's "[exit N]" line
// after the program's output (empty when the prompt never came).
std::string run_in_pane(const TmuxServer &tmux, const orvtest::Mirror &mirror, const std::string &session,
                        const std::string &dir, int stop_at = -1)
{
    const std::string command = "env -u NO_PROXY -u no_proxy -u http_proxy HTTP_PROXY=" + mirror.proxy_url() +
                                " SSL_CERT_FILE=" + mirror.ca_file() + " " + ORVANE_TEST_DRIVER + "; echo \"" +
                                kExitMarker + "$?]\"; exec sleep 600";
    if (tmux.tmux({"new-session", "-d", "-s", session, "-x", std::to_string(kColumns), "-y", std::to_string(kRows),
                   "-c", dir, command})
            .status != 0)
        return "";
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + kPromptTimeout;
    while ((screen = tmux.screen(session)).find(kPrompt) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    if (screen.find(kPrompt) == std::string::npos)
        return "";
    tmux.tmux({"send-keys", "-t", session, "y", "Enter"});
    bool stopped = stop_at < 0;
    deadline = std::chrono::steady_clock::now() + kRunTimeout;
    while ((screen = tmux.screen(session)).find(kExitMarker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::vector<int> percents = progress_percents(screen);
        if (!stopped && !percents.empty() && percents.back() >= stop_at) {
            tmux.tmux({"send-keys", "-t", session, "C-c"});
            stopped = true;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return screen;
}

// nginx's status codes for the tarball, from log line from on.
std::vector<int> tarball_statuses(const orvtest::Mirror &mirror, size_t from)
{
    std::vector<int> statuses;
    auto log = mirror.nginx_log();
    for (size_t i = from; i < log.size(); i++)
        if (log[i].request.find(kFileName) != std::string::npos)
            statuses.push_back(log[i].status);
    return statuses;
}

// Ctrl-C at about half: the progress line is ended, one line says the
// download was interrupted and that a new run resumes it, the status is 130
// and the data is in the one partial file.  The next run resumes with a
// range; a run after the file changed on the server starts over.
TEST(InterruptInTerminal, CtrlCKeepsThePartAndTheNextRunResumes)
{
    std::string skip;
    int turn = -1;
    std::unique_ptr<orvtest::Mirror> mirror = start_rate_limited_mirror(&skip, &turn);
    struct TurnGuard {
        int fd;
        ~TurnGuard()
        {
            if (fd >= 0)
                close(fd);
        }
    } turn_guard{turn};
    if (mirror == nullptr)
        GTEST_SKIP() << skip;
    std::string tarball = random_bytes(kTarballSize, 20240608);
    const std::string path = mirror->put_file("Orvane/releases/" + kFileName, tarball);
    const std::string dir = mirror->dir() + "/download";
    std::filesystem::create_directories(dir);
    const std::string interrupted = "Download interrupted; run the program again to resume it.";
    TmuxServer tmux;

    auto interrupt_at_half = [&](const std::string &session) {
        size_t before = mirror->nginx_log_size();
        std::string screen = run_in_pane(tmux, *mirror, session, dir, 45);
        std::cout << "--- interrupted (" << session << "):\n" << trimmed(screen) << "---\n";
        EXPECT_NE(screen.find(kExitMarker + "130]"), std::string::npos) << screen;
        // The progress line, ended, then the interrupted line.
        std::vector<std::string> lines = lines_of(screen);
        auto at = std::find(lines.begin(), lines.end(), interrupted);
        ASSERT_NE(at, lines.end()) << screen;
        ASSERT_NE(at, lines.begin());
        std::smatch m;
        EXPECT_TRUE(std::regex_match(*(at - 1), m, kProgressLine)) << screen;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{kOrvanePartName});
        EXPECT_EQ(tarball_statuses(*mirror, before).size(), 1u);
    };

    interrupt_at_half("first");
    size_t before = mirror->nginx_log_size();
    std::string screen = run_in_pane(tmux, *mirror, "resume", dir);
    std::cout << "--- resumed:\n" << trimmed(screen) << "---\n";
    EXPECT_NE(screen.find(kExitMarker + "0]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Resuming the interrupted download at byte "), std::string::npos) << screen;
    EXPECT_TRUE(read_file(dir + "/" + kFileName) == tarball) << "the file differs from the served one";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{kFileName});
    mirror->wait_nginx_log(before + 1);
    EXPECT_EQ(tarball_statuses(*mirror, before), std::vector<int>{206});

    // The same size, another date: the kept data no longer belongs.
    std::filesystem::remove(dir + "/" + kFileName);
    interrupt_at_half("second");
    tarball = random_bytes(kTarballSize, 20240609);
    mirror->put_file("Orvane/releases/" + kFileName, tarball);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::hours(1));
    before = mirror->nginx_log_size();
    screen = run_in_pane(tmux, *mirror, "changed", dir);
    std::cout << "--- after the file changed:\n" << trimmed(screen) << "---\n";
    EXPECT_NE(screen.find(kExitMarker + "0]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("The file on the server has changed; starting over."), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Resuming"), std::string::npos) << screen;
    EXPECT_TRUE(read_file(dir + "/" + kFileName) == tarball) << "the file differs from the new one";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{kFileName});
    mirror->wait_nginx_log(before + 2);
    EXPECT_EQ(tarball_statuses(*mirror, before), (std::vector<int>{206, 200}));
}

} // namespace
