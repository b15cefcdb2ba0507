// SPDX-License-Identifier: MIT
// The body reader over a real loopback TCP connection whose server end the
// test writes: framing, early ends, failures, read-ahead bounds and what
// happens to the connection on close.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fetch/error.h"
#include "fetch/result.h"
#include "http/body.h"
#include "net/cache.h"
#include "net/io.h"
#include "support/scoped.h"
#include "support/tcp_pair.h"
#include "support/results.h"

using namespace orvfetch;

// Lets the out-of-memory test ask for an impossible buffer under
// AddressSanitizer, which would otherwise abort instead of failing the call.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

const char EARLY_END[] = "Connection closed before end of body";

// A body stream over the client end of a loopback connection.
struct Body {
    orvtest::TcpPair pair;
    FetchConn *conn = nullptr;
    FetchStream *stream = nullptr;

    Body(bool chunked, bool reuse, int64_t length)
    {
        FetchConnPtr owned = fetch_conn_new(pair.take_client());
        conn = owned.get();
        if (conn != nullptr)
            stream = orvtest::last(http_body_open(std::move(owned), chunked, reuse, length));
    }
    ~Body() { close(); }
    void close()
    {
        fetchStreamClose(stream);
        stream = nullptr;
    }
    HttpBodyReader *reader() const { return static_cast<HttpBodyReader *>(stream->context); }

    // One read of up to n bytes; what it hands out is appended to *data.
    ssize_t read(size_t n, std::string *data)
    {
        std::string buf(n, '\0');
        ssize_t r = fetchStreamRead(stream, buf.data(), n);
        if (r > 0)
            data->append(buf, 0, size_t(r));
        return r;
    }

    // Reads in the given sizes (the last one repeated) until a read yields
    // 0 or less; returns everything handed out and stores that last result.
    std::string read_to_end(const std::vector<size_t> &sizes, ssize_t *last)
    {
        std::string data;
        for (size_t i = 0;; i++) {
            *last = read(sizes[std::min(i, sizes.size() - 1)], &data);
            if (*last <= 0)
                return data;
        }
    }
};

// Marks the last error, so that a test sees whether the reader set one.
void set_stale_error()
{
    Status::failure(FETCH_E_UNKNOWN, "stale").publish();
}

// Bounds every connection read for the tests that keep the server end open,
// so that a reader that wrongly waits for more fails the test instead of
// hanging it.  Generous: a correct reader never waits here.
constexpr int kReadBoundSeconds = 20;

struct FramingCase {
    const char *name;
    bool chunked;
    int64_t length;
    std::string wire;            // sent by the server, which then ends the stream
    std::vector<size_t> reads;   // sizes of the reads, the last one repeated
    std::vector<ssize_t> results; // results of the reads; the last repeats for ever
    std::string data;            // bytes handed out in all
    int error;                   // last error after a final -1 (0: the stale one stays)
};

std::string chunk(const std::string &size_line, const std::string &data)
{
    return size_line + "\r\n" + data + "\r\n";
}

const std::string ALPHABET26 = "abcdefghijklmnopqrstuvwxyz";
const std::string LAST = "0\r\n\r\n";

const FramingCase FRAMING_CASES[] = {
    // Announced length.
    {"length", false, 10, "0123456789", {4096}, {10, 0}, "0123456789", 0},
    {"length zero", false, 0, "", {4096}, {0}, "", 0},
    {"split reads", false, 10, "0123456789", {3, 4096}, {3, 7, 0}, "0123456789", 0},
    {"one byte at a time", false, 3, "abc", {1}, {1, 1, 1, 0}, "abc", 0},
    // Ended by the close.
    {"close-delimited", false, -1, "hello world", {4096}, {11, 0}, "hello world", 0},
    {"close-delimited split", false, -1, "hello", {3, 4096}, {3, 2, 0}, "hello", 0},
    {"close-delimited empty", false, -1, "", {4096}, {0}, "", 0},
    // Chunked.
    {"chunked", true, -1, chunk("5", "hello") + LAST, {4096}, {5, 0}, "hello", 0},
    {"chunks split", true, -1, chunk("3", "abc") + chunk("4", "defg") + LAST, {2, 4096}, {2, 5, 0},
     "abcdefg", 0},
    {"extension", true, -1, chunk("1A;name=value", ALPHABET26) + LAST, {4096}, {26, 0}, ALPHABET26, 0},
    {"size then space", true, -1, chunk("1a ", ALPHABET26) + LAST, {4096}, {26, 0}, ALPHABET26, 0},
    {"size with bare LF", true, -1, "15\n" + std::string(21, 'x') + "\r\n" + LAST, {4096}, {21, 0},
     std::string(21, 'x'), 0},
    {"leading zeros", true, -1, chunk("00000000000000000005", "hello") + LAST, {4096}, {5, 0}, "hello", 0},
    {"no line after last chunk", true, -1, chunk("5", "hello") + "0\r\n", {4096}, {5, 0}, "hello", 0},
    {"chunked and length", true, 7, chunk("5", "hello") + chunk("5", "world") + LAST, {4096}, {7, 0},
     "hellowo", 0},
    // Invalid chunk-size lines.
    {"one-byte size line", true, -1, "5\nhello\r\n" + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"CR alone as size line", true, -1, "\r\n" + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"space before size", true, -1, chunk(" 5", "hello") + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"0x prefix", true, -1, chunk("0x5", "hello") + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"letter g", true, -1, chunk("5g", "hello") + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"extension only", true, -1, chunk(";x", "hello") + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"size of 2^63", true, -1, "8000000000000000\r\nabc", {4096}, {-1}, "", FETCH_E_PROTO},
    {"size of 17 digits", true, -1, "10000000000000000\r\nabc", {4096}, {-1}, "", FETCH_E_PROTO},
    {"bad size after a chunk", true, -1, chunk("3", "abc") + "zz\r\n", {4096}, {3, -1}, "abc",
     FETCH_E_PROTO},
    // Bad chunk endings: the bytes of that chunk are not handed out.
    {"bare LF after data", true, -1, "5\r\nhello\n" + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"letters after data", true, -1, "5\r\nhelloXY" + LAST, {4096}, {-1}, "", FETCH_E_PROTO},
    {"bad ending after a chunk", true, -1, chunk("3", "abc") + "5\r\nhelloXY", {4096}, {3, -1}, "abc",
     FETCH_E_PROTO},
    // Early ends.
    {"short of length", false, 10, "01234", {4096}, {5, -1}, "01234", FETCH_E_ABORT},
    {"short of length, split", false, 10, "01234", {3, 4096}, {3, 2, -1}, "01234", FETCH_E_ABORT},
    {"nothing of length", false, 10, "", {4096}, {-1}, "", FETCH_E_ABORT},
    {"inside a chunk", true, -1, "5\r\nhel", {4096}, {3, -1}, "hel", FETCH_E_ABORT},
    {"inside a later chunk", true, -1, chunk("3", "abc") + "4\r\nde", {4096}, {5, -1}, "abcde",
     FETCH_E_ABORT},
    {"before last chunk", true, -1, chunk("5", "hello"), {4096}, {5, -1}, "hello", FETCH_E_ABORT},
    {"before chunk ending", true, -1, "5\r\nhello", {4096}, {-1}, "", FETCH_E_ABORT},
    {"inside chunk ending", true, -1, "5\r\nhello\r", {4096}, {-1}, "", FETCH_E_ABORT},
    {"no chunk at all", true, -1, "", {4096}, {-1}, "", FETCH_E_ABORT},
    // A range's length with chunks: the last chunk before it is an early
    // end, however orderly.
    {"last chunk short of length", true, 100, chunk("5", "hello") + LAST, {4096}, {5, -1}, "hello",
     FETCH_E_ABORT},
    {"last chunk with nothing of length", true, 10, LAST, {4096}, {-1}, "", FETCH_E_ABORT},
    {"chunk of 2^32 is not the last", true, -1, "100000000\r\nabc", {4096}, {3, -1}, "abc",
     FETCH_E_ABORT},
};

void PrintTo(const FramingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReadsAsFramed)
{
    const FramingCase &c = GetParam();
    Body body(c.chunked, false, c.length);
    ASSERT_NE(body.stream, nullptr);
    body.pair.send(c.wire);
    body.pair.end();
    set_stale_error();

    std::string data;
    for (size_t i = 0; i < c.results.size(); i++) {
        SCOPED_TRACE("read " + std::to_string(i));
        EXPECT_EQ(body.read(c.reads[std::min(i, c.reads.size() - 1)], &data), c.results[i]);
    }
    EXPECT_EQ(data, c.data);
    // The end, or the failure, is final.
    EXPECT_EQ(body.read(4096, &data), c.results.back());
    EXPECT_EQ(body.read(4096, &data), c.results.back());
    EXPECT_EQ(data, c.data);

    if (c.error == 0) {
        EXPECT_EQ(fetchLastErrCode, FETCH_E_UNKNOWN);
        EXPECT_STREQ(fetchLastErrString, "stale");
    } else {
        EXPECT_EQ(fetchLastErrCode, c.error);
        EXPECT_STREQ(fetchLastErrString, c.error == FETCH_E_ABORT ? EARLY_END : "Protocol error");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(FRAMING_CASES),
                         [](const ::testing::TestParamInfo<FramingCase> &info) {
                             std::string name = info.param.name;
                             std::replace_if(name.begin(), name.end(),
                                             [](char ch) { return !isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return name;
                         });

TEST(BodyReader, StopsAtAnnouncedLengthWithoutReadingOn)
{
    orvtest::ScopedSettings settings;
    fetchTimeout = kReadBoundSeconds;
    Body body(false, false, 10);
    ASSERT_NE(body.stream, nullptr);
    body.pair.send("0123456789abcdefghij"); // the stream stays open
    std::string data;
    EXPECT_EQ(body.read(4096, &data), 10);
    EXPECT_EQ(body.read(4096, &data), 0); // would block if it touched the socket
    EXPECT_EQ(data, "0123456789");
    std::string rest(10, '\0');
    size_t got = 0;
    while (got < rest.size()) {
        ssize_t n = orvtest::last(fetch_conn_read(body.conn, rest.data() + got, rest.size() - got));
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    EXPECT_EQ(rest, "abcdefghij");
}

// Whatever the reads ask for, the reader of a body with a length never takes
// bytes that follow the body: the next response on the connection stays
// intact.  A chunked body is read as it arrives (its end shows only in its
// bytes), so bytes after it stay with the reader and the connection is not
// reused (see CloseBehaviour).
TEST(BodyReader, LeavesTheNextResponseOnTheConnection)
{
    const std::string body70k(70000, 'b');
    const std::string cases[] = {"hello", body70k};
    orvtest::ScopedSettings settings;
    fetchTimeout = kReadBoundSeconds;
    for (const std::string &wire : cases) {
        for (size_t size : {size_t(1), size_t(4096), size_t(100000)}) {
            SCOPED_TRACE(std::to_string(wire.size()) + " bytes, read " + std::to_string(size));
            Body body(false, false, int64_t(wire.size()));
            ASSERT_NE(body.stream, nullptr);
            body.pair.feed(wire + "HTTP/1.1 200 OK\r\n", false);
            ssize_t last;
            EXPECT_EQ(body.read_to_end({size}, &last), wire);
            EXPECT_EQ(last, 0);
            ASSERT_EQ(orvtest::last(fetch_conn_getline(body.conn)), 0);
            EXPECT_STREQ(body.conn->line, "HTTP/1.1 200 OK\r");
        }
    }
}

// A body of many small chunks, read in pieces that end inside size lines,
// data and CR LFs alike, and sent in pieces that split them too.
TEST(BodyReader, SmallChunksInAnySplit)
{
    std::string wire, payload;
    for (int i = 0; i < 3000; i++) {
        std::string data(size_t(1 + i % 37), char('a' + i % 26));
        char line[32];
        snprintf(line, sizeof line, "%zx%s", data.size(), i % 5 == 0 ? ";ext=1" : "");
        wire += chunk(line, data);
        payload += data;
    }
    wire += LAST;
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE("read " + std::to_string(piece));
        Body body(true, false, -1);
        ASSERT_NE(body.stream, nullptr);
        // Sent in odd pieces while the reader runs.
        std::thread sender([&] {
            for (size_t at = 0; at < wire.size(); at += 1001) {
                body.pair.send(wire.substr(at, 1001));
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            body.pair.end();
        });
        ssize_t last;
        std::string data = body.read_to_end({piece}, &last);
        sender.join();
        EXPECT_EQ(last, 0);
        EXPECT_TRUE(data == payload);
    }
}

// Bodies larger than the socket buffers and the read-ahead, read in sizes
// that cross the reader's buffer in every way: the bytes arrive in order,
// none lost or repeated.
TEST(BodyReader, LargeBodiesInEveryReadPattern)
{
    std::string payload(300 * 1024 + 7, '\0');
    uint32_t x = 12345;
    for (char &ch : payload) {
        x = x * 1103515245 + 12345;
        ch = char(x >> 24);
    }
    std::string chunked;
    const size_t sizes[] = {1, 70000, 5000, 65536, 3, 100000};
    for (size_t at = 0, i = 0; at < payload.size(); i++) {
        size_t n = std::min(sizes[i % std::size(sizes)], payload.size() - at);
        char line[32];
        snprintf(line, sizeof line, "%zx", n);
        chunked += chunk(line, payload.substr(at, n));
        at += n;
    }
    chunked += LAST;

    const std::vector<std::vector<size_t>> patterns = {
        {4096}, {3, 4096}, {100000}, {1, 70000, 5, 65536}, {65535, 65537}};
    for (int framing = 0; framing < 3; framing++) {
        for (const auto &pattern : patterns) {
            SCOPED_TRACE("framing " + std::to_string(framing) + ", first read " +
                         std::to_string(pattern[0]));
            bool is_chunked = framing == 2;
            Body body(is_chunked, false, framing == 0 ? int64_t(payload.size()) : -1);
            ASSERT_NE(body.stream, nullptr);
            body.pair.feed(is_chunked ? chunked : payload, true);
            ssize_t last;
            std::string data = body.read_to_end(pattern, &last);
            EXPECT_EQ(last, 0);
            EXPECT_EQ(data.size(), payload.size());
            EXPECT_TRUE(data == payload);
        }
    }
}

TEST(BodyReader, ReadFailureKeepsTheConnectionLayersError)
{
    // Bytes that arrived with the head are handed out without waiting; the
    // next read has to wait, and a negative time-out fails it at once.
    Body body(false, false, 10);
    ASSERT_NE(body.stream, nullptr);
    body.pair.send("head\r\n01234");
    ASSERT_EQ(orvtest::last(fetch_conn_getline(body.conn)), 0);
    set_stale_error();
    std::string data;
    ssize_t first = 0, second = 0;
    {
        orvtest::ScopedSettings settings;
        fetchTimeout = -1;
        first = body.read(4096, &data);
        second = body.read(4096, &data);
    }
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(data, "01234");
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);
    body.pair.send("56789");
    EXPECT_EQ(body.read(4096, &data), -1);
}

TEST(BodyReader, OverlongSizeLineIsProtocolError)
{
    Body body(true, false, -1);
    ASSERT_NE(body.stream, nullptr);
    body.pair.feed("5;" + std::string(FETCH_LINE_MAX, 'x') + "\r\nhello\r\n" + LAST, true);
    std::string data;
    EXPECT_EQ(body.read(4096, &data), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_PROTO);
    EXPECT_STREQ(fetchLastErrString, "Protocol error");
}

TEST(BodyReader, ReadFailureWithoutRecordedErrorSetsOneFromErrno)
{
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "length");
        Body body(chunked, false, chunked ? -1 : 10);
        ASSERT_NE(body.stream, nullptr);
        body.pair.reset();
        set_stale_error();
        std::string data;
        EXPECT_EQ(body.read(4096, &data), -1);
        EXPECT_EQ(fetchLastErrCode, FETCH_E_ABORT);
        EXPECT_STREQ(fetchLastErrString, strerror(ECONNRESET));
    }
}

TEST(BodyReader, BufferThatCannotGrowFailsTheReader)
{
    Body body(false, false, INT64_MAX);
    ASSERT_NE(body.stream, nullptr);
    HttpBodyReader *r = body.reader();
    EXPECT_EQ(http_body_grow(r, 16), 0);
    EXPECT_EQ(http_body_grow(r, uint64_t(1) << 62), -1);
    EXPECT_EQ(r->data_capacity, 16u);
    EXPECT_NE(r->data, nullptr);

    EXPECT_EQ(http_body_fill(r, SIZE_MAX / 2), -1);
    EXPECT_EQ(r->failure.category(), FETCH_E_MEMORY);
    EXPECT_EQ(r->has_failed, 1);
    std::string data;
    EXPECT_EQ(body.read(4096, &data), -1);
}

TEST(BodyReader, WritePassesBytesToTheConnection)
{
    Body body(false, false, 0);
    ASSERT_NE(body.stream, nullptr);
    EXPECT_EQ(fetchStreamWrite(body.stream, "request body#", 13), 13);
    EXPECT_EQ(body.pair.read_until("#"), "request body#");
}

class CloseBehaviour : public ::testing::Test {
protected:
    orvtest::ScopedSettings settings_;

    void SetUp() override { fetchCacheSetLimits(10, 10); }
};

struct CloseCase {
    const char *name;
    bool chunked;
    bool reuse;
    int64_t length;
    std::string wire;
    size_t to_read; // bytes to read before closing; SIZE_MAX reads to the end
    bool cached;
};

TEST_F(CloseBehaviour, CachesOnlyFinishedKeepAliveBodies)
{
    const CloseCase cases[] = {
        {"complete, reuse", false, true, 5, "hello", SIZE_MAX, true},
        {"complete, no reuse", false, false, 5, "hello", SIZE_MAX, false},
        {"empty, reuse", false, true, 0, "", 0, true},
        {"partly read", false, true, 5, "hello", 2, false},
        {"unread", false, true, 5, "hello", 0, false},
        {"close-delimited", false, true, -1, "hello", SIZE_MAX, false},
        {"chunked complete", true, true, -1, chunk("5", "hello") + LAST, SIZE_MAX, true},
        {"chunked, no reuse", true, false, -1, chunk("5", "hello") + LAST, SIZE_MAX, false},
        {"last chunk unread", true, true, -1, chunk("5", "hello") + LAST, 5, false},
        {"trailer after last chunk", true, true, -1, chunk("5", "hello") + "0\r\nX-T: 1\r\n\r\n",
         SIZE_MAX, false},
        {"bytes after the chunked body", true, true, -1, chunk("5", "hello") + LAST + "HTTP/1.1 200 OK\r\n",
         SIZE_MAX, false},
        {"failed chunk", true, true, -1, "5\r\nhelloXY", SIZE_MAX, false},
        {"chunks cut by length", true, true, 3, chunk("5", "hello") + LAST, SIZE_MAX, false},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(c.name);
        Body body(c.chunked, c.reuse, c.length);
        ASSERT_NE(body.stream, nullptr);
        FetchUrl *origin = fetchUrlMake("http", "127.0.0.1", 8080, "/", nullptr, nullptr);
        ASSERT_NE(origin, nullptr);
        body.conn->origin.reset(fetchUrlCopy(origin));
        int on = 1;
        ASSERT_EQ(setsockopt(body.conn->socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
        body.pair.send(c.wire);
        // A server that closed is no server to reuse: only the bodies that
        // cannot be reused end with the stream.
        if (!c.cached)
            body.pair.end();

        std::string data;
        if (c.to_read == SIZE_MAX) {
            ssize_t last;
            body.read_to_end({4096}, &last);
        } else if (c.to_read > 0) {
            EXPECT_EQ(body.read(c.to_read, &data), ssize_t(c.to_read));
        }
        FetchConn *conn = body.conn;
        body.close();

        FetchRoute route{FETCH_ROUTE_DIRECT, origin, nullptr};
        FetchConnPtr back = fetch_cache_take(&route, 0);
        fetchUrlFree(origin);
        if (c.cached) {
            ASSERT_EQ(back.get(), conn);
            int value = -1;
            socklen_t len = sizeof value;
            ASSERT_EQ(getsockopt(back->socket_fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
            EXPECT_EQ(value, 0);
            back.reset();
        } else {
            EXPECT_EQ(back, nullptr);
        }
        EXPECT_TRUE(body.pair.client_closed());
    }
}

} // namespace
