// SPDX-License-Identifier: MIT
// The program end to end, as a user runs it: orvane-trial built for the test
// host name, run as a child process in an empty directory with HTTP_PROXY
// pointing at a proxy and the test CA trusted through SSL_CERT_FILE.
//
// The download runs through squid, which resolves the test name to
// 127.0.0.1, to nginx serving TLS on port 443 (the URL names no port): that
// needs root, and port 443 free.  A network that breaks is a relay between
// the program and squid that cuts or stalls connections on purpose; an
// origin that misbehaves is a scripted TLS server behind a CONNECT relay.
// This program is built with a 3 s time-out and pauses of 0.1 s doubling
// between attempts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/orvane.h"
#include "fetch/fetch.h"
#include "support/connect_relay.h"
#include "support/fault_relay.h"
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
// while_running, when given, runs on a thread of its own with the child's
// process id while the program's output is collected.
RunResult run_program(const std::string &answer, const std::string &dir, mode_t mask,
                      const std::vector<std::string> &extra,
                      const std::function<void(pid_t)> &while_running = {})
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
    std::thread helper;
    if (while_running)
        helper = std::thread(while_running, pid);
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
    if (helper.joinable())
        helper.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

std::string sha256_hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return "";
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(byte, sizeof byte, "%02x", md[i]);
        hex += byte;
    }
    return hex;
}

// The byte offsets the program's retry lines say it resumes at.
std::vector<long long> resume_offsets(const std::string &out)
{
    static const std::regex line(R"(Attempt \d of 5 failed \(.*\) at byte (\d+) of \d+; resuming there in [0-9.]+ s\.)");
    std::vector<long long> offsets;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        offsets.push_back(std::stoll((*it)[1]));
    return offsets;
}

// Writes what a run interrupted after n bytes of an answer of the given
// size and date keeps in dir: the data and the program's trailer.
void write_kept_download(const std::string &dir, const std::string &data, long long size, long long mtime)
{
    char trailer[129];
    const std::string text =
        "orvane-trial partial download: size " + std::to_string(size) + ", modified " + std::to_string(mtime);
    snprintf(trailer, sizeof trailer, "%-127s\n", text.c_str());
    FILE *f = fopen((dir + "/" + kFileName + ".part").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(fwrite(trailer, 1, 128, f), 128u);
    EXPECT_EQ(fclose(f), 0);
}

// Waits up to 30 s for cond.
bool eventually(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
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

    // A run whose connections to squid go through relay.
    static RunResult run_via(const orvtest::FaultRelay &relay, const std::string &dir,
                             const std::function<void(pid_t)> &while_running = {})
    {
        return run_program("y\n", dir, 022, {"HTTP_PROXY=" + relay.url(), "SSL_CERT_FILE=" + mirror().ca_file()},
                           while_running);
    }

    // nginx's lines for the tarball from index from on, once there are n.
    static std::vector<orvtest::NginxLogEntry> tarball_requests(size_t from, size_t n)
    {
        std::vector<orvtest::NginxLogEntry> found;
        eventually([&] {
            found.clear();
            auto log = mirror().nginx_log();
            for (size_t i = from; i < log.size(); i++)
                if (log[i].request == "GET /Orvane/releases/" + kFileName + " HTTP/1.1")
                    found.push_back(log[i]);
            return found.size() >= n;
        });
        return found;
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

// Connections cut part-way, once and three times: each retry asks nginx for
// the rest (a 206 in its log), the pieces make up the file, and every retry
// says on a line of its own where it resumes.
TEST_F(DriverEndToEnd, CutConnectionsResumeAndComplete)
{
    constexpr size_t kSize = 3u << 20;
    const std::string data = random_bytes(kSize, 1701);
    mirror().put_file("Orvane/releases/" + kFileName, data);
    using Fault = orvtest::RelayFault;
    struct Case {
        const char *label;
        std::vector<Fault> plan;
    };
    const Case cases[] = {
        {"cut once", {{Fault::cut, 1u << 20}}},
        {"cut three times", {{Fault::cut, 700000}, {Fault::cut, 700000}, {Fault::cut, 700000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        orvtest::TempDir dir;
        size_t before = mirror().nginx_log_size();
        orvtest::FaultRelay relay(mirror().proxy_port(), c.plan);
        RunResult r = run_via(relay, dir.path());
        std::cout << "--- " << c.label << ":\n" << r.out << "---\n";
        RecordProperty(c.label, r.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with(kPrompt + downloading_line(kSize))) << r.out;
        EXPECT_EQ(r.err, "");
        const std::vector<long long> offsets = resume_offsets(r.out);
        ASSERT_EQ(offsets.size(), c.plan.size()) << r.out;
        for (size_t i = 1; i < offsets.size(); i++)
            EXPECT_GT(offsets[i], offsets[i - 1]);
        EXPECT_EQ(sha256_hex(read_file(dir.path() + "/" + kFileName)), sha256_hex(data));
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{kFileName});

        // One whole answer, then one range per retry.  nginx counts what it
        // handed to its socket, so a cut answer may count more than arrived;
        // the last one counts exactly the rest from the last offset.
        auto requests = tarball_requests(before, c.plan.size() + 1);
        ASSERT_EQ(requests.size(), c.plan.size() + 1);
        EXPECT_EQ(requests[0].status, 200);
        long long sent = 0;
        for (size_t i = 0; i < requests.size(); i++) {
            if (i > 0) {
                EXPECT_EQ(requests[i].status, 206) << i;
            }
            sent += requests[i].body_bytes;
        }
        EXPECT_EQ(requests.back().body_bytes, static_cast<long long>(kSize) - offsets.back());
        EXPECT_GE(sent, static_cast<long long>(kSize));
    }
}

// A connection that stops moving: the attempt ends at the time-out and the
// next one resumes where the data stopped.
TEST_F(DriverEndToEnd, AStallTimesOutAndResumes)
{
    constexpr size_t kSize = 2u << 20;
    const std::string data = random_bytes(kSize, 1702);
    mirror().put_file("Orvane/releases/" + kFileName, data);
    orvtest::TempDir dir;
    size_t before = mirror().nginx_log_size();
    orvtest::FaultRelay relay(mirror().proxy_port(), {{orvtest::RelayFault::stall, 600000}});
    auto start = std::chrono::steady_clock::now();
    RunResult r = run_via(relay, dir.path());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<long long> offsets = resume_offsets(r.out);
    ASSERT_EQ(offsets.size(), 1u) << r.out;
    EXPECT_GT(offsets[0], 0);
    // The stall ends by the program's 3 s time-out, not the relay's idle limit.
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(orvtest::FaultRelay::kIdleMs / 1000));
    EXPECT_TRUE(read_file(dir.path() + "/" + kFileName) == data);
    auto requests = tarball_requests(before, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(requests[1].body_bytes, static_cast<long long>(kSize) - offsets[0]);
}

// SIGTERM while the data flows: status 143, the interrupted line, the data
// kept in the one partial file.  The next run resumes it with a range and
// ends with the same file.
TEST_F(DriverEndToEnd, SigtermKeepsThePartialFileForTheNextRun)
{
    constexpr size_t kSize = 2u << 20;
    const std::string data = random_bytes(kSize, 1703);
    mirror().put_file("Orvane/releases/" + kFileName, data);
    orvtest::TempDir dir;
    size_t before = mirror().nginx_log_size();
    RunResult r;
    {
        orvtest::FaultRelay relay(mirror().proxy_port(), {{orvtest::RelayFault::stall, 800000}});
        // The signal comes once the relay has stalled and the program has
        // written data: the relay may have sent its bytes long before a busy
        // machine lets the program read them.
        const std::string part = dir.path() + "/" + kFileName + ".part";
        r = run_via(relay, dir.path(), [&relay, &part](pid_t pid) {
            auto written = [&part] {
                struct stat st;
                return stat(part.c_str(), &st) == 0 && st.st_size > 0;
            };
            if (eventually([&] { return relay.faulted(0) && written(); }))
                kill(pid, SIGTERM);
        });
    }
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, kPrompt + downloading_line(kSize) + "Download interrupted; run the program again to resume it.\n");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{kFileName + ".part"});

    orvtest::FaultRelay relay(mirror().proxy_port(), {});
    r = run_via(relay, dir.path());
    EXPECT_EQ(r.status, 0);
    static const std::regex resumed(R"(Resuming the interrupted download at byte (\d+) of (\d+)\.\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, resumed)) << r.out << r.err;
    const long long offset = std::stoll(m[1]);
    EXPECT_GT(offset, 0);
    EXPECT_EQ(r.out, kPrompt + downloading_line(kSize) + m[0].str());
    EXPECT_TRUE(read_file(dir.path() + "/" + kFileName) == data);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{kFileName});
    auto requests = tarball_requests(before, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(requests[1].body_bytes, static_cast<long long>(kSize) - offset);
}

// A file system too small for the announced size: the run fails before
// writing anything and leaves nothing behind.
TEST_F(DriverEndToEnd, AFullDiskFailsAtOnceAndLeavesNothing)
{
    const std::string data = random_bytes(3u << 20, 1704);
    mirror().put_file("Orvane/releases/" + kFileName, data);
    orvtest::TempDir dir;
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.path()};
    size_t before = mirror().nginx_log_size();
    RunResult r = run("y\n", dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kPrompt + downloading_line(static_cast<long long>(data.size())) +
                         "Download failed! (No space left on device)\n");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
    auto requests = tarball_requests(before, 1);
    EXPECT_EQ(requests.size(), 1u);
}

// A kept download that already holds the whole file: nginx refuses the
// range at its end with a 416 and its page, which confirms the size; the run
// finishes the file and installs it without fetching any of it again.
TEST_F(DriverEndToEnd, ACompleteKeptDownloadIsFinished)
{
    constexpr long long kSize = 1 << 20;
    const std::string data = random_bytes(kSize, 1705);
    const std::string source = mirror().put_file("Orvane/releases/" + kFileName, data);
    struct stat st;
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    orvtest::TempDir dir;
    write_kept_download(dir.path(), data, kSize, st.st_mtime);
    size_t before = mirror().nginx_log_size();
    RunResult r = run("y\n", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPrompt + downloading_line(kSize) + "Resuming the interrupted download at byte " +
                         std::to_string(kSize) + " of " + std::to_string(kSize) + ".\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir.path() + "/" + kFileName) == data);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{kFileName});
    auto requests = tarball_requests(before, 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 416);
}

// A certificate from an authority the program does not trust: the reason
// reaches the user as the verification's own, and is not retried.
TEST_F(DriverEndToEnd, AnUntrustedCertificateIsReportedAndNotRetried)
{
    mirror().put_file("Orvane/releases/" + kFileName, "not to be fetched");
    orvtest::TempDir keys;
    orvtest::TestCa other("an authority nobody trusts");
    const std::string ca = other.write_pem(keys.path() + "/other.pem");
    orvtest::TempDir dir;
    size_t squid_before = mirror().squid_log().size();
    RunResult r = run_program("y\n", dir.path(), 022, {"HTTP_PROXY=" + mirror().proxy_url(), "SSL_CERT_FILE=" + ca});
    EXPECT_EQ(r.status, 255);
    const std::string head = kPrompt + "Could not contact download server! (";
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    EXPECT_NE(r.out.find("certificate verify failed: unable to get local issuer certificate"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Attempt"), std::string::npos) << r.out;
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
    auto squid = mirror().wait_squid_log(squid_before + 1);
    EXPECT_EQ(squid.size(), squid_before + 1);
}

// An origin that ends every answer before the announced length (a TCP close
// without TLS's close_notify, or an orderly TLS close) and never honours a
// range: each retry gets the whole file again and starts over; after five
// attempts the run fails, keeping what it holds for a later run.  An origin
// that sends no Last-Modified gets no range asked at all: every retry starts
// over, and nothing is kept.
TEST(DriverCutTransfer, AnOriginThatAlwaysCutsFailsAfterFiveAttempts)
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

    struct Case {
        const char *label;
        bool orderly; // a TLS close, else the connection is cut
        bool dated;   // the answer has a Last-Modified date
    };
    const Case cases[] = {
        {"connection cut", false, true},
        {"TLS close", true, true},
        {"connection cut, no date", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const bool orderly = c.orderly;
        const std::string date = c.dated ? "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n" : "";
        std::mutex names_mutex;
        std::vector<std::string> names;
        orvtest::LoopbackServer origin(
            [&](orvtest::Peer &peer) {
                {
                    std::lock_guard lock(names_mutex);
                    names.push_back(peer.server_name());
                }
                peer.read_head();
                peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n" + date +
                           "\r\n" + part);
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
        EXPECT_TRUE(r.out.starts_with(kPrompt + downloading_line(kAnnounced))) << r.out;
        auto count = [&r](const std::string &text) {
            size_t n = 0;
            for (size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1))
                n++;
            return n;
        };
        static const std::regex kept("\nDownload failed! \\(.+\\)\nThe partial download is kept in " + kFileName +
                                     "\\.part; run the program again to resume it\\.\n$");
        static const std::regex dropped("\nAttempt 4 of 5 failed \\(.+\\); trying again in 0\\.8 s\\.\n"
                                        "Download failed! \\(.+\\)\n$");
        if (c.dated) {
            EXPECT_EQ(resume_offsets(r.out), std::vector<long long>(4, 100000)) << r.out;
            EXPECT_EQ(count("The server sent the whole file again; starting over.\n"), 4u) << r.out;
            EXPECT_TRUE(std::regex_search(r.out, kept)) << r.out;
            EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{kFileName + ".part"});
        } else {
            EXPECT_EQ(resume_offsets(r.out), std::vector<long long>{}) << r.out;
            EXPECT_EQ(count("; trying again in "), 4u) << r.out;
            EXPECT_EQ(count("starting over"), 0u) << r.out;
            EXPECT_TRUE(std::regex_search(r.out, dropped)) << r.out;
            EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
        }
        EXPECT_EQ(r.err, "");

        const std::string connect = "CONNECT " + kHost + ":443 HTTP/1.1\r\nHost: " + kHost + ":443\r\n\r\n";
        EXPECT_EQ(proxy.heads(), std::vector<std::string>(5, connect));
        ASSERT_TRUE(origin.wait_handled(5));
        std::lock_guard lock(names_mutex);
        EXPECT_EQ(names, std::vector<std::string>(5, kHost));
        if (c.dated)
            RecordProperty(orderly ? "tls_close_output" : "cut_output", r.out);
    }
}

// Origins that misbehave on purpose, reached through a CONNECT relay that
// puts them behind the program's host name, with the test CA trusted.
class DriverHostileOrigin : public ::testing::Test {
protected:
    DriverHostileOrigin() : ca_("driver test CA")
    {
        orvtest::CertOptions options;
        options.common_name = kHost;
        options.dns_names = {kHost};
        leaf_ = ca_.issue(options);
        ca_file_ = ca_.write_pem(keys_.path() + "/ca.pem");
    }

    // Runs the program in dir against origin, answering yes.
    RunResult run_against(const orvtest::LoopbackServer &origin, const std::string &dir,
                          std::vector<std::string> extra = {})
    {
        orvtest::ConnectRelay proxy(origin.port());
        extra.push_back("HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()));
        extra.push_back("SSL_CERT_FILE=" + ca_file_);
        RunResult r = run_program("y\n", dir, 022, extra);
        connects_ = proxy.heads().size();
        return r;
    }

    orvtest::TempDir keys_;
    orvtest::TestCa ca_;
    orvtest::TestCert leaf_;
    std::string ca_file_;
    size_t connects_ = 0; // CONNECT requests of the last run
};

// The https origin sends the program to plain http, where anyone on the path
// could answer: the program refuses at once, never asks the plain server,
// and leaves nothing behind.
TEST_F(DriverHostileOrigin, ARedirectToPlainHttpIsRefused)
{
    orvtest::LoopbackServer plain([](orvtest::Peer &peer) {
        peer.read_head();
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nnot the tarball");
        peer.close();
    });
    orvtest::LoopbackServer origin(
        [&plain](orvtest::Peer &peer) {
            peer.read_head();
            peer.write("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(plain.port()) +
                       "/Orvane/releases/" + kFileName + "\r\nContent-Length: 0\r\n\r\n");
            peer.close();
        },
        {.tls = &leaf_});
    orvtest::TempDir dir;
    // The plain server is reachable directly, as it would be on the web.
    RunResult r = run_against(origin, dir.path(), {"NO_PROXY=127.0.0.1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kPrompt + "Could not contact download server! (Redirect from https to another scheme refused)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(plain.requests().size(), 0u);
    EXPECT_EQ(connects_, 1u);
    EXPECT_TRUE(origin.wait_handled(1));
}

// An origin that streams without announcing a length, far past the largest
// file the program writes (8 MiB in this build): the run stops at that
// size, or, on a file system with little room, while the reserve is still
// free.  Nothing stays behind, under the final name or as a partial file.
TEST_F(DriverHostileOrigin, ABodyWithoutLengthIsBounded)
{
    orvtest::LoopbackServer origin(
        [](orvtest::Peer &peer) {
            peer.read_head();
            if (!peer.write("HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                            "Connection: close\r\n\r\n"))
                return;
            const std::string block(64 * 1024, 'x');
            for (long long sent = 0; sent < 4LL * ORVANE_E2E_MAX_SIZE && peer.write(block); sent += block.size()) {
            }
            peer.cut();
        },
        {.tls = &leaf_});
    struct Case {
        const char *label;
        bool small_disk;
        const char *text;
    };
    const Case cases[] = {
        {"the largest size", false, "File too large"},
        // Last, as it is skipped where no file system can be mounted.
        {"a file system with little room", true, "No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        orvtest::TempDir dir;
        struct Unmount {
            std::string path;
            ~Unmount()
            {
                if (!path.empty())
                    umount2(path.c_str(), MNT_DETACH);
            }
        } unmount;
        if (c.small_disk) {
            // Room for the reserve and 3 MiB more, well below the largest size.
            const std::string size = "size=" + std::to_string(kOrvaneSpaceReserve + (3u << 20));
            if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, size.c_str()) != 0)
                GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
            unmount.path = dir.path();
        }
        RunResult r = run_against(origin, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kPrompt + downloading_line(-1) + "Download failed! (" + c.text + ")\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(connects_, 1u);
    }
}

} // namespace
