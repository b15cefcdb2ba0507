// SPDX-License-Identifier: MIT
// The download driver, run with in-memory streams, a pipe for the answer,
// an in-memory console and a temporary directory; and the built program
// once as a user runs it.
//
// Where the driver deliberately does better than writing straight into the
// output file and exiting 0 on every transfer problem, the tests below pin
// the better behaviour:
//   - the body goes to a partial file beside the output file and is renamed
//     over it only after a clean end of data of the announced size, so an
//     earlier file survives a failed download and no partial file stands
//     under the final name;
//   - a read error is retried, resuming at the bytes held, up to five
//     attempts; when they run out, "Download failed! (...)" and status 255,
//     and the partial file stays for the next run to resume;
//   - a failed write, or more data than announced, ends the run at once with
//     "Download failed! (...)" and 255, leaving no partial file;
//   - the file's mode is 0666 less the umask, never forced to 0666;
//   - "Could not open file:" names the output file when the partial file
//     cannot be created.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "driver/orvane.h"
#include "driver/progress.h"
#include "fetch/error.h"
#include "fetch/result.h"
#include "support/fd_count.h"
#include "support/streams.h"

using namespace orvfetch;

namespace {

using orvtest::random_bytes;

const std::string kFileName = "Orvane-IDE-latest-linux-x86_64.tar.gz";
const std::string kPrompt = "Do you want to download a free trial of Orvane IDE? [Y/n]\n";
const std::string kPartName = kOrvanePartName;
const char kUrl[] = "https://downloads.example.test/Orvane/releases/"
                    "Orvane-IDE-latest-linux-x86_64.tar.gz";
// Pauses between attempts; the program's are 1000 times longer.
constexpr int kTestWaitMs = 1;

std::string downloading_line(const std::string &url, long long size)
{
    return "Downloading " + url + " (" + std::to_string(size) +
           " bytes). This may take a few minutes...\n";
}

// Bytes that differ from position to position, so a misplaced piece shows.
std::string pattern_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// A response body in memory, handed out by a stream in pieces.
struct Body {
    std::string data;
    size_t pos = 0;
    size_t piece = 4096;        // most bytes one read hands out
    ssize_t fail_at = -1;       // a read at this offset fails instead
    std::string fail_text = "Connection reset by peer";
    std::string close_text;     // when set, closing overwrites the last error
    std::function<void()> during_transfer; // runs at the second read

    int reads = 0;
    int reads_after_end = 0;
    int closes = 0;
    size_t smallest_ask = SIZE_MAX;
    size_t largest_ask = 0;
    bool ended = false;
};

ssize_t body_read(void *context, void *buf, size_t len)
{
    Body &b = *static_cast<Body *>(context);
    if (b.ended)
        b.reads_after_end++;
    b.reads++;
    b.smallest_ask = std::min(b.smallest_ask, len);
    b.largest_ask = std::max(b.largest_ask, len);
    if (b.reads == 2 && b.during_transfer)
        b.during_transfer();
    if (b.fail_at >= 0 && b.pos >= static_cast<size_t>(b.fail_at)) {
        Status::failure(FETCH_E_ABORT, b.fail_text.c_str()).publish();
        b.ended = true;
        return -1;
    }
    size_t n = std::min({len, b.piece, b.data.size() - b.pos});
    if (b.fail_at >= 0)
        n = std::min(n, static_cast<size_t>(b.fail_at) - b.pos);
    if (n == 0) {
        b.ended = true;
        return 0;
    }
    memcpy(buf, b.data.data() + b.pos, n);
    b.pos += n;
    return static_cast<ssize_t>(n);
}

ssize_t body_write(void *, const void *, size_t)
{
    return -1;
}

int body_close(void *context)
{
    Body &b = *static_cast<Body *>(context);
    b.closes++;
    if (!b.close_text.empty())
        Status::failure(FETCH_E_UNKNOWN, b.close_text.c_str()).publish();
    return 0;
}

// What the fake download server answers and what it was asked.  It honours
// a restart offset (as a 206 would) unless ranges is false (a 200 with the
// whole body).
struct Server {
    Body body;
    int64_t size = -1;             // the size the get reports
    int64_t mtime = 1700000000;    // the Last-Modified it reports
    bool ranges = true;
    const char *refuse = nullptr;  // when set, the get fails with this text
    int refuse_code = FETCH_E_DOWN;
    int refuse_calls = -1;         // how many gets are refused; -1: all
    std::vector<ssize_t> fail_plan; // per call, where its read fails (-1: never); else body.fail_at
    std::function<void(int call)> before_call;
    bool end_without_date = false; // a get at the very end reports no date, as a 416 refusal does

    int calls = 0;
    std::string url;
    std::vector<int64_t> offsets;  // the restart offset of each get
    std::string flags;             // the flags of the last get ("<null>" for none)
    bool info_given = false;
};

Server *g_server = nullptr;

// Stands in for fetchGet: a stream over the server's body.
FetchStream *fake_get(FetchUrl *u, FetchUrlInfo *info, const char *flags)
{
    Server &s = *g_server;
    s.calls++;
    if (s.before_call)
        s.before_call(s.calls);
    char *text = fetchUrlFormat(u);
    s.url = text != nullptr ? text : "";
    free(text);
    s.offsets.push_back(u->offset);
    s.flags = flags != nullptr ? flags : "<null>";
    s.info_given = info != nullptr;
    if (s.refuse != nullptr && (s.refuse_calls < 0 || s.calls <= s.refuse_calls)) {
        Status::failure(s.refuse_code, s.refuse).publish();
        return nullptr;
    }
    size_t start = s.ranges ? static_cast<size_t>(u->offset) : 0;
    if (start > s.body.data.size()) {
        Status::failure(FETCH_E_UNAVAIL, "Requested Range Not Satisfiable").publish();
        return nullptr;
    }
    u->offset = static_cast<int64_t>(start);
    u->length = s.size >= 0 ? s.size - u->offset : -1;
    const int64_t mtime = s.end_without_date && start == s.body.data.size() ? 0 : s.mtime;
    if (info != nullptr)
        *info = FetchUrlInfo{s.size, mtime, mtime};
    s.body.pos = start;
    s.body.ended = false;
    if (!s.fail_plan.empty())
        s.body.fail_at = static_cast<size_t>(s.calls) <= s.fail_plan.size() ? s.fail_plan[s.calls - 1] : -1;
    return fetchStreamOpen(&s.body, body_read, body_write, body_close);
}

std::string make_temp_dir(const char *tag)
{
    const char *base = getenv("TMPDIR");
    std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag +
                      ".XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return "";
    return dir;
}

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> entries_of(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const std::string &dir)
{
    for (const std::string &name : entries_of(dir)) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            chmod(path.c_str(), 0700);
            remove_tree(path);
        } else {
            unlink(path.c_str());
        }
    }
    rmdir(dir.c_str());
}

std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(fclose(f), 0);
}

// Reads everything left in fd.
std::string drain(int fd)
{
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

struct RunResult {
    int status;
    std::string console;  // everything the driver printed
    std::string leftover; // the part of the answer the driver did not read
};

// Sets the umask for a scope.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskGuard() { umask(saved_); }

private:
    mode_t saved_;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("driver_test");
        ASSERT_FALSE(dir_.empty());
        dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd_, 0);
        g_server = &server_;
    }

    void TearDown() override
    {
        g_server = nullptr;
        if (dir_fd_ >= 0)
            close(dir_fd_);
        remove_tree(dir_);
    }

    // Starts over with a fresh server (the directory stays as it is).
    Server &fresh_server()
    {
        server_ = Server{};
        return server_;
    }

    RunResult run(const std::string &answer, const char *url = kUrl, OrvaneGetFn get = fake_get,
                  bool progress = false, int dir_fd = -1)
    {
        RunResult r{-1, "", ""};
        int in[2];
        if (pipe(in) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return r;
        }
        EXPECT_EQ(write(in[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        close(in[1]);

        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        OrvaneIo io{in[0], out, dir_fd >= 0 ? dir_fd : dir_fd_, progress, get, kTestWaitMs, max_size_, space_reserve_};
        live_io_ = &io;
        r.status = orvane_run(url, io);
        live_io_ = nullptr;
        fclose(out);
        r.console.assign(text, size);
        free(text);
        r.leftover = drain(in[0]);
        close(in[0]);
        return r;
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::vector<std::string> entries() const { return entries_of(dir_); }

    std::string dir_;
    int dir_fd_ = -1;
    Server server_;
    int64_t max_size_ = kOrvaneMaxSize;
    uint64_t space_reserve_ = kOrvaneSpaceReserve;
    OrvaneIo *live_io_ = nullptr; // the running download's settings, while run() runs
};

const std::vector<std::string> kJustTheFile = {kFileName};
const std::vector<std::string> kNothing = {};

// Only the first byte counts, in either case; the rest of the line is not
// read.  Everything else, the empty line and end of input included, ends
// quietly: the prompt and nothing more, no get, no file.
TEST_F(DriverTest, TheFirstByteOfTheAnswerDecides)
{
    struct Case {
        std::string answer;
        bool download;
    };
    const Case cases[] = {
        {"y", true},       {"Y", true},      {"yes\n", true}, {"Yes please\n", true},
        {"n", false},      {"N\n", false},   {"no\n", false}, {"x", false},
        {" y\n", false},   {"\n", false},    {"", false},     {std::string("\0y", 2), false},
        {"\xff", false},   {"1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("answer '" + c.answer + "'");
        Server &server = fresh_server();
        server.body.data = "tarball";
        server.size = 7;
        RunResult r = run(c.answer);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.leftover, c.answer.empty() ? "" : c.answer.substr(1));
        if (c.download) {
            EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 7));
            EXPECT_EQ(server.calls, 1);
            EXPECT_EQ(entries(), kJustTheFile);
            EXPECT_EQ(read_file(path(kFileName)), "tarball");
            unlink(path(kFileName).c_str());
        } else {
            EXPECT_EQ(r.console, kPrompt);
            EXPECT_EQ(server.calls, 0);
            EXPECT_EQ(entries(), kNothing);
        }
    }
}

// The whole body arrives in order under the final name, written through the
// partial file beside it; the library is called as the program does: one
// get from offset 0 with the flag "S" (redirects stay on https), reads of
// the transfer buffer's size until one returns 0, one close.
TEST_F(DriverTest, DownloadsTheWholeBodyThroughThePartialFile)
{
    const std::string data = pattern_bytes(25000);
    struct Case {
        size_t piece;
    };
    const Case cases[] = {{1000}, {4096}, {1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("piece " + std::to_string(c.piece));
        Server &server = fresh_server();
        server.body.data = c.piece == 1 ? data.substr(0, 5000) : data;
        server.body.piece = c.piece;
        server.size = static_cast<int64_t>(server.body.data.size());
        std::vector<std::string> seen_during;
        server.body.during_transfer = [&] { seen_during = entries(); };

        RunResult r = run("y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, server.size));
        EXPECT_EQ(read_file(path(kFileName)), server.body.data);
        EXPECT_EQ(entries(), kJustTheFile);

        // While data flows, the partial file exists and the final name does not.
        EXPECT_EQ(seen_during, std::vector<std::string>{kPartName});
        EXPECT_EQ(server.offsets, std::vector<int64_t>{0});

        EXPECT_EQ(server.calls, 1);
        EXPECT_EQ(server.url, kUrl);
        EXPECT_EQ(server.flags, "S");
        EXPECT_TRUE(server.info_given);
        EXPECT_EQ(server.body.smallest_ask, kOrvaneTransferBufferSize);
        EXPECT_EQ(server.body.largest_ask, kOrvaneTransferBufferSize);
        EXPECT_TRUE(server.body.ended);
        EXPECT_EQ(server.body.reads_after_end, 0);
        EXPECT_EQ(server.body.closes, 1);
        unlink(path(kFileName).c_str());
    }
}

// The size is printed as reported; -1 when the server sent none, and then
// whatever arrives up to a clean end is the file.
TEST_F(DriverTest, DownloadingLineShowsTheReportedSize)
{
    const int64_t sizes[] = {-1, 3};
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        Server &server = fresh_server();
        server.body.data = "abc";
        server.size = size;
        RunResult r = run("y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, size));
        EXPECT_EQ(read_file(path(kFileName)), "abc");
    }
}

// A body without an announced size is bounded: it fails at the largest size
// the program writes, and while the free space is still above the reserve,
// which is checked again as the file grows.  An announced size above the
// largest fails before any data is read.  Nothing stays behind.
TEST_F(DriverTest, ABodyWithoutASizeIsBounded)
{
    const std::string data = pattern_bytes(3u << 20);
    struct Case {
        const char *label;
        int64_t size;
        int64_t max_size;
        bool reserve_grows; // the free space falls below the reserve while the data flows
        const char *text;
        size_t read_from, read_to; // how far the body was read when it failed
    };
    const Case cases[] = {
        {"past the largest size", -1, 100000, false, "File too large", 100000, 100000 + 4096},
        {"announced above the largest size", 200000, 100000, false, "File too large", 0, 0},
        {"free space down to the reserve", -1, kOrvaneMaxSize, true, "No space left on device", 1u << 20,
         (1u << 20) + 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Server &server = fresh_server();
        server.body.data = data;
        server.size = c.size;
        max_size_ = c.max_size;
        if (c.reserve_grows)
            server.body.during_transfer = [this] { live_io_->space_reserve = uint64_t(1) << 62; };
        RunResult r = run("y");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, c.size) + "Download failed! (" + c.text + ")\n");
        EXPECT_GE(server.body.pos, c.read_from);
        EXPECT_LE(server.body.pos, c.read_to);
        EXPECT_EQ(server.body.closes, 1);
        EXPECT_EQ(entries(), kNothing);
    }
    max_size_ = kOrvaneMaxSize;

    // A reserve above the free space stops the body before its first byte.
    Server &server = fresh_server();
    server.body.data = data;
    space_reserve_ = uint64_t(1) << 62;
    RunResult r = run("y");
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, -1) + "Download failed! (No space left on device)\n");
    EXPECT_EQ(server.body.reads, 1);
    EXPECT_EQ(entries(), kNothing);
}

// A body that does not match the announced size never counts as success:
// more data than announced ends the run at once; less (a clean end too
// early) is retried like a cut connection, and when the attempts run out
// the partial file is kept.
TEST_F(DriverTest, ABodyOfAnotherSizeThanAnnouncedFails)
{
    server_.body.data = pattern_bytes(5000);
    server_.size = 4000;
    RunResult r = run("y");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 4000) +
                             "Download failed! (More data than the server announced)\n");
    EXPECT_EQ(entries(), kNothing);
    EXPECT_EQ(server_.calls, 1);

    Server &server = fresh_server();
    server.body.data = pattern_bytes(3000);
    server.size = 4000;
    r = run("y");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(server.calls, kOrvaneMaxAttempts);
    EXPECT_EQ(server.offsets, (std::vector<int64_t>{0, 3000, 3000, 3000, 3000}));
    EXPECT_NE(r.console.find("Attempt 1 of 5 failed (Less data than the server announced) at byte "
                             "3000 of 4000; resuming there in 0.001 s.\n"),
              std::string::npos)
        << r.console;
    EXPECT_TRUE(r.console.ends_with("Download failed! (Less data than the server announced)\n"
                                    "The partial download is kept in " + kPartName +
                                    "; run the program again to resume it.\n"))
        << r.console;
    EXPECT_EQ(entries(), std::vector<std::string>{kPartName});
}

TEST_F(DriverTest, ZeroLengthBodyMakesAnEmptyFile)
{
    server_.size = 0;
    RunResult r = run("y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 0));
    EXPECT_EQ(entries(), kJustTheFile);
    struct stat st;
    ASSERT_EQ(stat(path(kFileName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(DriverTest, ALongerEarlierFileIsReplacedWholly)
{
    write_file(path(kFileName), std::string(10000, 'x'));
    server_.body.data = "short";
    server_.size = 5;
    RunResult r = run("y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path(kFileName)), "short");
    EXPECT_EQ(entries(), kJustTheFile);
}

// The console of a run whose every attempt fails the same way at byte at
// (of size): four retry lines, then the final failure.
std::string retry_lines(const std::string &text, long long at, long long size)
{
    std::string lines;
    double wait = kTestWaitMs / 1000.0;
    for (int attempt = 1; attempt < kOrvaneMaxAttempts; attempt++, wait *= 2) {
        char line[512];
        if (at > 0)
            snprintf(line, sizeof line,
                     "Attempt %d of 5 failed (%s) at byte %lld of %lld; resuming there in %g s.\n",
                     attempt, text.c_str(), at, size, wait);
        else
            snprintf(line, sizeof line, "Attempt %d of 5 failed (%s); trying again in %g s.\n",
                     attempt, text.c_str(), wait);
        lines += line;
    }
    return lines;
}

// A read that keeps failing at the same place is tried five times in all,
// each retry resuming at the bytes held; then the run fails with the read's
// own text (not what closing the stream left behind), an earlier file stays
// as it was, and the data held stays in the partial file for the next run.
TEST_F(DriverTest, ReadErrorsAreRetriedThenTheDataIsKept)
{
    struct Case {
        const char *label;
        bool earlier_file;
        ssize_t fail_at;
        const char *text;
    };
    const Case cases[] = {
        {"first read fails, no earlier file", false, 0, "Operation timed out"},
        {"fails after 3000 bytes, no earlier file", false, 3000, "Operation timed out"},
        {"fails after 9000 bytes, earlier file", true, 9000, "Connection reset by peer"},
        // A failing read is a failure even when it left no text.
        {"fails with an empty text, earlier file", true, 5000, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.earlier_file)
            write_file(path(kFileName), "the earlier download");
        Server &server = fresh_server();
        server.body.data = pattern_bytes(20000);
        server.body.piece = 1000;
        server.body.fail_at = c.fail_at;
        server.body.fail_text = c.text;
        server.body.close_text = "something the close left";
        server.size = 20000;

        RunResult r = run("y");
        EXPECT_EQ(r.status, 255);
        std::string expected = kPrompt + downloading_line(kUrl, 20000) +
                               retry_lines(c.text, c.fail_at, 20000) + "Download failed! (" +
                               c.text + ")\n";
        if (c.fail_at > 0)
            expected += "The partial download is kept in " + kPartName +
                        "; run the program again to resume it.\n";
        EXPECT_EQ(r.console, expected);
        EXPECT_EQ(server.calls, kOrvaneMaxAttempts);
        EXPECT_EQ(server.offsets, (std::vector<int64_t>{0, c.fail_at, c.fail_at, c.fail_at, c.fail_at}));
        std::vector<std::string> left;
        if (c.earlier_file)
            left.push_back(kFileName);
        if (c.fail_at > 0)
            left.push_back(kPartName);
        EXPECT_EQ(entries(), left);
        if (c.earlier_file) {
            EXPECT_EQ(read_file(path(kFileName)), "the earlier download");
        }
        if (c.fail_at > 0) {
            EXPECT_EQ(read_file(path(kPartName)).substr(0, static_cast<size_t>(c.fail_at)),
                      server.body.data.substr(0, static_cast<size_t>(c.fail_at)));
        }
        EXPECT_EQ(server.body.reads_after_end, 0);
        EXPECT_EQ(server.body.closes, kOrvaneMaxAttempts);
        unlink(path(kFileName).c_str());
        unlink(path(kPartName).c_str());
    }
}

// Connections that break and then hold: each retry asks for the rest, the
// pieces join into the whole file, and one line per retry says where it
// resumes.  A get that fails transiently (refused, 503, a time-out) is
// retried the same way.
TEST_F(DriverTest, CutTransfersResumeWhereTheyStopped)
{
    struct Case {
        const char *label;
        std::vector<ssize_t> plan;
        int refused;
        std::vector<int64_t> offsets;
    };
    const Case cases[] = {
        {"cut once", {7000}, 0, {0, 7000}},
        {"cut three times", {3000, 11000, 11000, -1}, 0, {0, 3000, 11000, 11000}},
        {"cut on the last but one attempt", {1000, 2000, 3000, 4000}, 0, {0, 1000, 2000, 3000, 4000}},
        {"refused twice, then cut once", {-1, -1, 5000}, 2, {0, 0, 0, 5000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Server &server = fresh_server();
        server.body.data = pattern_bytes(20000);
        server.size = 20000;
        server.fail_plan = c.plan;
        server.refuse = "Connection refused";
        server.refuse_calls = c.refused;
        RunResult r = run("y");
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(server.offsets, c.offsets);
        EXPECT_EQ(read_file(path(kFileName)), server.body.data);
        EXPECT_EQ(entries(), kJustTheFile);
        unlink(path(kFileName).c_str());
    }

    Server &server = fresh_server();
    server.body.data = pattern_bytes(20000);
    server.size = 20000;
    server.fail_plan = {-1, 7000};
    server.refuse = "Service Unavailable";
    server.refuse_code = FETCH_E_TEMP;
    server.refuse_calls = 1;
    RunResult r = run("y");
    EXPECT_EQ(r.console, kPrompt + "Attempt 1 of 5 failed (Service Unavailable); trying again in 0.001 s.\n" +
                             downloading_line(kUrl, 20000) +
                             "Attempt 2 of 5 failed (Connection reset by peer) at byte 7000 of 20000; "
                             "resuming there in 0.002 s.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path(kFileName)), server.body.data);
}

// What is not retried: a refusal by the server (4xx), a certificate that
// does not verify, an unknown host.  One get, the library's text, 255.
TEST_F(DriverTest, FinalFailuresAreNotRetried)
{
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {FETCH_E_UNAVAIL, "Not Found"},
        {FETCH_E_AUTH, "downloads.example.test: certificate verify failed: unable to get local issuer certificate"},
        {FETCH_E_AUTH, "Forbidden"},
        {FETCH_E_RESOLV, "Host not found"},
        {FETCH_E_PROTO, "Protocol error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Server &server = fresh_server();
        server.refuse = c.text;
        server.refuse_code = c.code;
        RunResult r = run("y");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.console, kPrompt + "Could not contact download server! (" + c.text + ")\n");
        EXPECT_EQ(server.calls, 1);
        EXPECT_EQ(entries(), kNothing);
    }
}

// A retry is trusted only when its answer continues the first: a server
// that sends the whole file again (200), or a file whose date or size
// changed, makes the download start over from the first byte.
TEST_F(DriverTest, ARetryWhoseAnswerDiffersStartsOver)
{
    const std::string first = pattern_bytes(20000);
    const std::string second = random_bytes(24000, 5);
    struct Case {
        const char *label;
        bool ranges;
        bool changes;
        const char *line;
    };
    const Case cases[] = {
        {"whole file again", false, false, "The server sent the whole file again; starting over.\n"},
        {"file changed", true, true, "The file on the server has changed; starting over.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Server &server = fresh_server();
        server.body.data = first;
        server.size = 20000;
        server.ranges = c.ranges;
        server.fail_plan = {6000};
        if (c.changes)
            server.before_call = [&server, &second](int call) {
                if (call == 2) {
                    server.body.data = second;
                    server.size = 24000;
                    server.mtime += 60;
                }
            };
        RunResult r = run("y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000) +
                                 "Attempt 1 of 5 failed (Connection reset by peer) at byte 6000 of "
                                 "20000; resuming there in 0.001 s.\n" +
                                 c.line);
        EXPECT_EQ(read_file(path(kFileName)), server.body.data);
        EXPECT_EQ(entries(), kJustTheFile);
        // A range that no longer fits is asked again from the start.
        const std::vector<int64_t> asked = c.ranges ? std::vector<int64_t>{0, 6000, 0} : std::vector<int64_t>{0, 6000};
        EXPECT_EQ(server.offsets, asked);
        unlink(path(kFileName).c_str());
    }
}

// A run that gave up keeps its data; the next run resumes from it when the
// server's answer matches, says so, and asks only for the rest.  When the
// file changed meanwhile (another date, another size, or shorter than the
// data held, which the server refuses as a range), it starts over.
TEST_F(DriverTest, TheNextRunResumesTheKeptData)
{
    const std::string data = pattern_bytes(20000);
    const std::string other = random_bytes(15000, 9);
    struct Case {
        const char *label;
        std::string data;
        int64_t mtime;
        std::vector<int64_t> offsets;
        const char *line;
    };
    const Case cases[] = {
        {"unchanged", data, 1700000000, {8000}, "Resuming the interrupted download at byte 8000 of 20000.\n"},
        {"newer", data, 1700000100, {8000, 0}, "The file on the server has changed; starting over.\n"},
        {"shorter", other.substr(0, 5000), 1700000000, {8000, 0},
         "The file on the server has changed; starting over.\n"},
        {"other size", other, 1700000000, {8000, 0}, "The file on the server has changed; starting over.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Server &server = fresh_server();
        server.body.data = data;
        server.size = 20000;
        server.body.fail_at = 8000;
        RunResult r = run("y");
        ASSERT_EQ(r.status, 255);
        ASSERT_EQ(entries(), std::vector<std::string>{kPartName});

        Server &again = fresh_server();
        again.body.data = c.data;
        again.size = static_cast<int64_t>(c.data.size());
        again.mtime = c.mtime;
        r = run("y");
        EXPECT_EQ(r.status, 0);
        // A refused range shows before any answer was accepted.
        if (c.data.size() < 8000)
            EXPECT_EQ(r.console, kPrompt + c.line + downloading_line(kUrl, again.size));
        else
            EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, again.size) + c.line);
        EXPECT_EQ(again.offsets, c.offsets);
        EXPECT_EQ(read_file(path(kFileName)), c.data);
        EXPECT_EQ(entries(), kJustTheFile);
        unlink(path(kFileName).c_str());
    }
}

// A partial file that is not plainly ours is never followed, resumed or
// written through: a link to another file, a second link to a file, a fifo,
// a file without the trailer this program writes.  The run starts afresh
// and what the name pointed at stays as it was.
TEST_F(DriverTest, APartialFileNotOursIsNotUsed)
{
    const std::string data = pattern_bytes(20000);
    // A valid-looking kept download of 8000 bytes of the same file.
    server_.body.data = data;
    server_.size = 20000;
    server_.body.fail_at = 8000;
    ASSERT_EQ(run("y").status, 255);
    const std::string kept = read_file(path(kPartName));
    ASSERT_GT(kept.size(), 8000u);
    ASSERT_EQ(unlink(path(kPartName).c_str()), 0);

    std::string elsewhere = make_temp_dir("driver_elsewhere");
    ASSERT_FALSE(elsewhere.empty());
    const std::string target = elsewhere + "/target";
    struct Case {
        const char *label;
        std::function<void()> make;
        bool target_stays;
    };
    const Case cases[] = {
        {"symbolic link to a kept download",
         [&] {
             write_file(target, kept);
             ASSERT_EQ(symlink(target.c_str(), path(kPartName).c_str()), 0);
         },
         true},
        {"dangling symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), path(kPartName).c_str()), 0); },
         false},
        {"second link to a kept download",
         [&] {
             write_file(target, kept);
             ASSERT_EQ(link(target.c_str(), path(kPartName).c_str()), 0);
         },
         true},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path(kPartName).c_str(), 0600), 0); }, false},
        {"no trailer", [&] { write_file(path(kPartName), data.substr(0, kept.size())); }, false},
        {"trailer altered",
         [&] {
             std::string bad = kept;
             bad[8000 + 3] ^= 1;
             write_file(path(kPartName), bad);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.make();
        Server &server = fresh_server();
        server.body.data = data;
        server.size = 20000;
        RunResult r = run("y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000));
        EXPECT_EQ(server.offsets, std::vector<int64_t>{0});
        EXPECT_EQ(read_file(path(kFileName)), data);
        EXPECT_EQ(entries(), kJustTheFile);
        if (c.target_stays)
            EXPECT_EQ(read_file(target), kept);
        else
            EXPECT_EQ(access(target.c_str(), F_OK), -1);
        unlink(path(kFileName).c_str());
        unlink(target.c_str());
    }
    remove_tree(elsewhere);
}

// Without a Last-Modified date nothing can tell a changed file of the same
// size, so data is never resumed: a retry starts over, an interrupted run
// keeps nothing, and a partial file whose trailer has no date (as an
// earlier version of the program kept) is not resumed.  The file is never
// spliced from two versions.
TEST_F(DriverTest, DataIsResumedOnlyAgainstADate)
{
    const std::string data = pattern_bytes(20000);
    const std::string changed = random_bytes(20000, 11);

    Server &server = fresh_server();
    server.body.data = data;
    server.size = 20000;
    server.mtime = 0;
    server.fail_plan = {6000};
    RunResult r = run("y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000) +
                             "Attempt 1 of 5 failed (Connection reset by peer); trying again in 0.001 s.\n");
    EXPECT_EQ(server.offsets, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(read_file(path(kFileName)), data);
    unlink(path(kFileName).c_str());

    Server &interrupted = fresh_server();
    interrupted.body.data = data;
    interrupted.size = 20000;
    interrupted.mtime = 0;
    interrupted.body.piece = 1000;
    interrupted.body.during_transfer = [] { raise(SIGINT); };
    r = run("y");
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000) + "Download interrupted.\n");
    EXPECT_EQ(entries(), kNothing);

    // 8000 bytes of the old file, with the trailer the program wrote before
    // it required a date: size 20000, date 0.
    char trailer[129];
    snprintf(trailer, sizeof trailer, "%-127s\n", "orvane-trial partial download: size 20000, modified 0");
    write_file(path(kPartName), data.substr(0, 8000) + std::string(trailer, 128));
    Server &after = fresh_server();
    after.body.data = changed;
    after.size = 20000;
    after.mtime = 0;
    r = run("y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000));
    EXPECT_EQ(after.offsets, std::vector<int64_t>{0});
    EXPECT_EQ(read_file(path(kFileName)), changed);
    EXPECT_EQ(entries(), kJustTheFile);
}

// A kept download that already holds the whole file: the server refuses the
// range at the end, confirming the size without a date, and the file is
// finished and installed as it is.
TEST_F(DriverTest, AKeptDownloadThatIsCompleteIsFinished)
{
    const std::string data = pattern_bytes(2000);
    Server &server = fresh_server();
    server.body.data = data;
    server.size = 2000;
    server.body.piece = 1000;
    // Raised as the second read begins: both pieces arrive, then the run ends.
    server.body.during_transfer = [] { raise(SIGTERM); };
    RunResult r = run("y");
    ASSERT_EQ(r.status, 128 + SIGTERM);
    ASSERT_EQ(entries(), std::vector<std::string>{kPartName});

    Server &again = fresh_server();
    again.body.data = data;
    again.size = 2000;
    again.end_without_date = true;
    r = run("y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 2000) +
                             "Resuming the interrupted download at byte 2000 of 2000.\n");
    EXPECT_EQ(again.offsets, std::vector<int64_t>{2000});
    EXPECT_EQ(read_file(path(kFileName)), data);
    EXPECT_EQ(entries(), kJustTheFile);
}

// SIGINT and SIGTERM end the download cleanly: status 128 + the signal, one
// line saying so, the data held kept for the next run (which resumes it);
// the handlers and the library's restart setting are as before afterwards.
TEST_F(DriverTest, ASignalInterruptsAndTheNextRunResumes)
{
    const std::string data = pattern_bytes(20000);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Server &server = fresh_server();
        server.body.data = data;
        server.size = 20000;
        server.body.piece = 1000;
        // Raised as the second read begins: two pieces arrive.
        server.body.during_transfer = [sig] { raise(sig); };
        RunResult r = run("y");
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000) +
                                 "Download interrupted; run the program again to resume it.\n");
        EXPECT_EQ(entries(), std::vector<std::string>{kPartName});
        struct sigaction now;
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
        EXPECT_EQ(fetchRestartCalls, 1);

        Server &again = fresh_server();
        again.body.data = data;
        again.size = 20000;
        r = run("y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000) +
                                 "Resuming the interrupted download at byte 2000 of 20000.\n");
        EXPECT_EQ(again.offsets, std::vector<int64_t>{2000});
        EXPECT_EQ(read_file(path(kFileName)), data);
        EXPECT_EQ(entries(), kJustTheFile);
        unlink(path(kFileName).c_str());
    }

    // Interrupted before any data: nothing to keep.
    server_ = Server{};
    server_.body.data = data;
    server_.size = 20000;
    server_.before_call = [](int) { raise(SIGINT); };
    RunResult r = run("y");
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(r.console.ends_with("Download interrupted.\n")) << r.console;
    EXPECT_EQ(entries(), kNothing);
}

// No path leaves a descriptor open: a clean run, one that gives up and keeps
// its data, one interrupted, one that resumes, one that starts over.
TEST_F(DriverTest, NoPathLeavesADescriptorOpen)
{
    const std::string data = pattern_bytes(20000);
    const size_t before = orvtest::count_open_fds();
    struct Step {
        const char *label;
        ssize_t fail_at;
        bool interrupt;
        int64_t mtime;
    };
    const Step steps[] = {
        {"clean", -1, false, 1700000000},  {"gives up", 6000, false, 1700000000},
        {"resumes", -1, false, 1700000000}, {"interrupted", -1, true, 1700000000},
        {"starts over", -1, false, 1700000500},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        Server &server = fresh_server();
        server.body.data = data;
        server.size = 20000;
        server.mtime = step.mtime;
        server.body.fail_at = step.fail_at;
        if (step.interrupt)
            server.body.during_transfer = [] { raise(SIGINT); };
        run("y");
        EXPECT_EQ(orvtest::count_open_fds(), before) << orvtest::describe_open_fds();
    }
    EXPECT_EQ(read_file(path(kFileName)), data);
}

// Limits the size of files this process writes, for a scope.  A write past
// the limit fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = (saved_.rlim_max == RLIM_INFINITY || saved_.rlim_max >= bytes) &&
              setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_;
    sighandler_t old_handler_;
    bool ok_;
};

// A write that fails (here: the file may not grow past 1000 bytes, so the
// first write is cut short and the next one fails) ends the download with the
// system's text and 255; the earlier file survives, no temporary remains.
TEST_F(DriverTest, FailedWriteReportsTheSystemText)
{
    write_file(path(kFileName), "the earlier download");
    server_.body.data = pattern_bytes(20000);
    server_.size = 20000;
    RunResult r;
    {
        FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok()) << "cannot lower the file size limit";
        r = run("y");
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.console, kPrompt + downloading_line(kUrl, 20000) + "Download failed! (" +
                             strerror(EFBIG) + ")\n");
    EXPECT_EQ(entries(), kJustTheFile);
    EXPECT_EQ(read_file(path(kFileName)), "the earlier download");
    EXPECT_EQ(server_.body.closes, 1);
}

// A directory that cannot take the temporary file: the message names the
// output file, status 255, no "Downloading" line, and the stream is released.
TEST_F(DriverTest, UnwritableDirectoryCannotOpenTheFile)
{
    struct Case {
        const char *label;
        bool removed; // else read-only by its mode (not a barrier for root)
    };
    std::vector<Case> cases = {{"directory removed while open", true}};
    if (geteuid() != 0)
        cases.push_back({"directory without write permission", false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string sub = path("target");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        int sub_fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(sub_fd, 0);
        if (c.removed)
            ASSERT_EQ(rmdir(sub.c_str()), 0);
        else
            ASSERT_EQ(chmod(sub.c_str(), 0500), 0);

        Server &server = fresh_server();
        server.body.data = "tarball";
        server.size = 7;
        RunResult r = run("y", kUrl, fake_get, false, sub_fd);
        close(sub_fd);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.console, kPrompt + "Could not open file: " + kFileName + "\n");
        EXPECT_EQ(server.body.reads, 0);
        EXPECT_EQ(server.body.closes, 1);
        if (!c.removed) {
            EXPECT_EQ(entries_of(sub), kNothing);
            chmod(sub.c_str(), 0700);
            rmdir(sub.c_str());
        }
    }
}

// The output file gets 0666 less the umask, whatever the umask.
TEST_F(DriverTest, FileModeIsTheUmasksChoice)
{
    struct Case {
        mode_t mask;
        mode_t mode;
    };
    const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}, {0777, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.mask));
        Server &server = fresh_server();
        server.body.data = "tarball";
        server.size = 7;
        RunResult r;
        {
            UmaskGuard guard(c.mask);
            r = run("y");
        }
        EXPECT_EQ(r.status, 0);
        struct stat st;
        ASSERT_EQ(stat(path(kFileName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        unlink(path(kFileName).c_str());
    }
}

// A get that fails prints the library's last error and ends with 255
// before any file is touched.
TEST_F(DriverTest, FailedGetReportsTheLibrarysError)
{
    // The real get, on a URL the library refuses.
    RunResult r = run("y", "gopher://downloads.example.test/x", fetchGet);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.console, kPrompt + "Could not contact download server! (Invalid URL scheme)\n");
    EXPECT_EQ(entries(), kNothing);

    // A refused connection may be passing: tried five times in all.
    server_.refuse = "Connection refused";
    r = run("Y");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.console, kPrompt + retry_lines("Connection refused", 0, 0) +
                             "Could not contact download server! (Connection refused)\n");
    EXPECT_EQ(server_.calls, kOrvaneMaxAttempts);
    EXPECT_EQ(entries(), kNothing);
}

// The whole road through the real library, with a file URL as the source.
TEST_F(DriverTest, DownloadsThroughTheRealLibrary)
{
    const std::string data = pattern_bytes(20000);
    std::string source_dir = make_temp_dir("driver_source");
    ASSERT_FALSE(source_dir.empty());
    std::string source = source_dir + "/tarball.bin";
    write_file(source, data);
    std::string url = "file://" + source;

    RunResult r = run("y", url.c_str(), fetchGet);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, kPrompt + downloading_line(url, 20000));
    EXPECT_EQ(read_file(path(kFileName)), data);
    EXPECT_EQ(entries(), kJustTheFile);
    remove_tree(source_dir);
}

// The progress display, when asked for, follows the "Downloading" line and
// ends its line; the file is the same.
TEST_F(DriverTest, ProgressDisplayOnlyAddsAFinalLine)
{
    server_.body.data = pattern_bytes(10000);
    server_.size = 10000;
    RunResult r = run("y", kUrl, fake_get, true);
    EXPECT_EQ(r.status, 0);
    std::string head = kPrompt + downloading_line(kUrl, 10000);
    ASSERT_EQ(r.console.compare(0, head.size(), head), 0) << r.console;
    std::string rest = r.console.substr(head.size());
    EXPECT_NE(rest.find("100%"), std::string::npos) << rest;
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(read_file(path(kFileName)), server_.body.data);
}

TEST(DriverProgress, FormatsByteCounts)
{
    struct Case {
        double bytes;
        const char *text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048576, "1.0 MiB"},
        {5.5 * 1024 * 1024 * 1024, "5.5 GiB"},
        {3.0 * 1024 * 1024 * 1024 * 1024 * 1024, "3072.0 TiB"},
    };
    for (const Case &c : cases) {
        char buf[32];
        progress_format_bytes(buf, sizeof buf, c.bytes);
        EXPECT_STREQ(buf, c.text) << c.bytes;
    }
}

// The URL buffer holds 95 characters: a host of up to 33 characters keeps
// the whole file name, a longer one cuts the URL at 95.
TEST(DriverUrl, BuildsAndCutsAt95Characters)
{
    const std::string hosts[] = {
        "downloads.orvane.com", "", std::string(33, 'a'), std::string(34, 'b'),
        std::string(40, 'c'),   std::string(200, 'd'),
    };
    for (const std::string &host : hosts) {
        SCOPED_TRACE("host of " + std::to_string(host.size()) + " characters");
        std::string full = "https://" + host + "/Orvane/releases/" + kFileName;
        char buf[kOrvaneUrlMax + 1 + 32];
        memset(buf, 'Z', sizeof buf);
        orvane_build_url(buf, host.c_str());
        EXPECT_EQ(std::string(buf), full.substr(0, 95));
        EXPECT_EQ(std::string(buf + kOrvaneUrlMax + 1, 32), std::string(32, 'Z'))
            << "wrote past the 96-byte buffer";
    }
    char buf[kOrvaneUrlMax + 1];
    orvane_build_url(buf, "downloads.orvane.com");
    EXPECT_STREQ(buf, "https://downloads.orvane.com/Orvane/releases/"
                      "Orvane-IDE-latest-linux-x86_64.tar.gz");
    orvane_build_url(buf, std::string(33, 'a').c_str());
    EXPECT_EQ(strlen(buf), 95u);
    EXPECT_TRUE(std::string(buf).ends_with(kFileName));
}

// The built program as a user runs it, declining: only the prompt, status
// 0, nothing on standard error, no file in the current directory.
TEST(DriverProgram, DecliningPrintsOnlyThePrompt)
{
    const std::string answers[] = {"n\n", "", "\n", "q"};
    for (const std::string &answer : answers) {
        SCOPED_TRACE("answer '" + answer + "'");
        std::string dir = make_temp_dir("driver_program");
        ASSERT_FALSE(dir.empty());
        int in[2], out[2], err[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(120);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                close(fd);
            execl(ORVANE_TEST_DRIVER, ORVANE_TEST_DRIVER, static_cast<char *>(nullptr));
            _exit(121);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        EXPECT_EQ(write(in[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        close(in[1]);
        std::string stdout_text = drain(out[0]);
        std::string stderr_text = drain(err[0]);
        close(out[0]);
        close(err[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(stdout_text, kPrompt);
        EXPECT_EQ(stderr_text, "");
        EXPECT_EQ(entries_of(dir), kNothing);
        remove_tree(dir);
    }
}

} // namespace
