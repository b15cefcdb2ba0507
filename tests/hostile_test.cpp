// SPDX-License-Identifier: MIT
// Hostile servers and proxies, scripted byte by byte on loopback: heads that
// never end, bodies cut short, lengths and chunk sizes that overflow,
// redirect and authorization loops, proxies that answer CONNECT with
// garbage, and TLS peers whose certificates must be refused.  Every case
// checks that the call fails cleanly with the right error, or succeeds with
// exactly the right bytes, and that it leaves no descriptor open.  Every
// server writes a bounded amount and every wait is bounded, so no case can
// hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fetch/error.h"
#include "fetch/result.h"
#include "support/connect_relay.h"
#include "support/fd_count.h"
#include "support/fetched.h"
#include "support/http_env.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/streams.h"
#include "support/test_ca.h"

using namespace orvfetch;

namespace {

using namespace std::chrono_literals;
using orvtest::count_open_fds;
using orvtest::describe_open_fds;
using orvtest::drain;
using orvtest::fetch;
using orvtest::Fetched;
using orvtest::LoopbackOptions;
using orvtest::LoopbackServer;
using orvtest::OutputCapture;
using orvtest::Peer;
using orvtest::ScopedEnv;
using orvtest::TestCa;
using orvtest::TestCert;

constexpr size_t MiB = 1024 * 1024;
const std::string OK_HEAD = "HTTP/1.1 200 OK\r\n";
const char EARLY_END[] = "Connection closed before end of body";

// The get failed before any body was handed out.
void expect_refused(const Fetched &f, int code, const std::string &text)
{
    EXPECT_FALSE(f.opened) << "delivered: " << f.body.substr(0, 80);
    EXPECT_EQ(f.code, code) << f.text;
    EXPECT_EQ(f.text, text);
}

// The get succeeded but a read failed: never a clean end, never more bytes
// than were sent before the failure.
void expect_cut(const Fetched &f, size_t at_most)
{
    EXPECT_TRUE(f.opened) << f.text;
    EXPECT_FALSE(f.clean) << "the cut body was reported complete";
    EXPECT_LE(f.body.size(), at_most);
}

// A server that reads one request and answers with reply, then closes.
LoopbackServer::Handler answer(std::string reply)
{
    return [reply](Peer &peer) {
        if (!peer.read_head().empty())
            peer.write(reply);
        peer.close();
    };
}

// Writes count copies of piece, in batches, until done or the client left.
bool write_repeated(Peer &peer, const std::string &piece, size_t count)
{
    constexpr size_t BATCH = 4096;
    std::string batch;
    for (size_t i = 0; i < BATCH; i++)
        batch += piece;
    for (size_t sent = 0; sent < count; sent += BATCH)
        if (!peer.write(count - sent >= BATCH ? batch : batch.substr(0, (count - sent) * piece.size())))
            return false;
    return true;
}

// Serves reply to one get: when ok, the body must arrive as body; else the
// get must fail as a protocol error before any byte is handed out.
void expect_read_or_refused(const std::string &reply, bool ok, const std::string &body)
{
    LoopbackServer server(answer(reply));
    Fetched f = fetch(server.url() + "/");
    if (ok)
        EXPECT_EQ(f.body, body) << f.text;
    else
        expect_refused(f, FETCH_E_PROTO, "Protocol error");
}

// Every test starts from the library's defaults and a clean environment,
// and ends with the descriptors it started with.
class Hostile : public ::testing::Test {
protected:
    orvtest::CleanHttpEnv env_;
    orvtest::ScopedSettings settings_;
    orvtest::TempDir dir_;
    std::optional<ScopedEnv> trust_file_, trust_dir_;
    size_t fds_ = 0;

    static TestCa *ca_;

    static void SetUpTestSuite() { ca_ = new TestCa("hostile test CA"); }
    static void TearDownTestSuite()
    {
        delete ca_;
        ca_ = nullptr;
    }

    void SetUp() override
    {
        // Trust the test CA alone: the file holds it, the directory is empty.
        trust_file_.emplace("SSL_CERT_FILE", ca_->write_pem(dir_.path() + "/ca.pem"));
        trust_dir_.emplace("SSL_CERT_DIR", dir_.path());
        fds_ = count_open_fds();
    }

    // Call once the case's servers are gone.
    void expect_no_descriptor_left() { EXPECT_EQ(count_open_fds(), fds_) << describe_open_fds(); }

    static TestCert leaf_for(const std::string &name)
    {
        return ca_->issue({.dns_names = {name}, .ip_addresses = {"127.0.0.1"}});
    }
};

TestCa *Hostile::ca_ = nullptr;

TEST_F(Hostile, HeadsThatNeverEndAreProtocolErrors)
{
    struct Case {
        const char *what;
        std::string prefix; // sent first, then filler without a newline
        size_t filler;
        std::string suffix;
    } cases[] = {
        {"endless header line", OK_HEAD + "X-Long: ", 2 * MiB, ""},
        {"status line of megabytes", "HTTP/1.1 200 ", 4 * MiB, "\r\n\r\n"},
        {"megabytes of garbage", "", 3 * MiB, "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackServer server([&](Peer &peer) {
                peer.read_head();
                // The client stops reading at its line limit and closes;
                // the writes then fail and the handler ends.
                if (peer.write(c.prefix) && peer.write(std::string(c.filler, 'a')))
                    peer.write(c.suffix);
                peer.close();
            });
            expect_refused(fetch(server.url() + "/"), FETCH_E_PROTO, "Protocol error");
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, HeadsPastTheirLimitsAreProtocolErrors)
{
    // A head of more than 1,000 lines or 256 KiB is refused, however short
    // its lines; one just inside the limits is read.
    struct Case {
        const char *what;
        std::string line;
        size_t count;
        bool ok;
    } cases[] = {
        {"a million short lines", "X-Filler: 1\r\n", 1000000, false},
        {"1001 lines", "X-Filler: 1\r\n", 1001, false},
        {"990 lines", "X-Filler: 1\r\n", 990, true},
        {"300 KiB in 60 lines", "X-Big: " + std::string(5000, 'b') + "\r\n", 60, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackServer server([&](Peer &peer) {
                peer.read_head();
                if (peer.write(OK_HEAD) && write_repeated(peer, c.line, c.count))
                    peer.write("Content-Length: 2\r\n\r\nok");
                peer.close();
            });
            Fetched f = fetch(server.url() + "/");
            if (c.ok)
                EXPECT_EQ(f.body, "ok") << f.text;
            else
                expect_refused(f, FETCH_E_PROTO, "Protocol error");
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, DrippedHeadEndsAtOneDeadline)
{
    // Each line arrives well within the time-out of one read, but the whole
    // head takes far longer: the head has one deadline of its own.
    fetchTimeout = 1;
    TestCert leaf = leaf_for("localhost");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        LoopbackOptions options;
        if (tls)
            options.tls = &leaf;
        LoopbackServer server([](Peer &peer) {
            peer.read_head();
            peer.write(OK_HEAD);
            for (int i = 0; i < 20; i++)
                if (!peer.pause(300ms) || !peer.write("X-Drip: 1\r\n"))
                    return;
            peer.write("Content-Length: 2\r\n\r\nok");
        }, options);
        auto start = std::chrono::steady_clock::now();
        Fetched f = fetch(server.url(tls ? "https" : "http") + "/");
        auto took = std::chrono::steady_clock::now() - start;
        expect_refused(f, FETCH_E_TIMEOUT, strerror(ETIMEDOUT));
        EXPECT_LT(took, 3s);
    }
    expect_no_descriptor_left();
}

TEST_F(Hostile, ServerSlowerThanTheTimeOutIsATimeOut)
{
    // One byte every two seconds against a time-out of one second per read,
    // in the head and in the body, plain and over TLS.
    TestCert leaf = leaf_for("localhost");
    struct Case {
        const char *what;
        bool tls;
        bool in_body;
    } cases[] = {
        {"plain, head", false, false},
        {"plain, body", false, true},
        {"TLS, head", true, false},
        {"TLS, body", true, true},
    };
    fetchTimeout = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackOptions options;
            if (c.tls)
                options.tls = &leaf;
            LoopbackServer server(
                [&](Peer &peer) {
                    peer.read_head();
                    std::string head = OK_HEAD + "Content-Length: 10\r\n\r\n";
                    if (c.in_body && peer.write(head + "01"))
                        peer.write_slowly("23456789", 2000ms);
                    else if (!c.in_body)
                        peer.write_slowly(head, 2000ms);
                },
                options);
            Fetched f = fetch(server.url(c.tls ? "https" : "http") + "/");
            if (c.in_body) {
                expect_cut(f, 10);
                EXPECT_EQ(f.body.substr(0, 2), "01");
            } else {
                EXPECT_FALSE(f.opened);
            }
            EXPECT_EQ(f.code, FETCH_E_TIMEOUT) << f.text;
            EXPECT_EQ(f.text, strerror(ETIMEDOUT));
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, BodiesCutShortAreNeverComplete)
{
    TestCert leaf = leaf_for("localhost");
    enum End { reset, close_plain, cut_tls, close_notify };
    struct Case {
        const char *what;
        bool tls;
        std::string head;
        End end;
        int code;         // 0: any failure category, see below
        const char *text; // nullptr: the system's text for the failure
    } cases[] = {
        {"reset in a body with length", false, "Content-Length: 100000\r\n", reset, FETCH_E_ABORT, nullptr},
        {"reset in a chunk", false, "Transfer-Encoding: chunked\r\n", reset, FETCH_E_ABORT, nullptr},
        {"reset in a body ended by close", false, "", reset, FETCH_E_ABORT, nullptr},
        {"close in a body with length", false, "Content-Length: 100000\r\n", close_plain, FETCH_E_ABORT, EARLY_END},
        {"close in a chunk", false, "Transfer-Encoding: chunked\r\n", close_plain, FETCH_E_ABORT, EARLY_END},
        {"TLS reset in a body with length", true, "Content-Length: 100000\r\n", reset, FETCH_E_ABORT, nullptr},
        {"TLS cut in a body with length", true, "Content-Length: 100000\r\n", cut_tls, 0, nullptr},
        {"TLS cut in a body ended by close", true, "", cut_tls, 0, nullptr},
        {"TLS close_notify in a body with length", true, "Content-Length: 100000\r\n", close_notify,
         FETCH_E_ABORT, EARLY_END},
    };
    const size_t sent = 5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackOptions options;
            if (c.tls)
                options.tls = &leaf;
            LoopbackServer server(
                [&](Peer &peer) {
                    peer.read_head();
                    bool chunked = c.head.find("chunked") != std::string::npos;
                    std::string data(sent, 'd');
                    peer.write(OK_HEAD + c.head + "\r\n" + (chunked ? "100000\r\n" : "") + data);
                    // The end comes once the client has taken the bytes (it
                    // asks for more): a reset would otherwise discard them.
                    peer.pause(200ms);
                    switch (c.end) {
                    case reset:
                        peer.reset();
                        break;
                    case close_plain:
                    case close_notify:
                        peer.close();
                        break;
                    case cut_tls:
                        peer.cut();
                        break;
                    }
                },
                options);
            Fetched f = fetch(server.url(c.tls ? "https" : "http") + "/");
            expect_cut(f, sent);
            if (c.code != 0) {
                EXPECT_EQ(f.code, c.code) << f.text;
                if (c.text != nullptr) {
                    EXPECT_EQ(f.text, c.text);
                }
            } else {
                // A TLS stream that stops without close_notify may have been
                // truncated by anyone on the path.  The TLS layer reports it
                // as a failed read ("Input/output error"); any failure will
                // do as long as the body is not taken as complete.
                EXPECT_NE(f.code, FETCH_E_OK) << f.text;
            }
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, TlsBodyEndedByCloseNotifyIsComplete)
{
    // The counterpart of the cut: a server that says goodbye properly ends
    // a body without length cleanly.
    TestCert leaf = leaf_for("localhost");
    {
        LoopbackServer server(
            [](Peer &peer) {
                peer.read_head();
                peer.write(OK_HEAD + "\r\nall of it");
                peer.close();
            },
            {.tls = &leaf});
        Fetched f = fetch(server.url("https") + "/");
        EXPECT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "all of it");
        EXPECT_TRUE(f.clean) << f.text;
        EXPECT_EQ(f.length, -1);
    }
    expect_no_descriptor_left();
}

TEST_F(Hostile, ChunkSizesThatOverflowOrAreNotNumbers)
{
    struct Case {
        const char *size_line;
        int code;
        const char *text;
    } cases[] = {
        {"10000000000000000", FETCH_E_PROTO, "Protocol error"}, // 2^64
        {"8000000000000000", FETCH_E_PROTO, "Protocol error"},  // 2^63
        {"ffffffffffffffffffffffffffffffff", FETCH_E_PROTO, "Protocol error"},
        {"-1", FETCH_E_PROTO, "Protocol error"},
        {"0x10", FETCH_E_PROTO, "Protocol error"},
        {" 5", FETCH_E_PROTO, "Protocol error"},
        // The largest size there is: an ordinary chunk that then ends early.
        {"7fffffffffffffff", FETCH_E_ABORT, EARLY_END},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size_line);
        {
            std::string reply = OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + c.size_line + "\r\nxyz";
            LoopbackServer server(answer(reply));
            Fetched f = fetch(server.url() + "/");
            expect_cut(f, 6);
            EXPECT_EQ(f.body.substr(0, 3), "abc");
            EXPECT_EQ(f.code, c.code) << f.text;
            EXPECT_EQ(f.text, c.text);
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, ContentLengthThatDoesNotParseIsAProtocolError)
{
    // A length that is not a plain decimal number fitting 64 bits leaves the
    // end of the body unknown: nothing of it is delivered.  In particular
    // 2^64 + 11 must not wrap around to 11 and cut the body there.
    const std::string body = "hello world, and more";
    for (const char *value : {"", "-1", "-5", "abc", "+21", "0x15", "21 21", "21, 21", "99999999999999999999",
                              "18446744073709551627"}) {
        SCOPED_TRACE(value);
        {
            LoopbackServer server(answer(OK_HEAD + "Content-Length: " + value + "\r\n\r\n" + body));
            expect_refused(fetch(server.url() + "/"), FETCH_E_PROTO, "Protocol error");
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, OnlyAPlainChunkedCodingIsRead)
{
    // The codings of all Transfer-Encoding headers form one list; only
    // "chunked" alone can be undone here.  Anything else would hand the
    // caller the coded bytes as if they were the object.
    struct Case {
        std::string headers;
        bool ok;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: CHUNKED\r\n", true},
        {"Transfer-Encoding: gzip, chunked\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", false},
        {"Transfer-Encoding: identity\r\n", false},
        {"Transfer-Encoding: chunked, chunked\r\n", false},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        expect_read_or_refused(OK_HEAD + c.headers + "\r\n5\r\nhello\r\n0\r\n\r\n", c.ok, "hello");
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, StatusLinesAndHeaderBytes)
{
    struct Case {
        const char *what;
        std::string reply;
        bool ok;
    } cases[] = {
        {"four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"two digits", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"a letter", "HTTP/1.1 2a0 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"NUL in a header", OK_HEAD + std::string("X-A: a\0b\r\n", 11) + "Content-Length: 2\r\n\r\nok", false},
        {"bare CR in a header", OK_HEAD + "X-A: a\rContent-Length: 1\r\nContent-Length: 2\r\n\r\nok", false},
        // A fold is unfolded, and the field read as if it had been one line.
        {"folded header", OK_HEAD + "X-A: a\r\n Content-Length: 1\r\nContent-Length: 2\r\n\r\nok", true},
        {"folded length", OK_HEAD + "Content-Length:\r\n 2\r\n\r\nok", true},
        {"folded chunked", OK_HEAD + "X-A: 1\r\nTransfer-Encoding:\r\n\t chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         true},
        {"length folded into two numbers", OK_HEAD + "Content-Length: 1\r\n 2\r\n\r\nok", false},
        {"fold before the first header", OK_HEAD + " X-A: a\r\nContent-Length: 2\r\n\r\nok", false},
        {"folded header in a 100 Continue", "HTTP/1.1 100 Continue\r\nX-A: a\r\n b\r\n\r\n" + OK_HEAD +
                                               "Content-Length: 2\r\n\r\nok", true},
        // A line that is no field: white space before the colon, or no colon.
        {"space before a colon", OK_HEAD + "Content-Length : 3\r\n\r\nok", false},
        {"tab before a colon", OK_HEAD + "Content-Length\t: 3\r\n\r\nok", false},
        {"space before the colon of chunked", OK_HEAD + "Transfer-Encoding : chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false},
        {"space before another colon", OK_HEAD + "X-Other : 1\r\nContent-Length: 2\r\n\r\nok", false},
        {"length without colon", OK_HEAD + "Content-Length 3\r\n\r\nok", false},
        {"chunked without colon", OK_HEAD + "Transfer-Encoding chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
        {"another line without colon", OK_HEAD + "X-Other\r\nContent-Length: 2\r\n\r\nok", false},
        {"HTAB in a value", OK_HEAD + "X-A: a\tb\r\nContent-Length: 2\r\n\r\nok", true},
        {"head cut by the close", OK_HEAD + "Content-Length: 2\r\n", false},
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + OK_HEAD + "Content-Length: 2\r\n\r\nok", true},
        {"103 Early Hints first", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + OK_HEAD +
                                       "Content-Length: 2\r\n\r\nok", true},
        {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nok", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_read_or_refused(c.reply, c.ok, "ok");
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, PartialAnswersMustStartWhereAsked)
{
    struct Case {
        const char *what;
        int64_t offset;
        std::string reply;
        bool ok;
    } cases[] = {
        {"the end of the file for a whole get", 0,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 999900-999999/1000000\r\n"
         "Content-Length: 100\r\n\r\n" + std::string(100, 'x'), false},
        {"before the offset", 10,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\nabcde", false},
        {"no Content-Range", 5, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nabcde", false},
        {"at the offset", 5,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\nabcde", true},
        {"a whole 200 to a restart", 5, OK_HEAD + "Content-Length: 5\r\n\r\nabcde", true},
        // The range's end, offset plus length, lies past the largest size.
        {"a range ending past the largest size", 5,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9223372036854775807/9223372036854775807\r\n"
         "Content-Length: 9223372036854775803\r\n\r\nabcde", false},
        {"the same without Content-Length", 5,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9223372036854775807/9223372036854775807\r\n"
         "\r\nabcde", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackServer server(answer(c.reply));
            FetchUrl *u = fetchUrlParse((server.url() + "/f").c_str());
            ASSERT_NE(u, nullptr);
            u->offset = c.offset;
            Status::failure(FETCH_E_OK, "not set by the call").publish();
            FetchStream *s = fetchGet(u, nullptr, nullptr);
            fetchUrlFree(u);
            if (c.ok) {
                ASSERT_NE(s, nullptr) << fetchLastErrString;
                EXPECT_EQ(drain(s), "abcde");
            } else {
                EXPECT_EQ(s, nullptr);
                EXPECT_STREQ(fetchLastErrString, "Protocol error");
            }
            fetchStreamClose(s);
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, RangeRefusalsAtTheLargestOffset)
{
    // A restart at the largest offset there is: a refusal that confirms it
    // is a complete object, whatever its page says; one that names another
    // size is a refusal.
    const std::string refusal = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 9\r\nContent-Range: bytes */";
    struct Case {
        const char *what;
        std::string reply;
        bool complete;
    } cases[] = {
        {"confirmed", refusal + "9223372036854775807\r\n\r\nno range!", true},
        {"another size", refusal + "5000\r\n\r\nno range!", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackServer server(answer(c.reply));
            FetchUrl *u = fetchUrlParse((server.url() + "/f").c_str());
            ASSERT_NE(u, nullptr);
            u->offset = INT64_MAX;
            FetchUrlInfo info;
            Fetched f = fetch(u, nullptr, &info);
            fetchUrlFree(u);
            if (c.complete) {
                EXPECT_TRUE(f.opened) << f.text;
                EXPECT_TRUE(f.clean) << f.text;
                EXPECT_EQ(f.body, "");
                EXPECT_EQ(f.offset, INT64_MAX);
                EXPECT_EQ(f.length, 0);
                EXPECT_EQ(info.size, INT64_MAX);
            } else {
                expect_refused(f, FETCH_E_UNAVAIL, "Requested Range Not Satisfiable");
            }
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, ChunkedPartShortOfItsRangeIsCut)
{
    // A 206 in chunks that end, properly, before the Content-Range's
    // length: the body was cut, as one with a Content-Length would be.
    struct Case {
        const char *what;
        std::string chunks;
        bool complete;
    } cases[] = {
        {"last chunk early", "3\r\nabc\r\n0\r\n\r\n", false},
        {"last chunk at once", "0\r\n\r\n", false},
        {"the whole range", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackServer server([&](Peer &peer) {
                peer.read_head();
                peer.write("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" + c.chunks);
                peer.wait_client_close();
            });
            FetchUrl *u = fetchUrlParse((server.url() + "/f").c_str());
            ASSERT_NE(u, nullptr);
            u->offset = 5;
            Fetched f = fetch(u);
            fetchUrlFree(u);
            if (c.complete) {
                EXPECT_TRUE(f.clean) << f.text;
                EXPECT_EQ(f.body, "abcde");
            } else {
                expect_cut(f, 3);
                EXPECT_EQ(f.code, FETCH_E_ABORT) << f.text;
                EXPECT_EQ(f.text, EARLY_END);
            }
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, StrayBytesAfterABodilessReplyAreNeverTheNextResponse)
{
    // A 304, a HEAD reply and a 204 carry no body: bytes after their head
    // belong to no response, so the connection is not kept, and the next
    // request gets its own connection and its own answer.
    struct Case {
        const char *what;
        std::string reply;
        bool head;
    } cases[] = {
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false},
        {"HEAD", OK_HEAD + "Content-Length: 4\r\n\r\n", true},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false},
    };
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
    TestCert leaf = leaf_for("localhost");
    for (bool tls : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (tls ? " over TLS" : ""));
        {
            LoopbackOptions options;
            if (tls)
                options.tls = &leaf;
            fetchCacheSetLimits(4, 4);
            LoopbackServer server([&](Peer &peer) {
                if (peer.index() == 0) {
                    peer.read_head();
                    peer.write(c.reply + forged);
                    peer.wait_client_close();
                } else {
                    peer.read_head();
                    peer.write(OK_HEAD + "Content-Length: 4\r\n\r\nreal");
                    peer.wait_client_close();
                }
            }, options);
            const std::string scheme = tls ? "https" : "http";
            FetchUrl *u = fetchUrlParse((server.url(scheme) + "/f").c_str());
            ASSERT_NE(u, nullptr);
            u->last_modified = 1000;
            FetchUrlInfo info;
            if (c.head)
                fetchStat(u, &info, nullptr);
            else
                fetchStreamClose(fetchGet(u, nullptr, "i"));
            fetchUrlFree(u);
            Fetched f = fetch(server.url(scheme) + "/g");
            EXPECT_EQ(f.body, "real") << f.text;
            EXPECT_EQ(server.accepted(), 2);
            fetchCacheCloseAll();
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, TlsRecordReadAheadWithAReplyIsNeverTheNextResponse)
{
    // The forged response comes as a TLS record of its own in the same
    // segment as the genuine one: OpenSSL reads both at once and holds the
    // second undecrypted, where the socket shows nothing.  The connection
    // is not kept, and the next get has its own connection and answer.
    const std::string forged = OK_HEAD + "Content-Length: 6\r\n\r\nforged";
    TestCert leaf = leaf_for("localhost");
    {
        fetchCacheSetLimits(4, 4);
        LoopbackServer server(
            [&](Peer &peer) {
                peer.read_head();
                if (peer.index() == 0)
                    peer.write_records({OK_HEAD + "Content-Length: 4\r\n\r\nreal", forged});
                else
                    peer.write(OK_HEAD + "Content-Length: 5\r\n\r\nfresh");
                peer.wait_client_close();
            },
            {.tls = &leaf});
        EXPECT_EQ(fetch(server.url("https") + "/first").body, "real");
        Fetched next = fetch(server.url("https") + "/next");
        EXPECT_EQ(next.body, "fresh") << next.text;
        EXPECT_TRUE(server.wait_accepted(2));
        fetchCacheCloseAll();
    }
    expect_no_descriptor_left();
}

TEST_F(Hostile, CachedTlsConnectionIsNotReusedOnceTheTrustChanged)
{
    // A connection verified against the trust store of the moment serves
    // again while that store is in force, never after SSL_CERT_FILE names
    // another one: the next get verifies the server anew.
    TestCert leaf = leaf_for("localhost");
    TestCa unrelated("unrelated CA");
    const std::string other_store = unrelated.write_pem(dir_.path() + "/other.pem");
    {
        fetchCacheSetLimits(4, 4);
        LoopbackServer server([](Peer &peer) {
            while (!peer.read_head().empty())
                peer.write(OK_HEAD + "Content-Length: 2\r\n\r\nok");
        }, {.tls = &leaf});
        const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
        EXPECT_EQ(fetch(url).body, "ok");
        EXPECT_EQ(fetch(url).body, "ok");
        EXPECT_EQ(server.accepted(), 1);
        {
            ScopedEnv trust("SSL_CERT_FILE", other_store);
            Fetched f = fetch(url);
            EXPECT_FALSE(f.opened) << "served over the connection of the old trust: " << f.body;
            EXPECT_EQ(f.code, FETCH_E_AUTH);
            EXPECT_EQ(f.text.rfind("localhost: certificate verify failed: ", 0), 0u) << f.text;
        }
        // The first store again: a new connection, verified again.
        EXPECT_EQ(fetch(url).body, "ok");
        EXPECT_TRUE(server.wait_accepted(3));
        EXPECT_EQ(server.tls_failures(), 1);
        fetchCacheCloseAll();
    }
    expect_no_descriptor_left();
}

TEST_F(Hostile, EndlessErrorBodyIsNotReadForEver)
{
    // With diagnostics on, an error reply's body is read so that the
    // connection may serve again, but only so far: an endless one is cut.
    fetchCacheSetLimits(4, 4);
    {
        LoopbackServer server([](Peer &peer) {
            peer.read_head();
            peer.write("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");
            std::string chunk = "1000\r\n" + std::string(4096, 'e') + "\r\n";
            for (int i = 0; i < 100000; i++)
                if (!peer.write(chunk))
                    return;
        });
        OutputCapture err(2);
        auto start = std::chrono::steady_clock::now();
        expect_refused(fetch(server.url() + "/", "v"), FETCH_E_UNAVAIL, "Not Found");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    fetchCacheCloseAll();
    expect_no_descriptor_left();
}

TEST_F(Hostile, ConflictingContentLengthsAreProtocolErrors)
{
    // Differing lengths are how a response is framed one way here and
    // another way in a proxy; the same length repeated is harmless.
    struct Case {
        const char *lengths;
        bool ok;
    } cases[] = {
        {"Content-Length: 5\r\nContent-Length: 50\r\n", false},
        {"Content-Length: 50\r\nContent-Length: 5\r\n", false},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", true},
        {"Content-Length: 5\r\nContent-Length: x\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lengths);
        {
            LoopbackServer server(answer(OK_HEAD + c.lengths + "\r\nhello"));
            Fetched f = fetch(server.url() + "/");
            EXPECT_EQ(f.opened, c.ok) << f.text;
            if (c.ok)
                EXPECT_EQ(f.body, "hello");
            else
                EXPECT_EQ(f.text, "Protocol error");
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, ChunkedCodingWinsOverContentLength)
{
    // The chunks end the body even when the length promises more and the
    // server keeps the connection open: the reader must not wait for it.
    for (const char *head : {"Content-Length: 100\r\nTransfer-Encoding: chunked\r\n",
                             "Transfer-Encoding: chunked\r\nContent-Length: 100\r\n",
                             "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n"}) {
        SCOPED_TRACE(head);
        {
            LoopbackServer server([&](Peer &peer) {
                peer.read_head();
                peer.write(OK_HEAD + head + "\r\n5\r\nhello\r\n0\r\n\r\n");
                peer.wait_client_close();
            });
            Fetched f = fetch(server.url() + "/");
            EXPECT_TRUE(f.opened) << f.text;
            EXPECT_EQ(f.body, "hello");
            EXPECT_TRUE(f.clean) << f.text;
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, RedirectLoopBetweenTwoServersEndsAtTheLimit)
{
    {
        std::atomic<int> port_a{0}, port_b{0};
        auto bounce_to = [](std::atomic<int> &port) {
            return [&port](Peer &peer) {
                peer.read_head();
                peer.write("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port.load()) +
                           "/loop\r\nContent-Length: 0\r\n\r\n");
                peer.close();
            };
        };
        LoopbackServer a(bounce_to(port_b));
        LoopbackServer b(bounce_to(port_a));
        port_a = a.port();
        port_b = b.port();
        expect_refused(fetch(a.url() + "/"), FETCH_E_MOVED, "Moved Temporarily");
        EXPECT_EQ(a.accepted() + b.accepted(), 5);
    }
    expect_no_descriptor_left();
}

TEST_F(Hostile, LocationsThatMustNotBeFollowed)
{
    struct Case {
        std::string location;
        int code;
        const char *text;
    } cases[] = {
        {"file:///etc/passwd", FETCH_E_URL, "Invalid URL scheme"},
        {"ftp://127.0.0.1/x", FETCH_E_URL, "Invalid URL scheme"},
        {"HTTP://127.0.0.1/x", FETCH_E_URL, "Invalid URL scheme"},
        // An empty Location names the request itself: no target, so the
        // redirect's own status ends the call.
        {"", FETCH_E_MOVED, "Moved Temporarily"},
        // A bare CR inside the port, and inside the host name: the header
        // line itself is refused.
        {"http://127.0.0.1:1\rX-Injected: 1/next", FETCH_E_PROTO, "Protocol error"},
        {"http://evil\rX-Injected.test/next", FETCH_E_PROTO, "Protocol error"},
        {"http://evil.test:99999/next", FETCH_E_URL, "Invalid server port"},
        {"http://[fe80::1%25eth0]/next", FETCH_E_URL, "Malformed URL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        {
            LoopbackServer server(answer("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\n\r\n"));
            expect_refused(fetch(server.url() + "/"), c.code, c.text);
            EXPECT_EQ(server.accepted(), 1);
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, RedirectsOutOfHttpsAreRefusedWithS)
{
    // An https server sends the client to plain http (or, through a second
    // hop, from https to https and then to http).  With "S" the chain never
    // leaves https, and the plain server is never asked; without it the
    // chain is followed as the server says.  "S" does not keep a chain that
    // started on plain http from going to https or staying on http.
    TestCert leaf = leaf_for("localhost");
    {
        LoopbackServer plain(answer(OK_HEAD + "Content-Length: 5\r\n\r\nplain"));
        LoopbackServer secure(
            [&plain](Peer &peer) {
                std::string head = peer.read_head();
                std::string location = "http://127.0.0.1:" + std::to_string(plain.port()) + "/evil";
                if (head.starts_with("GET /hop "))
                    location = "/last";
                else if (head.starts_with("GET /last ") || head.starts_with("GET /stay "))
                    location = "";
                if (location.empty())
                    peer.write(OK_HEAD + "Content-Length: 6\r\n\r\nsecure");
                else
                    peer.write("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
                peer.close();
            },
            {.tls = &leaf});
        LoopbackServer up([&secure](Peer &peer) {
            peer.read_head();
            peer.write("HTTP/1.1 301 Moved\r\nLocation: https://localhost:" + std::to_string(secure.port()) +
                       "/stay\r\nContent-Length: 0\r\n\r\n");
            peer.close();
        });
        const std::string https_name = "https://localhost:" + std::to_string(secure.port());
        struct Case {
            std::string url;
            const char *flags;
            std::string body; // "" when the get must be refused
            int plain_requests;
        } cases[] = {
            {https_name + "/x", "S", "", 0},
            {https_name + "/x", nullptr, "plain", 1},
            {https_name + "/hop", "S", "secure", 0},
            {up.url() + "/up", "S", "secure", 0},
            {plain.url() + "/direct", "S", "plain", 1},
        };
        int plain_seen = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.url + (c.flags != nullptr ? std::string(" with ") + c.flags : " without flags"));
            Fetched f = fetch(c.url, c.flags);
            if (c.body.empty()) {
                EXPECT_FALSE(f.opened) << f.body;
                EXPECT_EQ(f.code, FETCH_E_AUTH);
                EXPECT_EQ(f.text, "Redirect from https to another scheme refused");
            } else {
                EXPECT_EQ(f.body, c.body) << f.text;
            }
            plain_seen += c.plain_requests;
            EXPECT_EQ(static_cast<int>(plain.requests().size()), plain_seen);
        }
    }
    expect_no_descriptor_left();
}

int always_credentials(FetchUrl *url)
{
    strcpy(url->user, "cb-user");
    strcpy(url->password, "cb-password");
    return 0;
}

TEST_F(Hostile, EndlessUnauthorizedEndsAfterTheAttemptLimit)
{
    struct Case {
        const char *what;
        std::string path;          // with or without credentials in the URL
        const char *http_auth;     // HTTP_AUTH, or nullptr
        FetchAuthMethod callback;
        bool redirect_when_authorized; // answer requests that carry credentials with 302
        int requests;                  // connections the call opens
    } cases[] = {
        // Without credentials the retry finds none and no connection is opened.
        {"no credentials", "", nullptr, nullptr, false, 1},
        {"credentials in the URL", "u:p@", nullptr, nullptr, false, 2},
        {"credentials from the callback", "", nullptr, always_credentials, false, 2},
        {"credentials from HTTP_AUTH", "", "basic:realm:u:p", nullptr, false, 2},
        // A redirect clears the need for credentials, so 401 and 302 could
        // alternate for ever; the attempt limit ends it.
        {"401 and 302 alternating", "", "basic:realm:u:p", nullptr, true, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::optional<ScopedEnv> auth;
            if (c.http_auth != nullptr)
                auth.emplace("HTTP_AUTH", c.http_auth);
            fetchAuthMethod = c.callback;
            LoopbackServer server([&](Peer &peer) {
                std::string head = peer.read_head();
                if (head.empty())
                    return;
                if (c.redirect_when_authorized && head.find("\r\nAuthorization: ") != std::string::npos)
                    peer.write("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
                else
                    peer.write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                               "Content-Length: 0\r\n\r\n");
                peer.close();
            });
            std::string url = "http://" + c.path + "127.0.0.1:" + std::to_string(server.port()) + "/";
            expect_refused(fetch(url), FETCH_E_AUTH, "Unauthorized");
            // A connection the call opened and closed unused may still wait
            // in the server's queue.
            EXPECT_TRUE(server.wait_handled(c.requests));
            EXPECT_EQ(server.accepted(), c.requests);
            fetchAuthMethod = nullptr;
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, ProxiesThatAnswerConnectWithGarbage)
{
    struct Case {
        const char *what;
        std::string reply;
        int code;
        const char *text;
        bool tunnel = false; // the client goes on to TLS: the proxy closes after the ClientHello
    } cases[] = {
        {"nothing", "", FETCH_E_PROTO, "Protocol error"},
        {"a status line of megabytes", "HTTP/1.1 200 " + std::string(3 * MiB, 'x'), FETCH_E_PROTO,
         "Protocol error"},
        {"an endless header line", OK_HEAD + "X-Long: " + std::string(3 * MiB, 'x'), FETCH_E_PROTO,
         "Protocol error"},
        // The tunnel "opens", but what comes through it is no TLS server.
        // Bytes that follow the reply come from the proxy, not the server.
        {"garbage after 200", OK_HEAD + "\r\nHTTP/1.1 200 OK\r\n\r\nnot TLS at all", FETCH_E_PROTO,
         "Proxy sent data after its CONNECT reply"},
        {"close after 200", OK_HEAD + "\r\n", FETCH_E_PROTO,
         "target.test: TLS handshake failed: unexpected eof while reading", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackServer proxy([&](Peer &peer) {
                peer.read_head();
                peer.write(c.reply);
                // Closing before the ClientHello arrives would make the
                // client's send meet a reset instead of the end.
                if (c.tunnel)
                    peer.read_some();
                peer.close();
            });
            ScopedEnv env("HTTP_PROXY", proxy.url());
            OutputCapture tls_messages(2);
            expect_refused(fetch("https://target.test/x"), c.code, c.text);
            ASSERT_EQ(proxy.requests().size(), 1u);
            EXPECT_EQ(proxy.requests()[0].rfind("CONNECT target.test:443 HTTP/1.1\r\n", 0), 0u);
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, TlsPeersThatMustBeRefused)
{
    TestCa unrelated("unrelated CA");
    auto valid_for = [](std::chrono::hours from, std::chrono::hours to) {
        return ca_->issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}, .not_before = from,
                           .not_after = to});
    };
    struct Case {
        const char *what;
        TestCert cert;
        const char *host;
    } cases[] = {
        {"wrong host name", ca_->issue({.dns_names = {"other.test"}}), "localhost"},
        // No subjectAltName: a host named in the Common Name alone is not named.
        {"host in the Common Name only", ca_->issue({.common_name = "localhost"}), "localhost"},
        {"address not in the certificate", ca_->issue({.dns_names = {"localhost"}}), "127.0.0.1"},
        {"expired", valid_for(-48h, -24h), "localhost"},
        {"not yet valid", valid_for(24h, 48h), "localhost"},
        {"self-signed", TestCa::self_signed({.dns_names = {"localhost"}}), "localhost"},
        {"unknown CA", unrelated.issue({.dns_names = {"localhost"}}), "localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            LoopbackServer server(answer(OK_HEAD + "Content-Length: 6\r\n\r\nsecret"), {.tls = &c.cert});
            std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/";
            OutputCapture messages(2);
            Fetched f = fetch(url);
            EXPECT_FALSE(f.opened);
            EXPECT_EQ(f.code, FETCH_E_AUTH);
            EXPECT_EQ(f.text.rfind(std::string(c.host) + ": certificate verify failed: ", 0), 0u) << f.text;
            EXPECT_EQ(messages.text(), "");
            EXPECT_TRUE(server.requests().empty());
        }
        expect_no_descriptor_left();
    }

    // The same set-up with a certificate that fits is accepted.
    {
        TestCert good = leaf_for("localhost");
        LoopbackServer server(answer(OK_HEAD + "Content-Length: 6\r\n\r\nsecret"), {.tls = &good});
        Fetched f = fetch("https://localhost:" + std::to_string(server.port()) + "/");
        EXPECT_EQ(f.body, "secret") << f.text;
    }
    expect_no_descriptor_left();
}

TEST_F(Hostile, CertificateForTheProxysNameIsRefusedForTheTarget)
{
    // Through a CONNECT tunnel the certificate must name the target, never
    // the proxy the client talks to.  The relay puts a server that presents
    // the proxy's own name ("localhost") behind the target "target.test".
    struct Case {
        const char *what;
        const char *cert_name;
        bool accepted;
    } cases[] = {
        {"certificate for the proxy's name", "localhost", false},
        {"certificate for the target", "target.test", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            TestCert cert = ca_->issue({.dns_names = {c.cert_name}});
            LoopbackServer server(answer(OK_HEAD + "Content-Length: 6\r\n\r\nsecret"), {.tls = &cert});
            orvtest::ConnectRelay relay(server.port());
            ScopedEnv env("HTTP_PROXY", "http://localhost:" + std::to_string(relay.port()));
            OutputCapture messages(2);
            Fetched f = fetch("https://target.test/x");
            if (c.accepted) {
                EXPECT_EQ(f.body, "secret") << f.text;
                ASSERT_EQ(server.requests().size(), 1u);
                EXPECT_EQ(server.requests()[0].rfind("GET /x HTTP/1.1\r\nHost: target.test\r\n", 0), 0u);
            } else {
                expect_refused(f, FETCH_E_AUTH, "target.test: certificate verify failed: hostname mismatch");
                EXPECT_TRUE(server.requests().empty());
            }
            EXPECT_EQ(relay.tunnels(), 1);
        }
        expect_no_descriptor_left();
    }
}

} // namespace

namespace {

// Runs the program built for the test host with answer on its standard
// input, in dir, and returns its exit status (-1 when it did not exit).
int run_driver(const std::string &answer, const std::string &dir)
{
    int in[2];
    if (pipe(in) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl(ORVANE_E2E_DRIVER, ORVANE_E2E_DRIVER, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    if (write(in[1], answer.data(), answer.size()) < 0)
        answer.size();
    close(in[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(Hostile, ProxyCannotForgeTheServersAnswer)
{
    // The proxy writes its own "response" right after the CONNECT reply and
    // then relays the tunnel to the genuine server, whose certificate is
    // valid: the forged bytes must never pass for what came through TLS.
    const std::string forgeries[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\nEVIL-PAYLOAD-FROM-PROXY\n",
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/evil\r\nContent-Length: 0\r\n\r\n",
    };
    TestCert cert = ca_->issue({.dns_names = {"target.test", ORVANE_E2E_HOST}});
    for (const std::string &forged : forgeries) {
        SCOPED_TRACE(forged.substr(0, 20));
        {
            LoopbackServer server(answer(OK_HEAD + "Content-Length: 7\r\n\r\ngenuine"), {.tls = &cert});
            orvtest::ConnectRelay proxy(server.port(), forged);
            ScopedEnv env("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
            expect_refused(fetch("https://target.test/file"), FETCH_E_PROTO, "Proxy sent data after its CONNECT reply");

            // The program: no file, a failure status.
            orvtest::TempDir out;
            EXPECT_EQ(run_driver("y\n", out.path()), 255);
            EXPECT_EQ(rmdir(out.path().c_str()), 0) << "the download directory is not empty";
            mkdir(out.path().c_str(), 0700);
        }
        expect_no_descriptor_left();
    }
}

TEST_F(Hostile, CachedConnectionsFollowTheirRoute)
{
    // A direct connection must not carry a request meant for the proxy (its
    // absolute request line and proxy credentials), and the proxy's one
    // connection serves plain http for every origin.
    std::atomic<int> origin_requests{0};
    LoopbackServer origin([&](Peer &peer) {
        for (std::string head; !(head = peer.read_head()).empty();) {
            origin_requests++;
            peer.write(OK_HEAD + "Content-Length: 6\r\n\r\norigin");
        }
    });
    LoopbackServer proxy([](Peer &peer) {
        for (std::string head; !(head = peer.read_head()).empty();)
            peer.write(OK_HEAD + "Content-Length: 5\r\n\r\nproxy");
    });
    ScopedEnv env("HTTP_PROXY", "http://puser:ppass@127.0.0.1:" + std::to_string(proxy.port()));
    fetchCacheSetLimits(8, 8);
    EXPECT_EQ(fetch(origin.url() + "/first", "d").body, "origin");
    EXPECT_EQ(fetch(origin.url() + "/second").body, "proxy");
    EXPECT_EQ(fetch("http://other.test/third").body, "proxy");
    EXPECT_EQ(fetch(origin.url() + "/fourth").body, "proxy");
    EXPECT_EQ(origin_requests.load(), 1);
    for (const std::string &head : origin.requests())
        EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    ASSERT_EQ(proxy.requests().size(), 3u);
    EXPECT_EQ(proxy.requests()[0].rfind("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/second ", 0), 0u);
    EXPECT_NE(proxy.requests()[0].find("\r\nProxy-Authorization: Basic "), std::string::npos);
    EXPECT_EQ(proxy.accepted(), 1);
    fetchCacheCloseAll();
}

TEST_F(Hostile, TheAuthorityIsWhatEveryParserReads)
{
    // Everything after "?" is the query, whatever "@" it holds: the
    // connection goes to the first host and carries no credentials.
    LoopbackServer first(answer(OK_HEAD + "Content-Length: 5\r\n\r\nfirst"));
    Fetched f = fetch("http://127.0.0.1:" + std::to_string(first.port()) + "?@127.0.0.2:1/");
    EXPECT_EQ(f.body, "first") << f.text;
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].rfind("GET /?@127.0.0.2:1/ HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(first.requests()[0].find("Authorization"), std::string::npos);
    EXPECT_NE(first.requests()[0].find("\r\nHost: 127.0.0.1:" + std::to_string(first.port()) + "\r\n"),
              std::string::npos);
}

TEST_F(Hostile, HeaderValuesFromTheEnvironmentNeverBreakLines)
{
    struct Case {
        const char *name;
        const char *value;
    } cases[] = {
        {"HTTP_USER_AGENT", "ua\r\nX-Injected: 1"},
        {"HTTP_REFERER", "http://r/\nX-Injected: 1"},
        {"HTTP_AUTH", "basic:r:u:p\r\nX-Injected: 1"},
        {"HTTP_PROXY_AUTH", "basic:r:u:p\x01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            LoopbackServer server(answer(OK_HEAD + "Content-Length: 2\r\n\r\nok"));
            ScopedEnv bad(c.name, c.value);
            expect_refused(fetch(server.url() + "/"), FETCH_E_PROTO, std::string(c.name) + " holds a control character");
            EXPECT_EQ(server.accepted(), 0);
        }
        expect_no_descriptor_left();
    }
    // In a CGI program these carry a remote client's headers: the
    // credentials variables are not used at all.
    {
        LoopbackServer server([](Peer &peer) {
            for (std::string head; !(head = peer.read_head()).empty();)
                peer.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        });
        ScopedEnv cgi("REQUEST_METHOD", "GET");
        ScopedEnv auth("HTTP_AUTH", "basic:r:client:supplied");
        expect_refused(fetch(server.url() + "/"), FETCH_E_AUTH, "Unauthorized");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    expect_no_descriptor_left();
}

TEST_F(Hostile, DiagnosticsNeverShowPasswords)
{
    LoopbackServer server([](Peer &peer) {
        std::string head = peer.read_head();
        if (head.find("/moved") != std::string::npos)
            peer.write(OK_HEAD + "Content-Length: 2\r\n\r\nok");
        else
            peer.write("HTTP/1.1 302 Found\r\nLocation: http://someone:hunter2@127.0.0.1:" +
                       std::to_string(peer.index() >= 0 ? 1 : 0) + "/moved\r\nContent-Length: 0\r\n\r\n");
        peer.close();
    });
    OutputCapture err(2);
    fetch(server.url() + "/", "v");
    std::string text = err.text();
    EXPECT_NE(text.find("redirect to http://someone:***@127.0.0.1:1/moved"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}
