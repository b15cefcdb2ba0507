// The program end to end, as a user runs it: orvane-trial built for the test
// host name, run as a child process in an empty directory with HTTP_PROXY
// pointing at a proxy and the test CA trusted through SSL_CERT_FILE.
//
// The download runs through squid, which resolves the test name to
// 127.0.0.1, to nginx serving TLS on port 443 (the URL names no port): that
// needs root, and port 443 free.  A transfer cut short needs an origin that
// misbehaves on purpose: a scripted TLS server behind a small CONNECT relay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "support/connect_relay.h"
#include "support/loopback.h"
#include "support/mirror.h"
#include "support/port_turn.h"
#include "support/scoped.h"
#include "support/streams.h"
#include "support/test_ca.h"

extern char **environ;

namespace {

using orvtest::kPortTurnTimeout;
using orvtest::random_bytes;
using orvtest::read_file;
using orvtest::take_port_443_turn;

const std::string kHost = ORVANE_E2E_HOST;
const std::string kFileName = "Orvane-IDE-latest-linux-x86_64.tar.gz";
const std::string kUrl = "https://" + kHost + "/Orvane/releases/" + kFileName;
const std::string kPrompt = "Do you want to download a free trial of Orvane IDE? [Y/n]\n";
// A run of the program is bounded; it ends far sooner unless it hangs.
constexpr std::chrono::seconds kRunTimeout{120};

std::string downloading_line(long long size)
{
    return "Downloading " + kUrl + " (" + std::to_string(size) + " bytes). This may take a few minutes...\n";
}

std::vector<std::string> entries_of(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct RunResult {
    int status = -1; // exit status; -1 when killed by a signal or not run
    std::string out, err;
};

// Runs the program in dir with the given umask, the answer on standard input
// and an environment of PATH, the sanitizers' options and extra only.
RunResult run_program(const std::string &answer, const std::string &dir, mode_t mask,
                      const std::vector<std::string> &extra)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=") ||
            entry.starts_with("LSAN_OPTIONS="))
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = ORVANE_E2E_DRIVER;
    char *argv[] = {program.data(), nullptr};

    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(126);
        umask(mask);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The answer is a few bytes: it fits the pipe, and the program may stop
    // reading after the first.
    if (write(in[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
        ADD_FAILURE() << "could not write the answer";
    close(in[1]);

    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the program did not end within " << kRunTimeout.count() << " s";
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

// The program against squid and nginx on port 443, one mirror for the suite.
class DriverEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            skip_ = "nginx must listen on port 443 for the program's URL, which needs root";
            return;
        }
        turn_fd_ = take_port_443_turn();
        if (turn_fd_ < 0) {
            skip_ = "another test process has held port 443 for " + std::to_string(kPortTurnTimeout.count()) + " s";
            return;
        }
        orvtest::MirrorOptions options;
        options.services = "nginx squid";
        options.host = kHost;
        options.tls_port = 443;
        try {
            mirror_ = orvtest::Mirror::start(options, &skip_);
            if (mirror_ == nullptr && skip_.empty())
                skip_ = "the mirror did not start";
        } catch (const std::exception &e) {
            std::string what = e.what();
            if (what.find("already in use") != std::string::npos)
                skip_ = "port 443 is busy: " + what;
            else
                failure_ = what;
        }
    }

    static void TearDownTestSuite()
    {
        mirror_.reset();
        if (turn_fd_ >= 0)
            close(turn_fd_);
        turn_fd_ = -1;
    }

    void SetUp() override
    {
        if (!failure_.empty())
            FAIL() << "the mirror did not start: " << failure_;
        if (mirror_ == nullptr)
            GTEST_SKIP() << skip_;
    }

    static orvtest::Mirror &mirror() { return *mirror_; }

    static std::string tarball_path() { return mirror().www_root() + "/Orvane/releases/" + kFileName; }

    static RunResult run(const std::string &answer, const std::string &dir, mode_t mask = 022)
    {
        return run_program(answer, dir, mask,
                           {"HTTP_PROXY=" + mirror().proxy_url(), "SSL_CERT_FILE=" + mirror().ca_file()});
    }

    static inline std::unique_ptr<orvtest::Mirror> mirror_;
    static inline std::string skip_, failure_;
    static inline int turn_fd_ = -1;
};

TEST_F(DriverEndToEnd, DownloadsTheTarballThroughTheProxy)
{
    const std::string data = random_bytes(3u << 20, 443);
    mirror().put_file("Orvane/releases/" + kFileName, data);
    orvtest::TempDir dir;
    size_t squid_before = mirror().squid_log().size();
    size_t nginx_before = mirror().nginx_log_size();

    RunResult r = run("y\n", dir.path(), 027);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPrompt + downloading_line(static_cast<long long>(data.size())));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir.path() + "/" + kFileName) == data);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{kFileName});
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/" + kFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    auto nginx = mirror().wait_nginx_log(nginx_before + 1);
    ASSERT_EQ(nginx.size(), nginx_before + 1);
    const orvtest::NginxLogEntry &get = nginx.back();
    EXPECT_EQ(get.request, "GET /Orvane/releases/" + kFileName + " HTTP/1.1");
    EXPECT_EQ(get.scheme, "https");
    EXPECT_EQ(get.port, 443);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body_bytes, static_cast<long long>(data.size()));
    auto squid = mirror().wait_squid_log(squid_before + 1);
    ASSERT_EQ(squid.size(), squid_before + 1);
    EXPECT_NE(squid.back().find(" CONNECT " + kHost + ":443 200 "), std::string::npos) << squid.back();
}

TEST_F(DriverEndToEnd, AMissingTarballIsReported)
{
    std::filesystem::remove(tarball_path());
    orvtest::TempDir dir;
    size_t squid_before = mirror().squid_log().size();
    size_t nginx_before = mirror().nginx_log_size();
    RunResult r = run("y\n", dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kPrompt + "Could not contact download server! (Not Found)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
    auto nginx = mirror().wait_nginx_log(nginx_before + 1);
    ASSERT_EQ(nginx.size(), nginx_before + 1);
    EXPECT_EQ(nginx.back().status, 404);
    // The tunnel's line comes when squid has seen it closed.
    auto squid = mirror().wait_squid_log(squid_before + 1);
    ASSERT_EQ(squid.size(), squid_before + 1);
    EXPECT_NE(squid.back().find(" CONNECT " + kHost + ":443 200 "), std::string::npos) << squid.back();
}

TEST_F(DriverEndToEnd, DecliningMakesNoConnection)
{
    mirror().put_file("Orvane/releases/" + kFileName, "not to be fetched");
    size_t squid_before = mirror().squid_log().size();
    size_t nginx_before = mirror().nginx_log_size();
    for (const std::string answer : {"n\n", "\n", "", "N"}) {
        SCOPED_TRACE("answer '" + answer + "'");
        orvtest::TempDir dir;
        RunResult r = run(answer, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kPrompt);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
    }
    // A request of this process's own marks the logs: it must be the only
    // line either server wrote since.
    orvtest::ScopedEnv proxy("HTTP_PROXY", mirror().proxy_url());
    const std::string marker = "http://" + kHost + ":" + std::to_string(mirror().http_port()) + "/hello.txt";
    FetchStream *s = fetchGetStr(marker.c_str(), nullptr, "");
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    auto squid = mirror().wait_squid_log(squid_before + 1);
    ASSERT_EQ(squid.size(), squid_before + 1) << testing::PrintToString(squid);
    EXPECT_NE(squid.back().find(" GET " + marker + " "), std::string::npos) << squid.back();
    auto nginx = mirror().wait_nginx_log(nginx_before + 1);
    EXPECT_EQ(nginx.size(), nginx_before + 1);
}

// A transfer that ends before the announced length: a TCP close without
// TLS's close_notify, and an orderly TLS close.  Neither leaves a file.
TEST(DriverCutTransfer, FailsAndLeavesNoFile)
{
    orvtest::TempDir keys;
    orvtest::TestCa ca("driver test CA");
    orvtest::CertOptions leaf_options;
    leaf_options.common_name = kHost;
    leaf_options.dns_names = {kHost};
    const orvtest::TestCert leaf = ca.issue(leaf_options);
    const std::string ca_file = ca.write_pem(keys.path() + "/ca.pem");
    constexpr long long kAnnounced = 1 << 20;
    const std::string part = random_bytes(100000, 7);

    for (bool orderly : {false, true}) {
        SCOPED_TRACE(orderly ? "TLS close" : "connection cut");
        std::mutex names_mutex;
        std::vector<std::string> names;
        orvtest::LoopbackServer origin(
            [&](orvtest::Peer &peer) {
                {
                    std::lock_guard lock(names_mutex);
                    names.push_back(peer.server_name());
                }
                peer.read_head();
                peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n" + part);
                if (orderly)
                    peer.close();
                else
                    peer.cut();
            },
            {.tls = &leaf});
        orvtest::ConnectRelay proxy(origin.port());
        orvtest::TempDir dir;
        RunResult r = run_program("y\n", dir.path(), 022,
                                  {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()),
                                   "SSL_CERT_FILE=" + ca_file});
        EXPECT_EQ(r.status, 255);
        const std::string head = kPrompt + downloading_line(kAnnounced) + "Download failed! (";
        EXPECT_TRUE(r.out.starts_with(head)) << r.out;
        EXPECT_TRUE(r.out.size() > head.size() + 2 && r.out.ends_with(")\n")) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});

        EXPECT_EQ(proxy.heads(), std::vector<std::string>{"CONNECT " + kHost + ":443 HTTP/1.1\r\nHost: " + kHost +
                                                           ":443\r\n\r\n"});
        ASSERT_TRUE(origin.wait_handled(1));
        std::lock_guard lock(names_mutex);
        EXPECT_EQ(names, std::vector<std::string>{kHost});
        RecordProperty(orderly ? "tls_close_output" : "cut_output", r.out);
    }
}

} // namespace
