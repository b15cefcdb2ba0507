// SPDX-License-Identifier: MIT
// Response head parsing: status lines and header lines read from a real
// socket, and the value parsers for dates, lengths and byte ranges.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <chrono>
#include <iterator>
#include <span>
#include <string>
#include <thread>

#include "fetch/error.h"
#include "http/reply_head.h"
#include "net/io.h"
#include "support/wire.h"
#include "support/results.h"

using namespace orvfetch;

namespace {

// A connection record over a loopback TCP connection whose other end the
// test writes.
struct Wire : orvtest::WireBase {
    // Sends bytes and ends the stream.
    void serve(const std::string &bytes)
    {
        pair.send(bytes);
        pair.end();
    }
};

// A line longer than the line reader accepts.
std::string overlong_line()
{
    return std::string(FETCH_LINE_MAX + 16, 'a') + "\r\n";
}

// A status line the reader refuses: the read fails with 999 "Protocol error".
constexpr int BAD = -1;

struct StatusCase {
    const char *wire;
    int expected; // the code, or BAD
    int version;  // of an accepted line
};

TEST(ReadStatus, AcceptsAndRefusesLines)
{
    const StatusCase cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200, 11},
        {"HTTP/1.0 404 Not Found\r\n", 404, 10},
        {"HTTP 200\r\n", 200, 11},
        {"HTTP/1.1 200", 200, 11}, // unterminated last line
        {"HTTP/1.1 2005\r\n", BAD, 0},
        {"HTTP/1.1 2000 OK\r\n", BAD, 0},
        {"HTTP/1.1 200\x01OK\r\n", BAD, 0},
        {"HTTP/1.1 200 O\rK\r\n", BAD, 0},
        {"HTTP/1.1 301\n", 301, 11},
        {"http/1.1 200 OK\r\n", BAD, 0},
        {"HTTP/1.2 200 OK\r\n", BAD, 0},
        {"HTTP/2 200\r\n", BAD, 0},
        {"HTTP/1.1  200 OK\r\n", BAD, 0},
        {"HTTP/1.1\t200 OK\r\n", BAD, 0},
        {"HTTP/1.1 20\r\n", BAD, 0},
        {"HTTP/1.1 2x0 OK\r\n", BAD, 0},
        {"HTTP/1.", BAD, 0},
        {"HTTP", BAD, 0},
        {"\r\n", BAD, 0},
        {"", BAD, 0}, // the peer closed before answering
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.wire);
        Wire w;
        ASSERT_NE(w.conn, nullptr);
        w.serve(c.wire);
        HttpHeaderReader head(w.conn);
        int version = 0;
        Result<int> status = http_read_status(&head, &version);
        EXPECT_EQ(status.ok() ? status.value() : BAD, c.expected);
        if (status.ok()) {
            EXPECT_EQ(version, c.version);
        } else {
            EXPECT_EQ(status.status().category(), FETCH_E_PROTO);
            EXPECT_STREQ(status.status().text(), "Protocol error");
            EXPECT_EQ(version, 0); // untouched
        }
    }
}

TEST(ReadStatus, OverlongLineFailsAsProtocolError)
{
    Wire w;
    ASSERT_NE(w.conn, nullptr);
    w.pair.feed(overlong_line(), true);
    HttpHeaderReader head(w.conn);
    int version = 0;
    EXPECT_EQ(orvtest::last(http_read_status(&head, &version)), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_PROTO);
    EXPECT_STREQ(fetchLastErrString, "Protocol error");
}

TEST(LineFailure, OtherFailuresStayTheRead)
{
    EXPECT_EQ(http_line_failure(Status::from_errno(ETIMEDOUT)).category(), FETCH_E_TIMEOUT);
    EXPECT_EQ(http_line_failure(Status::from_errno(ENOMEM)).category(), FETCH_E_MEMORY);
    EXPECT_STREQ(http_line_failure(Status::from_errno(EMSGSIZE)).text(), "Protocol error");
}

// A header line the reader refuses: the read fails with 999 "Protocol error".
constexpr int MALFORMED = -1;

struct HeaderCase {
    const char *wire; // what follows the status line
    int kind; // an HttpHeaderKind, or MALFORMED
    const char *value; // expected value; for END the pointer stays untouched
};

const char UNTOUCHED[] = "untouched";

// Reads the first field of each case's wire, which then ends.
void check_first_fields(const HeaderCase *cases, size_t count)
{
    for (const HeaderCase &c : std::span(cases, count)) {
        SCOPED_TRACE(c.wire);
        Wire w;
        ASSERT_NE(w.conn, nullptr);
        w.serve(c.wire);
        HttpHeaderReader fields(w.conn);
        const char *value = UNTOUCHED;
        Result<HttpHeaderKind> kind = http_read_header(&fields, &value);
        EXPECT_EQ(kind.ok() ? int(kind.value()) : MALFORMED, c.kind);
        if (c.kind == MALFORMED) {
            EXPECT_STREQ(kind.status().text(), "Protocol error");
        }
        if (c.value == nullptr || c.value == UNTOUCHED) {
            EXPECT_EQ(value, c.value);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
            // The value lies in the field, whose length was trimmed too.
            EXPECT_GE(value, fields.field);
            EXPECT_LE(value, fields.field + fields.field_len);
        }
        if (kind.ok() && c.kind != HTTP_HEADER_END) {
            EXPECT_EQ(fields.field_len, strlen(fields.field));
        }
    }
}

TEST(ReadHeader, ClassifiesLines)
{
    const HeaderCase cases[] = {
        {"content-length:   42  \r\n\r\n", HTTP_HEADER_CONTENT_LENGTH, "42"},
        {"Content-Length: 42\n\n", HTTP_HEADER_CONTENT_LENGTH, "42"},
        {"CONNECTION:close\r\n\r\n", HTTP_HEADER_CONNECTION, "close"},
        {"Content-Range: bytes 0-1/2\r\n\r\n", HTTP_HEADER_CONTENT_RANGE, "bytes 0-1/2"},
        {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", HTTP_HEADER_LAST_MODIFIED,
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Location: http://h/a b\r\n\r\n", HTTP_HEADER_LOCATION, "http://h/a b"},
        {"Location:\r\n\r\n", HTTP_HEADER_LOCATION, ""},
        {"Location: \t \r\n\r\n", HTTP_HEADER_LOCATION, ""},
        {"transfer-ENCODING: chunked\r\n\r\n", HTTP_HEADER_TRANSFER_ENCODING, "chunked"},
        {"WWW-Authenticate: Basic realm=\"x\"\r\n\r\n", HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"x\""},
        {"X-Tab: a\tb\r\n\r\n", HTTP_HEADER_OTHER, nullptr},
        {"Locatiox: /a\r\n\r\n", HTTP_HEADER_OTHER, nullptr},
        {"Location-Extra: /a\r\n\r\n", HTTP_HEADER_OTHER, nullptr},
        {"Locatio: /a\r\n\r\n", HTTP_HEADER_OTHER, nullptr},
        {"X-Other: 1\r\n\r\n", HTTP_HEADER_OTHER, nullptr},
        {"X-Colons: a:b: c\r\n\r\n", HTTP_HEADER_OTHER, nullptr},
        {"\r\n", HTTP_HEADER_END, UNTOUCHED},
        {"\n", HTTP_HEADER_END, UNTOUCHED},
        // Control bytes.
        {"X-Bad: a\x01b\r\n\r\n", MALFORMED, UNTOUCHED},
        {"X-Bad: a\rb\r\n\r\n", MALFORMED, UNTOUCHED},
        {"X-Bad: a\x7f\r\n\r\n", MALFORMED, UNTOUCHED},
        // No colon, or white space between the name and the colon, in any
        // field: the line is no field, and another reader could take it for one.
        {"Content-Length : 42\r\n\r\n", MALFORMED, UNTOUCHED},
        {"Content-Length\t: 42\r\n\r\n", MALFORMED, UNTOUCHED},
        {"Transfer-Encoding : chunked\r\n\r\n", MALFORMED, UNTOUCHED},
        {"X-Other : 1\r\n\r\n", MALFORMED, UNTOUCHED},
        {"Content Length: 42\r\n\r\n", MALFORMED, UNTOUCHED},
        {"Content-Length 42\r\n\r\n", MALFORMED, UNTOUCHED},
        {"Transfer-Encoding chunked\r\n\r\n", MALFORMED, UNTOUCHED},
        {"Location\r\n\r\n", MALFORMED, UNTOUCHED},
        // A fold with no field before it.
        {" folded continuation\r\n\r\n", MALFORMED, UNTOUCHED},
        {"\tContent-Length: 42\r\n\r\n", MALFORMED, UNTOUCHED},
        {" \t \r\n\r\n", MALFORMED, UNTOUCHED},
        // The stream ended in the head: no empty line arrived.
        {"", MALFORMED, UNTOUCHED},
        {"X-Cut: 1", MALFORMED, UNTOUCHED},
        {"X-Cut: 1\r\n", MALFORMED, UNTOUCHED},
    };
    check_first_fields(cases, std::size(cases));
}

TEST(ReadHeader, FoldedFieldsAreUnfolded)
{
    // Each fold, with the white space around it, becomes one space; the
    // value is then what an unfolded line would give.
    const HeaderCase cases[] = {
        {"Location: /a\r\n b\r\n\r\n", HTTP_HEADER_LOCATION, "/a b"},
        {"Location: /a  \r\n \t b \r\n\tc\r\n\r\n", HTTP_HEADER_LOCATION, "/a b c"},
        {"Location:\r\n /next\r\n\r\n", HTTP_HEADER_LOCATION, "/next"},
        {"Content-Length:\r\n 42\r\n\r\n", HTTP_HEADER_CONTENT_LENGTH, "42"},
        {"Content-Length: 4\r\n 2\r\n\r\n", HTTP_HEADER_CONTENT_LENGTH, "4 2"},
        {"Transfer-Encoding: gzip,\r\n chunked\r\n\r\n", HTTP_HEADER_TRANSFER_ENCODING, "gzip, chunked"},
        {"Location: /a\r\n \r\n\r\n", HTTP_HEADER_LOCATION, "/a"},
        {"Location: /a\n b\n\n", HTTP_HEADER_LOCATION, "/a b"},
        {"X-A: 1\r\n Content-Length: 5\r\n\r\n", HTTP_HEADER_OTHER, nullptr},
        // The lines of a fold are checked as any line.
        {"Location: /a\r\n b\x01\r\n\r\n", MALFORMED, UNTOUCHED},
        {"Location: /a\r\n b\rc\r\n\r\n", MALFORMED, UNTOUCHED},
        // A fold that the end of the stream cuts.
        {"Location: /a\r\n b", MALFORMED, UNTOUCHED},
        {"Location: /a\r\n b\r\n", MALFORMED, UNTOUCHED},
    };
    check_first_fields(cases, std::size(cases));
}

TEST(ReadHeader, FoldedFieldArrivingLineByLine)
{
    // The field's lines arrive apart: the reader has to read on to know
    // where the field ends, and holds the line after it for the next call.
    Wire w;
    ASSERT_NE(w.conn, nullptr);
    w.pair.send("Location: /a\r\n");
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w.pair.send(" b\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w.pair.send("\tc\r\nContent-Length: 3\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w.pair.send("\r\nxyz");
    });
    HttpHeaderReader fields(w.conn);
    const char *value = nullptr;
    Result<HttpHeaderKind> kind = http_read_header(&fields, &value);
    later.join();
    ASSERT_TRUE(kind.ok()) << kind.status().text();
    EXPECT_EQ(kind.value(), HTTP_HEADER_LOCATION);
    EXPECT_STREQ(value, "/a b c");
    ASSERT_EQ(http_read_header(&fields, &value).value(), HTTP_HEADER_CONTENT_LENGTH);
    EXPECT_STREQ(value, "3");
    EXPECT_EQ(http_read_header(&fields, &value).value(), HTTP_HEADER_END);
    // Nothing of the body was taken as head.
    char body[8] = {};
    EXPECT_EQ(orvtest::last(fetch_conn_read(w.conn, body, sizeof body)), 3);
    EXPECT_STREQ(body, "xyz");
}

TEST(ReadHeader, FoldsCountAgainstTheHeadLimits)
{
    // One field folded over more lines, or more bytes, than a head may
    // have: each line counts as any other.
    const std::string lines_over = "X-Long: a\r\n" + [] {
        std::string folds;
        for (int i = 0; i < HTTP_HEAD_MAX_LINES; i++)
            folds += " b\r\n";
        return folds;
    }() + "\r\n";
    const std::string bytes_over = "X-Long: a\r\n" + [] {
        std::string folds;
        std::string line = " " + std::string(4000, 'b') + "\r\n";
        while (folds.size() <= HTTP_HEAD_MAX_BYTES)
            folds += line;
        return folds;
    }() + "\r\n";
    for (const std::string *wire : {&lines_over, &bytes_over}) {
        Wire w;
        ASSERT_NE(w.conn, nullptr);
        w.pair.feed(*wire, true);
        HttpHeaderReader fields(w.conn);
        const char *value = UNTOUCHED;
        Result<HttpHeaderKind> kind = http_read_header(&fields, &value);
        EXPECT_FALSE(kind.ok());
        EXPECT_STREQ(kind.status().text(), "Protocol error");
        EXPECT_EQ(value, UNTOUCHED);
        EXPECT_LE(fields.field_len, HTTP_HEAD_MAX_BYTES);
    }
}

TEST(ReadHeader, OverlongLineFailsAndLeavesValue)
{
    Wire w;
    ASSERT_NE(w.conn, nullptr);
    w.pair.feed(overlong_line(), true);
    HttpHeaderReader fields(w.conn);
    const char *value = UNTOUCHED;
    Result<HttpHeaderKind> kind = http_read_header(&fields, &value);
    EXPECT_FALSE(kind.ok());
    EXPECT_STREQ(kind.status().text(), "Protocol error");
    EXPECT_EQ(value, UNTOUCHED);
}

TEST(ReadHeader, WholeHeadThenBodyBytes)
{
    Wire w;
    ASSERT_NE(w.conn, nullptr);
    w.serve("HTTP/1.1 206 Partial\r\nContent-Length: 5\r\nServer: x\r\n"
            "Content-Range: bytes 10-14/20\r\n\r\nhello");
    HttpHeaderReader fields(w.conn);
    int version = 0;
    EXPECT_EQ(orvtest::last(http_read_status(&fields, &version)), 206);
    const char *value = nullptr;
    ASSERT_EQ(http_read_header(&fields, &value).value(), HTTP_HEADER_CONTENT_LENGTH);
    int64_t length = -1;
    EXPECT_EQ(http_parse_decimal(value, &length), 0);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(http_read_header(&fields, &value).value(), HTTP_HEADER_OTHER);
    ASSERT_EQ(http_read_header(&fields, &value).value(), HTTP_HEADER_CONTENT_RANGE);
    int64_t offset = 0, size = 0;
    EXPECT_EQ(http_parse_content_range(value, &offset, &length, &size), 0);
    EXPECT_EQ(offset, 10);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(http_read_header(&fields, &value).value(), HTTP_HEADER_END);
    // The body that arrived with the head is still there for the body reader.
    char body[16] = {};
    EXPECT_EQ(orvtest::last(fetch_conn_read(w.conn, body, sizeof body)), 5);
    EXPECT_STREQ(body, "hello");
}

TEST(HeaderMatch, NameCaseColonAndWhiteSpace)
{
    const char *line = "x-TEST:  \t value ";
    EXPECT_STREQ(http_header_match("X-Test", line), "value ");
    EXPECT_EQ(http_header_match("X-Tes", line), nullptr);
    EXPECT_EQ(http_header_match("X-Test-Long", line), nullptr);
    EXPECT_STREQ(http_header_match("A", "a:"), "");
    EXPECT_EQ(http_header_match("A", ""), nullptr);
}

struct DateCase {
    const char *text;
    bool ok;
    int64_t value;
};

const DateCase DATE_CASES[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
    {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
    {"Tue, 29 Feb 2000 23:59:59 GMT", true, 951868799},
    {"Sun, 06 Nov 1994 08:49:37 GMT; trailing text", true, 784111777},
    {"sun, 6 NOV 1994 08:49:37 GMT", true, 784111777},
    {"Sun, 06 Nov 1994 24:49:37 GMT", false, 0},
    {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
    {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
    {"Sunday, 06-Nov-94 08:49:37 GMT", false, 0},
    {"Sun Nov  6 08:49:37 1994", false, 0},
    {"Sun, 06 Nov 1994 08:49:37", false, 0},
    {"Sun, 06 Xyz 1994 08:49:37 GMT", false, 0},
    {"", false, 0},
};

// Parses every case with LC_TIME set to name and checks the locale after
// each call.
void check_dates_under(const char *name)
{
    for (const DateCase &c : DATE_CASES) {
        SCOPED_TRACE(c.text);
        int64_t t = -42;
        EXPECT_EQ(http_parse_date(c.text, &t), c.ok ? 0 : -1);
        EXPECT_EQ(t, c.ok ? c.value : -42);
        EXPECT_STREQ(setlocale(LC_TIME, nullptr), name);
    }
}

class ParseDate : public ::testing::Test {
protected:
    void SetUp() override { saved_ = setlocale(LC_TIME, nullptr); }
    void TearDown() override { setlocale(LC_TIME, saved_.c_str()); }
    std::string saved_;
};

TEST_F(ParseDate, Rfc1123OnlyAndLocaleRestored)
{
    ASSERT_NE(setlocale(LC_TIME, "POSIX"), nullptr);
    check_dates_under("C");
    if (setlocale(LC_TIME, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    check_dates_under("C.UTF-8");
}

TEST_F(ParseDate, LongLocaleNameRestored)
{
    // glibc accepts an unknown modifier and keeps the whole name, which
    // gives a locale name far longer than 64 bytes.
    std::string name = "C.UTF-8@" + std::string(120, 'x');
    if (setlocale(LC_TIME, name.c_str()) == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    ASSERT_EQ(std::string(setlocale(LC_TIME, nullptr)), name);
    check_dates_under(name.c_str());
}

struct DecimalCase {
    const char *text;
    bool ok;
    int64_t value;
};

TEST(ParseDecimal, DigitsOnlyAndNoOverflow)
{
    const DecimalCase cases[] = {
        {"0", true, 0},
        {"", true, 0},
        {"42", true, 42},
        {"000123", true, 123},
        {"9223372036854775807", true, INT64_MAX},
        {"00000000000000000000009223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"18446744073709551616", false, 0},
        {"99999999999999999999999", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"0x10", false, 0},
    };
    for (const DecimalCase &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t v = -42;
        EXPECT_EQ(http_parse_decimal(c.text, &v), c.ok ? 0 : -1);
        EXPECT_EQ(v, c.ok ? c.value : -42);
    }
}

struct RangeCase {
    const char *text;
    bool ok;
    int64_t offset, length, size;
};

TEST(ParseContentRange, FormsBoundsAndOverflow)
{
    const RangeCase cases[] = {
        {"bytes 100-199/1000", true, 100, 100, 1000},
        {"bytes */1000", true, -1, 0, 1000},
        {"BYTES 0-0/1", true, 0, 1, 1},
        {"ByTeS 0-0/1", true, 0, 1, 1},
        {"bytes -9/10", true, 0, 10, 10},
        {"bytes 0-99/100", true, 0, 100, 100},
        {"bytes 1-9223372036854775807/9223372036854775807", true, 1, INT64_MAX, INT64_MAX},
        {"bytes 5-/10", false, 0, 0, 0},
        {"bytes 0-99/50", false, 0, 0, 0},
        {"bytes 0-99/*", false, 0, 0, 0},
        {"bytes */0", false, 0, 0, 0},
        {"bytes */", false, 0, 0, 0},
        {"bytes 0-99/100 ", false, 0, 0, 0},
        {"bytes  0-99/100", false, 0, 0, 0},
        {"bytes 0-99", false, 0, 0, 0},
        {"bytes 0+99/100", false, 0, 0, 0},
        {"bytes=0-99/100", false, 0, 0, 0},
        {"bits 0-99/100", false, 0, 0, 0},
        {"bytes", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        // length would be 2^63
        {"bytes 0-9223372036854775807/9223372036854775807", false, 0, 0, 0},
        {"bytes 0-1/9223372036854775808", false, 0, 0, 0},
        {"bytes 9223372036854775808-9223372036854775809/99999999999999999999", false, 0, 0, 0},
        {"bytes 0-99999999999999999999/99999999999999999999", false, 0, 0, 0},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t offset = -42, length = -42, size = -42;
        EXPECT_EQ(http_parse_content_range(c.text, &offset, &length, &size), c.ok ? 0 : -1);
        EXPECT_EQ(offset, c.ok ? c.offset : -42);
        EXPECT_EQ(length, c.ok ? c.length : -42);
        EXPECT_EQ(size, c.ok ? c.size : -42);
    }
}

} // namespace
