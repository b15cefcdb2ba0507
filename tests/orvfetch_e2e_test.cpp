// SPDX-License-Identifier: MIT
// The orvfetch program end to end, as a user runs it: the built program as a
// child process with a clean environment (the test CA trusted through
// SSL_CERT_FILE), or in a tmux pane where a terminal matters, against the
// suite's own mirror: nginx, plain and TLS, and squid.  nginx's
// /Orvane/releases/ is rate limited in this mirror so that downloads there
// last long enough to be watched and interrupted; every other path is
// served at full speed.  Names no file system holds come from a scripted
// loopback server, and broken networks from a relay that cuts connections
// of a parallel download.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/mirror.h"
#include "support/parallel_relay.h"
#include "support/program_run.h"
#include "support/scoped.h"
#include "support/streams.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvtest::random_bytes;
using orvtest::RunOptions;
using orvtest::RunResult;
using orvtest::run_program;
using orvtest::read_file;

const std::string kProgram = ORVFETCH_E2E_PROGRAM;
// A run of the program is bounded; it ends far sooner unless it hangs.
constexpr auto kRunTimeout = 180s;
// Waits for a condition (a log line, a partial file, a screen) end by then.
constexpr auto kWaitTimeout = 60s;
constexpr auto kPollInterval = 50ms;
// nginx's limit for each answer from /Orvane/releases/: a 2 MiB file takes
// 8 s there.
constexpr char kRate[] = "256k";
constexpr size_t kRateBytes = 256 * 1024;
// Pauses between attempts in tests that retry: short, so that a test takes
// seconds, not minutes.
constexpr char kRetryWait[] = "0.05";
// The shell in a tmux pane prints this with the program's exit status.
const std::string kExitMarker = "[exit ";

// Waits up to kWaitTimeout for cond.
bool eventually(const std::function<bool()> &cond)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// The options of a run that needs no directory of its own: from /, bounded
// by kRunTimeout.
RunOptions run_options()
{
    RunOptions options;
    options.dir = "/";
    options.timeout = kRunTimeout;
    return options;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of text that start with prefix.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : lines_of(text))
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

// Every file and directory below root, as paths relative to it, sorted.
std::vector<std::string> tree_of(const std::string &root)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(entry.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Sets a file's modification (and access) time, whole seconds since the epoch.
void set_mtime(const std::string &path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path + ": " + strerror(errno));
}

time_t mtime_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string iso_utc(time_t when)
{
    char text[32];
    tm parts{};
    gmtime_r(&when, &parts);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The digits at the start of text as a number, and where they end; -1
// when text does not start with a digit.
long long leading_number(std::string_view text, size_t *end)
{
    *end = 0;
    long long n = 0;
    while (*end < text.size() && text[*end] >= '0' && text[*end] <= '9')
        n = n * 10 + (text[(*end)++] - '0');
    return *end > 0 ? n : -1;
}

// The start of a Range header "bytes=N-" or "bytes=N-M" (-1 when there is
// none).
long long range_start(std::string_view range)
{
    constexpr std::string_view kUnit = "bytes=";
    if (!range.starts_with(kUnit))
        return -1;
    range.remove_prefix(kUnit.size());
    size_t end;
    const long long start = leading_number(range, &end);
    if (start < 0 || end >= range.size() || range[end] != '-')
        return -1;
    size_t last_end;
    range.remove_prefix(end + 1);
    return range.empty() || (leading_number(range, &last_end) >= 0 && last_end == range.size()) ? start : -1;
}

// The value of a header in a request head ("" when absent); names compare
// without case.
std::string header_of(const std::string &head, const std::string &name)
{
    for (const std::string &raw : lines_of(head)) {
        std::string line = raw;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon != name.size() ||
            strncasecmp(line.c_str(), name.c_str(), name.size()) != 0)
            continue;
        size_t start = colon + 1;
        while (start < line.size() && line[start] == ' ')
            start++;
        return line.substr(start);
    }
    return "";
}

// Quotes a word for sh.
std::string sh_quote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Columns a line of ASCII and UTF-8 takes (each character one column: the
// program's own lines hold no wide characters here).
size_t columns_of(const std::string &line)
{
    return static_cast<size_t>(std::count_if(line.begin(), line.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A tmux server of its own (a private socket), killed with everything in it
// when the test ends.
class TmuxServer {
public:
    TmuxServer() : socket_("orvfetch-e2e-" + std::to_string(getpid())) {}
    ~TmuxServer() { tmux({"kill-server"}); }
    TmuxServer(const TmuxServer &) = delete;
    TmuxServer &operator=(const TmuxServer &) = delete;

    static bool available() { return run_program({"/usr/bin/tmux", "-V"}, run_options()).status == 0; }

    RunResult tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
        return run_program(args, run_options());
    }

    // Starts a detached session of the given size running command in sh
    // from dir; the shell then prints the exit status and keeps the pane.
    bool start(const std::string &session, int columns, int rows, const std::string &dir,
               const std::string &command) const
    {
        return tmux({"new-session", "-d", "-s", session, "-x", std::to_string(columns), "-y", std::to_string(rows),
                     "-c", dir, command + "; echo \"" + kExitMarker + "$?]\"; exec sleep 600"})
                   .status == 0;
    }

    // The visible screen of a session, wrapped lines joined back into one.
    std::string screen(const std::string &session) const
    {
        return tmux({"capture-pane", "-p", "-J", "-t", session}).out;
    }

    // Waits for the shell's exit line; returns the last screen.
    std::string wait_exit(const std::string &session) const
    {
        std::string last;
        const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
        while ((last = screen(session)).find(kExitMarker) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPollInterval);
        return last;
    }

private:
    std::string socket_;
};

// The status the shell in the pane printed, -1 when none.
int pane_status(const std::string &screen)
{
    const size_t at = screen.find(kExitMarker);
    if (at == std::string::npos)
        return -1;
    size_t end;
    const long long status = leading_number(std::string_view(screen).substr(at + kExitMarker.size()), &end);
    return status >= 0 && screen.compare(at + kExitMarker.size() + end, 1, "]") == 0 ? static_cast<int>(status) : -1;
}

// The program against the suite's mirror: nginx (with the rate-limited
// releases location) and squid, started once for the executable.
class OrvfetchEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        orvtest::MirrorOptions options;
        options.services = "nginx squid";
        options.releases_rate = kRate;
        try {
            mirror_ = orvtest::Mirror::start(options, &skip_).release();
            if (mirror_ == nullptr && skip_.empty())
                skip_ = "the mirror did not start";
        } catch (const std::exception &e) {
            failure_ = e.what();
        }
    }

    static void TearDownTestSuite()
    {
        delete mirror_;
        mirror_ = nullptr;
    }

    void SetUp() override
    {
        if (!failure_.empty())
            FAIL() << "the mirror did not start: " << failure_;
        if (mirror_ == nullptr)
            GTEST_SKIP() << skip_;
        base_ = std::string("e2e/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    static orvtest::Mirror &mirror() { return *mirror_; }

    // Serves content at this test's path rel; returns the file's path.
    std::string put(const std::string &rel, const std::string &content) const
    {
        return mirror().put_file(base_ + "/" + rel, content);
    }
    // The same below the rate-limited location.
    std::string put_slow(const std::string &rel, const std::string &content) const
    {
        return mirror().put_file("Orvane/releases/" + base_ + "/" + rel, content);
    }
    std::string http_url(const std::string &rel) const { return mirror().http_url("/" + base_ + "/" + rel); }
    std::string https_url(const std::string &rel) const { return mirror().https_url("/" + base_ + "/" + rel); }
    std::string slow_url(const std::string &rel) const
    {
        return mirror().https_url("/Orvane/releases/" + base_ + "/" + rel);
    }
    // The path of rel in the requests nginx logs.
    std::string request_path(const std::string &rel) const { return "/" + base_ + "/" + rel; }
    std::string slow_request_path(const std::string &rel) const
    {
        return "/Orvane/releases/" + base_ + "/" + rel;
    }

    // Runs orvfetch with args from cwd, the test CA trusted.
    static RunResult orvfetch(const std::vector<std::string> &args, const std::string &cwd, RunOptions options = {})
    {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        options.dir = cwd;
        options.timeout = kRunTimeout;
        options.env.push_back("SSL_CERT_FILE=" + mirror().ca_file());
        return run_program(argv, options);
    }

    // The shell command that runs orvfetch with args in a tmux pane, with
    // the environment of orvfetch() above.
    static std::string pane_command(const std::vector<std::string> &args)
    {
        std::string command = "env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u ALL_PROXY "
                              "-u all_proxy -u NO_PROXY -u no_proxy SSL_CERT_FILE=" +
                              sh_quote(mirror().ca_file()) + " " + sh_quote(kProgram);
        for (const std::string &a : args)
            command += " " + sh_quote(a);
        return command;
    }

    // nginx's lines from index from on whose request names path, once there
    // are at least n (or what there is after kWaitTimeout).
    static std::vector<orvtest::NginxLogEntry> requests_for(const std::string &path, size_t from, size_t n)
    {
        std::vector<orvtest::NginxLogEntry> found;
        eventually([&] {
            found.clear();
            auto log = mirror().nginx_log();
            for (size_t i = from; i < log.size(); i++)
                if (log[i].request == "GET " + path + " HTTP/1.1")
                    found.push_back(log[i]);
            return found.size() >= n;
        });
        return found;
    }

    std::string base_; // this test's directory below the www root

    static inline orvtest::Mirror *mirror_ = nullptr;
    static inline std::string skip_, failure_;
};

// ---------------------------------------------------------------- naming

// The name a URL's last segment gives the file, for segments a server
// could send a careless client anywhere: every download lands in -d's
// directory under the rule's name, and nothing appears anywhere else.
TEST_F(OrvfetchEndToEnd, NamesComeFromTheLastSegmentAndStayInTheDirectory)
{
    // Any path is a file here, whatever a file system would make of it.
    orvtest::LoopbackServer server([](orvtest::Peer &peer) {
        const std::string head = peer.read_head();
        if (head.empty())
            return;
        const std::string body = "body of " + head.substr(0, head.find("\r\n"));
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
        peer.close();
    });
    struct Case {
        std::string segment; // the URL's last segment, as sent
        std::string name;    // the file it becomes
    };
    const Case cases[] = {
        {"data.bin", "data.bin"},
        {"a%20b.txt", "a b.txt"},
        {"%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"", "index.html"},
        {".", "index.html"},
        {"..", "index.html"},
        {"%2E", "index.html"},
        {"%2E%2E", "index.html"},
        {"a%2Fb", "a_b"},
        {"%2F", "_"},
        {"-rf", "_-rf"},
        {"%00x", "_x"},
        {"a%0Ab%1B", "a_b_"},
        {"data.bin?x=1&y=..%2F..%2Fz", "data.bin"},
        {std::string(300, 'n'), std::string(255, 'n')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("segment '" + c.segment + "'");
        orvtest::TempDir parent;
        const std::string cwd = parent.path() + "/cwd", target = parent.path() + "/target";
        fs::create_directories(cwd);
        fs::create_directories(target);
        const std::string url = server.url() + "/naming/x/" + c.segment;
        const size_t served = server.requests().size();
        RunResult r = orvfetch({"get", "-d", target, url}, cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree_of(parent.path()), (std::vector<std::string>{"cwd", "target", "target/" + c.name}))
            << r.err;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), served + 1);
        const std::string &head = requests.back();
        EXPECT_EQ(read_file(target + "/" + c.name), "body of " + head.substr(0, head.find("\r\n")));
    }
}

// A name already taken is not the program's to replace: not a file, not a
// partial file it did not write, not a name two URLs of one run share.
// --force lets it replace the first two.
TEST_F(OrvfetchEndToEnd, ExistingFilesAreReplacedOnlyWithForce)
{
    const std::string data = random_bytes(100000, 11);
    put("data.bin", data);
    put("other/data.bin", "the other data.bin");
    const std::string url = https_url("data.bin"), other = https_url("other/data.bin");
    const std::string mine = "the user's own data.bin\n";
    const std::string notes = "not a partial download\n";

    struct Case {
        const char *label;
        bool file;  // data.bin is there before the run
        bool part;  // data.bin.part (the user's) is there before the run
        bool force;
        std::vector<std::string> urls;
        int status;
        std::string failed_url;       // its line on standard error
        std::string reason;           // "": any reason
        std::string file_after;       // data.bin's content after the run
        std::optional<std::string> part_after; // data.bin.part's, nullopt: absent
    };
    const Case cases[] = {
        {"a file of the user's", true, false, false, {url}, 1, url, "data.bin: File exists", mine, std::nullopt},
        {"a file of the user's, --force", true, false, true, {url}, 0, "", "", data, std::nullopt},
        {"a partial file not ours", false, true, false, {url}, 1, url, "", "", notes},
        {"a partial file not ours, --force", false, true, true, {url}, 0, "", "", data, std::nullopt},
        {"two URLs, one name", false, false, false, {url, other}, 1, other,
         "data.bin: Also the target of another URL", data, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        orvtest::TempDir parent;
        const std::string dir = parent.path() + "/dir";
        fs::create_directories(dir);
        if (c.file)
            write_file(dir + "/data.bin", mine);
        if (c.part)
            write_file(dir + "/data.bin.part", notes);
        std::vector<std::string> args{"get", "-d", dir};
        if (c.force)
            args.push_back("--force");
        args.insert(args.end(), c.urls.begin(), c.urls.end());
        RunResult r = orvfetch(args, parent.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.failed_url.empty()) {
            auto failures = lines_starting(r.err, c.failed_url + ": ");
            ASSERT_EQ(failures.size(), 1u) << r.err;
            if (!c.reason.empty()) {
                EXPECT_EQ(failures[0], c.failed_url + ": " + c.reason);
            }
        }
        if (c.file_after.empty()) {
            EXPECT_FALSE(fs::exists(dir + "/data.bin"));
        } else {
            EXPECT_TRUE(read_file(dir + "/data.bin") == c.file_after);
        }
        if (c.part_after) {
            EXPECT_EQ(read_file(dir + "/data.bin.part"), *c.part_after);
        } else {
            EXPECT_FALSE(fs::exists(dir + "/data.bin.part"));
        }
        EXPECT_EQ(tree_of(parent.path()).size(), 1u + names_in(dir).size()) << "something outside the directory";
    }
}

// ---------------------------------------------------------------- input files

// URLs from a file (or standard input) with comments, blank lines and
// spaces, among them a missing file and URLs that do not parse: each bad
// one gets its one line on standard error, every good one is downloaded
// whole, and the status says that something failed.
TEST_F(OrvfetchEndToEnd, AnInputFileWithBadUrlsDownloadsTheGoodOnes)
{
    const std::vector<size_t> sizes = {0, 1, 65536, 300001, 1u << 20};
    std::vector<std::string> datas, good;
    for (size_t i = 0; i < sizes.size(); i++) {
        datas.push_back(random_bytes(sizes[i], 200 + i));
        put("good-" + std::to_string(i) + ".bin", datas.back());
        good.push_back(https_url("good-" + std::to_string(i) + ".bin"));
    }
    const std::string missing = https_url("missing.bin");
    const std::vector<std::string> malformed = {"http://127.0.0.1:99999/bad-port.bin", "gopher://127.0.0.1/bad-scheme"};
    // The last good URL comes from the command line, the rest from the list.
    const std::string list = "# URLs for the test\n\n  " + good[0] + "  \n" + missing + "\n" + good[1] + "\n" +
                             malformed[0] + "\n\t\n" + good[2] + "\n   # indented comment\n" + malformed[1] +
                             "\n" + good[3] + "\n";

    for (const bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "-i -" : "-i FILE");
        orvtest::TempDir parent;
        const std::string dir = parent.path() + "/dir";
        fs::create_directories(dir);
        RunOptions options;
        std::string list_arg = "-";
        if (from_stdin) {
            options.input = list;
        } else {
            list_arg = parent.path() + "/urls.txt";
            write_file(list_arg, list);
        }
        RunResult r = orvfetch({"get", "-d", dir, "-i", list_arg, "--retry-wait", kRetryWait, good[4]},
                               parent.path(), options);
        EXPECT_EQ(r.status, 1) << r.err;
        for (const std::string &bad : {missing, malformed[0], malformed[1]}) {
            auto failures = lines_starting(r.err, bad + ": ");
            EXPECT_EQ(failures.size(), 1u) << bad << "\n" << r.err;
            if (failures.size() == 1) {
                EXPECT_GT(failures[0].size(), bad.size() + 2) << "no reason given";
            }
        }
        std::vector<std::string> expected;
        for (size_t i = 0; i < sizes.size(); i++) {
            const std::string name = "good-" + std::to_string(i) + ".bin";
            expected.push_back(name);
            EXPECT_TRUE(read_file(dir + "/" + name) == datas[i]) << name;
        }
        EXPECT_EQ(names_in(dir), expected);
    }
}

// ---------------------------------------------------------------- cut connections

// Forty downloads, four at a time, through a relay that cuts its first six
// connections part-way, inside TLS records: each cut download resumes on a
// new connection, every file arrives whole, and the run succeeds.  Every
// cut leaves a connection to open, so all six cuts come however the
// downloads share the connections.
TEST_F(OrvfetchEndToEnd, ParallelDownloadsSurviveCutConnections)
{
    constexpr int kFiles = 40;
    constexpr size_t kCutConnections = 6;
    std::vector<std::string> datas, urls;
    orvtest::ParallelRelay relay(mirror().https_port(), [](size_t i) {
        if (i < kCutConnections)
            return orvtest::RelayFault{orvtest::RelayFault::cut, 150000 + i * 13000};
        return orvtest::RelayFault{};
    });
    for (int i = 0; i < kFiles; i++) {
        const std::string name = "f-" + std::to_string(i) + ".bin";
        datas.push_back(random_bytes(256 * 1024 + static_cast<size_t>(i) * 4099, 300 + static_cast<uint64_t>(i)));
        put(name, datas.back());
        urls.push_back("https://localhost:" + std::to_string(relay.port()) + request_path(name));
    }
    orvtest::TempDir dir;
    const size_t before = mirror().nginx_log_size();
    // As many attempts as cutting connections and one more: no file can
    // meet only cuts.
    std::vector<std::string> args{"get", "-j", "4", "--retries", std::to_string(kCutConnections),
                                  "--retry-wait", kRetryWait};
    args.insert(args.end(), urls.begin(), urls.end());
    RunResult r = orvfetch(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected;
    for (int i = 0; i < kFiles; i++) {
        const std::string name = "f-" + std::to_string(i) + ".bin";
        expected.push_back(name);
        EXPECT_TRUE(read_file(dir.path() + "/" + name) == datas[static_cast<size_t>(i)]) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);

    // The cuts happened, and cut downloads went on from where they stopped.
    EXPECT_EQ(relay.faults(), kCutConnections);
    size_t resumed = 0;
    eventually([&] {
        resumed = 0;
        auto log = mirror().nginx_log();
        for (size_t i = before; i < log.size(); i++)
            resumed += log[i].status == 206 && log[i].request.find(request_path("f-")) != std::string::npos;
        return resumed >= 1;
    });
    EXPECT_GE(resumed, 1u) << "no download resumed with a range";
    std::cout << relay.connections().size() << " connections, " << relay.faults() << " cut, " << resumed
              << " downloads resumed\n";
}

// ---------------------------------------------------------------- segments

// One large file over four ranged connections: the file is whole, and nginx
// answered ranges at several offsets on connections of their own.
TEST_F(OrvfetchEndToEnd, SegmentsFetchOneFileOverRangedConnections)
{
    constexpr size_t kSize = 32u << 20;
    const std::string data = random_bytes(kSize, 400);
    put("large.bin", data);
    orvtest::TempDir dir;
    const size_t before = mirror().nginx_log_size();
    RunResult r = orvfetch({"get", "--segments", "4", http_url("large.bin")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path() + "/large.bin") == data);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"large.bin"});

    auto requests = requests_for(request_path("large.bin"), before, 4);
    std::set<long long> starts;
    std::set<long> connections;
    for (const orvtest::NginxLogEntry &e : requests) {
        connections.insert(e.connection);
        if (e.status == 206) {
            starts.insert(range_start(e.range));
        } else {
            EXPECT_EQ(e.status, 200);
        }
    }
    EXPECT_GE(starts.size(), 3u) << "ranges at " << testing::PrintToString(starts);
    EXPECT_EQ(starts.count(-1), 0u);
    EXPECT_EQ(starts.count(0), 0u);
    EXPECT_GE(connections.size(), 4u);
}

// A segmented download whose connections are all cut part-way, with no
// retry: the run fails and keeps what each connection brought.  The next
// run asks for the rest only: a range from the start of each gap in what
// was kept (and maybe from inside one, to share a large gap out), none
// from inside the data kept.
TEST_F(OrvfetchEndToEnd, ACutSegmentedDownloadResumesWhereEachPieceStopped)
{
    constexpr size_t kSize = 32u << 20;
    constexpr size_t kSegments = 4;
    const std::string data = random_bytes(kSize, 401);
    put("large.bin", data);
    orvtest::TempDir dir;
    const std::string url_path = request_path("large.bin");

    // The bytes the first run received, as [begin, end) pieces.
    std::vector<std::pair<long long, long long>> kept;
    {
        // The connections of the pieces are cut after about 3 MiB each,
        // well inside their 8 MiB; any connection after them is refused.
        orvtest::ParallelRelay relay(mirror().http_port(), [](size_t i) {
            if (i < kSegments)
                return orvtest::RelayFault{orvtest::RelayFault::cut, (3u << 20) + i * 65536};
            return orvtest::RelayFault{orvtest::RelayFault::cut, 0};
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + url_path;
        RunResult r = orvfetch({"get", "--segments", "4", "--retries", "0", url}, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(lines_starting(r.err, url + ": ").size(), 1u) << r.err;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"large.bin.part"});
        for (const orvtest::ParallelRelay::Connection &c : relay.connections()) {
            if (c.request_heads.empty() || c.answer_head == 0)
                continue;
            ASSERT_EQ(c.request_heads.size(), 1u) << "a cut connection carried a second request";
            const std::string range = header_of(c.request_heads[0], "Range");
            const long long start = range.empty() ? 0 : range_start(range);
            ASSERT_GE(start, 0) << range;
            kept.emplace_back(start, start + static_cast<long long>(c.delivered - c.answer_head));
        }
        EXPECT_GE(kept.size(), 2u) << "the download did not run over several connections";
    }
    // Merged, and the gaps between.
    std::sort(kept.begin(), kept.end());
    std::vector<std::pair<long long, long long>> held;
    for (const auto &piece : kept) {
        if (!held.empty() && piece.first <= held.back().second)
            held.back().second = std::max(held.back().second, piece.second);
        else
            held.push_back(piece);
    }
    std::vector<std::pair<long long, long long>> gaps;
    long long at = 0;
    for (const auto &range : held) {
        if (range.first > at)
            gaps.emplace_back(at, range.first);
        at = range.second;
    }
    if (at < static_cast<long long>(kSize))
        gaps.emplace_back(at, static_cast<long long>(kSize));

    const size_t before = mirror().nginx_log_size();
    RunResult r = orvfetch({"get", "--segments", "4", http_url("large.bin")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path() + "/large.bin") == data);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"large.bin"});
    auto requests = requests_for(url_path, before, gaps.size());
    std::set<long long> asked;
    for (const orvtest::NginxLogEntry &e : requests) {
        EXPECT_EQ(e.status, 206) << e.range;
        const long long start = range_start(e.range);
        asked.insert(start);
        const bool in_gap = std::any_of(gaps.begin(), gaps.end(), [start](const auto &gap) {
            return start >= gap.first && start < gap.second;
        });
        EXPECT_TRUE(in_gap) << e.range << " asks for data already held; gaps "
                            << testing::PrintToString(gaps);
    }
    for (const auto &gap : gaps)
        EXPECT_EQ(asked.count(gap.first), 1u) << "no range from " << gap.first << "; asked "
                                              << testing::PrintToString(asked);
    std::cout << "held after the cut: " << testing::PrintToString(held) << "\n";
}

// A segmented download whose first connections are all cut part-way, with
// retries: later attempts fetch the gaps the cuts left, and the one run
// ends with the file whole, having asked for no byte range twice from its
// start.
TEST_F(OrvfetchEndToEnd, ASegmentedDownloadRetriesTheGapsOfItsCutPieces)
{
    constexpr size_t kSize = 16u << 20;
    constexpr size_t kCut = 6;
    const std::string data = random_bytes(kSize, 402);
    put("large.bin", data);
    orvtest::TempDir dir;
    orvtest::ParallelRelay relay(mirror().http_port(), [](size_t i) {
        if (i < kCut)
            return orvtest::RelayFault{orvtest::RelayFault::cut, (1u << 20) + i * 100000};
        return orvtest::RelayFault{};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + request_path("large.bin");
    const size_t before = mirror().nginx_log_size();
    RunResult r = orvfetch({"get", "--segments", "4", "--retries", std::to_string(kCut), "--retry-wait", kRetryWait,
                            url},
                           dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path() + "/large.bin") == data);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"large.bin"});
    EXPECT_EQ(relay.faults(), kCut);
    // One answer from the start, then only ranges, each from a place of
    // its own.
    auto requests = requests_for(request_path("large.bin"), before, kCut + 1);
    std::multiset<long long> starts;
    for (const orvtest::NginxLogEntry &e : requests) {
        starts.insert(range_start(e.range));
        EXPECT_EQ(e.status, e.range == "-" ? 200 : 206) << e.range;
    }
    EXPECT_EQ(starts.count(-1), 1u) << testing::PrintToString(starts);
    EXPECT_EQ(starts.size(), std::set<long long>(starts.begin(), starts.end()).size())
        << "a range asked twice: " << testing::PrintToString(starts);
}

// The file on the server is replaced after the first answer of a segmented
// download and before its ranged connections ask: their answers describe
// another file, so the run drops what it holds and fetches the new file
// whole instead of splicing the two or giving up.
TEST_F(OrvfetchEndToEnd, AFileReplacedDuringASegmentedDownloadIsFetchedAnew)
{
    constexpr size_t kSize = 16u << 20;
    const std::string old_data = random_bytes(kSize, 403), new_data = random_bytes(kSize, 404);
    const time_t old_time = 1700000000;
    set_mtime(put("changing.bin", old_data), old_time);
    orvtest::TempDir dir;
    // The relay replaces the file when the second connection comes, the
    // first ranged one: the first answer is under way by then.
    orvtest::ParallelRelay relay(mirror().http_port(), [this, &new_data, old_time](size_t i) {
        if (i == 1)
            set_mtime(put("changing.bin", new_data), old_time + 3600);
        return orvtest::RelayFault{};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + request_path("changing.bin");
    RunResult r = orvfetch({"get", "--segments", "4", "--retries", "0", url}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path() + "/changing.bin") == new_data) << "not the new file";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"changing.bin"});
    EXPECT_EQ(mtime_of(mirror().www_root() + request_path("changing.bin")), old_time + 3600);
}

// ---------------------------------------------------------------- --newer

// Mirror mode: a local file at least as new as the server's is left alone
// after a 304 (status "unchanged"); an older one, or none, is replaced by
// the server's file, which takes the server's date.
TEST_F(OrvfetchEndToEnd, NewerDownloadsOnlyWhatChangedAndKeepsTheServersDate)
{
    const std::string data = random_bytes(50000, 500);
    const time_t server_time = 1735689600; // 2025-01-01T00:00:00Z
    set_mtime(put("mirrored.bin", data), server_time);
    const std::string url = https_url("mirrored.bin");
    const std::string local = "an older copy of mine\n";

    struct Case {
        const char *label;
        std::optional<time_t> local_time; // nullopt: no local file
        bool unchanged;
    };
    const Case cases[] = {
        {"local file newer", server_time + 86400, true},
        {"local file as old as the server's", server_time, true},
        {"local file older", server_time - 86400, false},
        {"no local file", std::nullopt, false},
    };
    for (const Case &c : cases) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (json ? ", --json" : ""));
            orvtest::TempDir dir;
            const std::string path = dir.path() + "/mirrored.bin";
            if (c.local_time) {
                write_file(path, local);
                set_mtime(path, *c.local_time);
            }
            const size_t before = mirror().nginx_log_size();
            std::vector<std::string> args{"get", "--newer", url};
            if (json)
                args.push_back("--json");
            RunResult r = orvfetch(args, dir.path());
            EXPECT_EQ(r.status, 0) << r.err;
            auto requests = requests_for(request_path("mirrored.bin"), before, 1);
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].status, c.unchanged ? 304 : 200);
            if (c.unchanged) {
                EXPECT_EQ(read_file(path), local);
                EXPECT_EQ(mtime_of(path), *c.local_time);
            } else {
                EXPECT_TRUE(read_file(path) == data);
                EXPECT_EQ(mtime_of(path), server_time);
            }
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mirrored.bin"});
            if (json) {
                auto lines = lines_of(r.out);
                ASSERT_EQ(lines.size(), 1u) << r.out;
                nlohmann::json j = nlohmann::json::parse(lines[0]);
                EXPECT_EQ(j["status"], c.unchanged ? "unchanged" : "downloaded") << lines[0];
                EXPECT_TRUE(j["error"].is_null()) << lines[0];
            } else if (c.unchanged) {
                EXPECT_EQ(lines_starting(r.err, "unchanged ").size(), 1u) << r.err;
            }
        }
    }
}

// ---------------------------------------------------------------- output forms

// --json: one object a line on standard output for every file of get, URL
// of stat and entry of list, with the fields the interface names.
TEST_F(OrvfetchEndToEnd, JsonLinesDescribeEveryFileUrlAndEntry)
{
    const std::string data = random_bytes(12345, 600);
    const time_t server_time = 1700000000; // 2023-11-14T22:13:20Z
    set_mtime(put("list/one.txt", data), server_time);
    put("list/two.bin", "two");
    put("list/three.txt", "three");
    fs::create_directories(mirror().www_root() + "/" + base_ + "/list/sub");
    const std::string good = https_url("list/one.txt"), missing = https_url("list/missing.txt");

    orvtest::TempDir parent;
    const std::string dir = parent.path() + "/dir";
    fs::create_directories(dir);
    RunResult r = orvfetch({"get", "--json", "-d", dir, "--retry-wait", kRetryWait, good, missing}, parent.path());
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, nlohmann::json> by_url;
    for (const std::string &line : lines_of(r.out)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line;
        ASSERT_TRUE(j.is_object()) << line;
        by_url[j.value("url", "")] = j;
    }
    ASSERT_EQ(lines_of(r.out).size(), 2u) << r.out;
    ASSERT_EQ(by_url.count(good), 1u) << r.out;
    ASSERT_EQ(by_url.count(missing), 1u) << r.out;
    const nlohmann::json &ok = by_url[good];
    EXPECT_EQ(ok["path"], dir + "/one.txt") << ok;
    EXPECT_EQ(ok["size"], data.size()) << ok;
    EXPECT_EQ(ok["status"], "downloaded") << ok;
    EXPECT_TRUE(ok["error"].is_null()) << ok;
    const nlohmann::json &failed = by_url[missing];
    EXPECT_EQ(failed["status"], "failed") << failed;
    ASSERT_TRUE(failed["error"].is_string()) << failed;
    EXPECT_FALSE(failed["error"].get<std::string>().empty()) << failed;
    EXPECT_TRUE(failed.contains("path") && failed.contains("size")) << failed;
    EXPECT_TRUE(read_file(dir + "/one.txt") == data);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"one.txt"});
    // The failure is also said on standard error.
    EXPECT_EQ(lines_starting(r.err, missing + ": ").size(), 1u) << r.err;

    // Through /chunked/ the server tells no size.
    const std::string chunked = mirror().http_url("/chunked/" + base_ + "/list/one.txt");
    r = orvfetch({"stat", "--json", good, missing, chunked}, parent.path());
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    by_url.clear();
    for (const std::string &line : lines)
        by_url[nlohmann::json::parse(line).value("url", "")] = nlohmann::json::parse(line);
    EXPECT_EQ(by_url[good], (nlohmann::json{{"url", good},
                                            {"size", data.size()},
                                            {"mtime", iso_utc(server_time)},
                                            {"status", "ok"},
                                            {"error", nullptr}}));
    EXPECT_EQ(by_url[missing]["size"], nullptr);
    EXPECT_EQ(by_url[missing]["mtime"], nullptr);
    EXPECT_EQ(by_url[missing]["status"], "failed");
    EXPECT_TRUE(by_url[missing]["error"].is_string()) << by_url[missing];
    EXPECT_EQ(by_url[chunked]["size"], nullptr) << by_url[chunked];
    EXPECT_EQ(by_url[chunked]["status"], "ok") << by_url[chunked];

    const std::string listing = mirror().http_url("/autoindex/" + base_ + "/list/");
    r = orvfetch({"list", "--json", listing}, parent.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> urls;
    for (const std::string &line : lines_of(r.out)) {
        nlohmann::json j = nlohmann::json::parse(line);
        EXPECT_EQ(j.size(), 1u) << line;
        urls.push_back(j.value("url", ""));
    }
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{listing + "one.txt", listing + "three.txt", listing + "two.bin"}));
}

// -r over nginx's directory page: the files it links to that match the
// pattern, not its subdirectory, each under its own name.
TEST_F(OrvfetchEndToEnd, RecursiveGetTakesTheFilesOfAListingPage)
{
    const std::string a = random_bytes(40000, 650), b = random_bytes(50000, 651);
    put("tree/a.txt", a);
    put("tree/b%20c.txt", b);
    put("tree/d.bin", "not wanted");
    put("tree/sub/e.txt", "one level only");
    orvtest::TempDir dir;
    RunResult r = orvfetch({"get", "-r", mirror().http_url("/autoindex/" + base_ + "/tree/"), "--pattern", "*.txt"},
                           dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.txt", "b%20c.txt"}));
    EXPECT_TRUE(read_file(dir.path() + "/a.txt") == a);
    EXPECT_TRUE(read_file(dir.path() + "/b%20c.txt") == b);
}

// Standard error without a terminal: one line per finished file and no
// redraws; with -q nothing at all, though failures are still said.
TEST_F(OrvfetchEndToEnd, WithoutATerminalEachFileGetsOneLine)
{
    const std::vector<std::string> names = {"one.bin", "two.bin", "three.bin"};
    std::vector<std::string> urls;
    for (size_t i = 0; i < names.size(); i++) {
        put(names[i], random_bytes(70000 * (i + 1), 700 + i));
        urls.push_back(https_url(names[i]));
    }
    const std::string missing = https_url("missing.bin");
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "default");
        orvtest::TempDir dir;
        std::vector<std::string> args{"get", "--retry-wait", kRetryWait};
        if (quiet)
            args.push_back("-q");
        args.insert(args.end(), urls.begin(), urls.end());
        RunResult r = orvfetch(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
        auto lines = lines_of(r.err);
        if (quiet) {
            EXPECT_EQ(r.err, "");
        } else {
            ASSERT_EQ(lines.size(), names.size()) << r.err;
            for (const std::string &name : names)
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                        [&name](const std::string &l) {
                                            return l.starts_with("saved ") && l.find(name) != std::string::npos;
                                        }),
                          1)
                    << name << "\n" << r.err;
        }
        args = {"get", "--retries", "0", missing};
        if (quiet)
            args.push_back("-q");
        r = orvfetch(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(lines_starting(r.err, missing + ": ").size(), 1u) << r.err;
    }
}

// --proxy sends every request through the proxy named (here squid, with a
// tunnel for https); --no-proxy goes direct although the environment names
// a proxy that is not there.
TEST_F(OrvfetchEndToEnd, ProxyOptionsChooseTheRoute)
{
    const std::string data = random_bytes(30000, 900);
    put("proxied.bin", data);
    const std::string url = https_url("proxied.bin");
    orvtest::TempDir dir;
    const size_t squid_before = mirror().squid_log().size();
    RunResult r = orvfetch({"get", "--proxy", mirror().proxy_url(), "--retries", "0", url}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path() + "/proxied.bin") == data);
    EXPECT_TRUE(mirror().wait_squid_line("CONNECT localhost:" + std::to_string(mirror().https_port()), squid_before))
        << testing::PrintToString(mirror().squid_log());

    fs::remove(dir.path() + "/proxied.bin");
    RunOptions options;
    // A port nobody listens on: the run would fail if it went there.
    options.env = {"HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
    r = orvfetch({"get", "--no-proxy", "--retries", "0", url}, dir.path(), options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path() + "/proxied.bin") == data);
}

// ---------------------------------------------------------------- terminal

// Ctrl-C in a terminal while four rate-limited downloads run: status 130,
// every download's partial file kept, no file finished, and each one's JSON
// line says "interrupted".  The same command again resumes each with a
// range and ends with the files whole.
TEST_F(OrvfetchEndToEnd, CtrlCKeepsEveryPartialFileAndTheNextRunResumes)
{
    if (!TmuxServer::available())
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh test installs it)";
    constexpr size_t kFiles = 4;
    constexpr size_t kSize = 8 * kRateBytes; // 8 s each at the rate
    std::vector<std::string> names, datas, urls;
    for (size_t i = 0; i < kFiles; i++) {
        names.push_back("slow-" + std::to_string(i) + ".bin");
        datas.push_back(random_bytes(kSize, 1000 + i));
        put_slow(names.back(), datas.back());
        urls.push_back(slow_url(names.back()));
    }
    orvtest::TempDir dir;
    std::vector<std::string> args{"get", "-j", "4", "--retry-wait", kRetryWait};
    args.insert(args.end(), urls.begin(), urls.end());

    TmuxServer tmux;
    const size_t before = mirror().nginx_log_size();
    // The JSON lines go to a file: standard error stays the terminal.
    orvtest::TempDir json_dir;
    const std::string json_file = json_dir.path() + "/lines.json";
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    ASSERT_TRUE(tmux.start("interrupt", 80, 24, dir.path(), pane_command(json_args) + " >" + sh_quote(json_file)));
    // Ctrl-C once every download has data in its partial file.
    const bool all_running = eventually([&] {
        for (const std::string &name : names)
            if (size_of(dir.path() + "/" + name + ".part") <= 0)
                return false;
        return true;
    });
    ASSERT_TRUE(all_running) << tmux.screen("interrupt");
    ASSERT_EQ(tmux.tmux({"send-keys", "-t", "interrupt", "C-c"}).status, 0);
    std::string screen = tmux.wait_exit("interrupt");
    std::cout << "--- interrupted:\n" << screen << "---\n";
    EXPECT_EQ(pane_status(screen), 130) << screen;
    std::vector<std::string> parts;
    for (const std::string &name : names)
        parts.push_back(name + ".part");
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(names_in(dir.path()), parts);
    std::vector<std::string> interrupted;
    for (const std::string &line : lines_of(read_file(json_file))) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_EQ(j.value("status", ""), "interrupted") << line;
        interrupted.push_back(j.value("url", ""));
    }
    std::sort(interrupted.begin(), interrupted.end());
    std::vector<std::string> sorted_urls = urls;
    std::sort(sorted_urls.begin(), sorted_urls.end());
    EXPECT_EQ(interrupted, sorted_urls);
    // nginx logs an answer once it sees the connection closed.
    for (const std::string &name : names)
        requests_for(slow_request_path(name), before, 1);

    const size_t resume_from = mirror().nginx_log_size();
    RunResult r = orvfetch(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> finals = names;
    std::sort(finals.begin(), finals.end());
    EXPECT_EQ(names_in(dir.path()), finals);
    for (size_t i = 0; i < kFiles; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(read_file(dir.path() + "/" + names[i]) == datas[i]);
        auto requests = requests_for(slow_request_path(names[i]), resume_from, 1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].status, 206);
        const long long start = range_start(requests[0].range);
        EXPECT_GT(start, 0) << requests[0].range;
        EXPECT_LT(start, static_cast<long long>(kSize)) << requests[0].range;
    }
}

// The board in terminals of 80 and 40 columns while three rate-limited
// downloads run: no line wider than the terminal, and while all three run
// one line for each (its label first) and one total line.  At the end one
// line per saved file.
TEST_F(OrvfetchEndToEnd, ProgressBoardFitsTheTerminal)
{
    if (!TmuxServer::available())
        GTEST_SKIP() << "tmux is not installed (scripts/deps.sh test installs it)";
    // Names longer than any label column, each told apart by its start.
    const std::vector<std::string> names = {"alpha-board-file-number-one.bin", "bravo-board-file-number-two.bin",
                                            "delta-board-file-number-three.bin"};
    constexpr size_t kSize = 6 * kRateBytes; // 6 s each at the rate
    std::vector<std::string> urls;
    std::vector<std::string> datas;
    for (size_t i = 0; i < names.size(); i++) {
        datas.push_back(random_bytes(kSize, 1100 + i));
        put_slow(names[i], datas.back());
        urls.push_back(slow_url(names[i]));
    }
    std::vector<std::string> args{"get", "-j", "4"};
    args.insert(args.end(), urls.begin(), urls.end());

    TmuxServer tmux;
    for (const int columns : {80, 40}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        orvtest::TempDir dir;
        const std::string session = "board" + std::to_string(columns);
        ASSERT_TRUE(tmux.start(session, columns, 24, dir.path(), pane_command(args)));
        auto started = [&] {
            for (const std::string &name : names)
                if (!fs::exists(dir.path() + "/" + name + ".part") && !fs::exists(dir.path() + "/" + name))
                    return false;
            return true;
        };
        auto none_finished = [&] {
            for (const std::string &name : names)
                if (fs::exists(dir.path() + "/" + name))
                    return false;
            return true;
        };
        std::string screen, running_screen;
        std::string wrapped; // the first screen with a line wider than the terminal
        size_t screens = 0;
        const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool all_started = started();
            screen = tmux.screen(session);
            screens++;
            // A saved file's line is printed once, never redrawn: a long
            // name may take it onto a second row.
            for (const std::string &line : lines_of(screen))
                if (!line.starts_with("saved ") && columns_of(line) > static_cast<size_t>(columns) && wrapped.empty())
                    wrapped = screen;
            if (screen.find(kExitMarker) != std::string::npos)
                break;
            // Taken after every download had started and before any ended.
            if (all_started && none_finished() && running_screen.empty()) {
                std::vector<std::string> shown;
                for (const std::string &line : lines_of(screen))
                    if (line.find_first_not_of(' ') != std::string::npos)
                        shown.push_back(line);
                size_t rows = 0;
                for (const std::string &name : names)
                    rows += std::count_if(shown.begin(), shown.end(), [&name](const std::string &line) {
                        return line.starts_with(name.substr(0, 5));
                    }) == 1;
                // The first draw may not have every row yet: a later one will.
                if (rows == names.size() && shown.size() == names.size() + 1)
                    running_screen = screen;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        std::cout << "--- " << columns << " columns, while running:\n"
                  << running_screen << "--- at the end:\n"
                  << screen << "--- (" << screens << " screens read)\n";
        EXPECT_EQ(pane_status(screen), 0) << screen;
        EXPECT_EQ(wrapped, "") << "a line wider than the terminal";
        EXPECT_FALSE(running_screen.empty()) << "no screen showed three rows and a total line";
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_TRUE(read_file(dir.path() + "/" + names[i]) == datas[i]) << names[i];
        const auto shown = lines_of(screen);
        for (const std::string &name : names)
            EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                                    [&name](const std::string &line) {
                                        return line.starts_with("saved ") && line.find(name) != std::string::npos;
                                    }),
                      1)
                << name << "\n" << screen;
    }
}

} // namespace
