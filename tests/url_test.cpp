// SPDX-License-Identifier: MIT
// URL records: parse, make, copy, decode and format.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fetch/error.h"
#include "fetch/url_internal.h"
#include "support/handles.h"

using namespace orvfetch;

namespace {

using orvtest::UrlPtr;

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::string take(char *s)
{
    CString owned(s);
    return s != nullptr ? std::string(s) : std::string("<NULL>");
}

const std::string kUser300(300, 'u');
const std::string kPassword300(300, 'p');
const std::string kHost300(300, 'h');

// Puts something recognisable into the pair so a test sees that it changed.
void scribble_on_last_error()
{
    fetchLastErrCode = -42;
    snprintf(fetchLastErrString, sizeof fetchLastErrString, "%s", "stale text");
}

const char *url_error_text(int number)
{
    return fetch_find_error(url_errors, number)->text;
}

// One parse case: either the record's fields, or the URL error number.
struct ParseCase {
    std::string input;
    int error; // 0: parses; else the URL error number
    std::string scheme, user, password, host;
    int port;
    std::string document;
};

ParseCase ok(std::string input, std::string scheme, std::string user, std::string password,
             std::string host, int port, std::string document)
{
    return {std::move(input), 0,    std::move(scheme), std::move(user), std::move(password),
            std::move(host),  port, std::move(document)};
}

ParseCase fails(std::string input, int error)
{
    return {std::move(input), error, "", "", "", "", 0, ""};
}

TEST(UrlParse, Table)
{
    const ParseCase cases[] = {
        // Bare local paths: "%" and space are quoted, the host stays empty.
        ok("/tmp/a b%c", "file", "", "", "", 0, "/tmp/a%20b%25c"),
        ok("/", "file", "", "", "", 0, "/"),
        ok("//server/share", "file", "", "", "", 0, "//server/share"),
        ok("/a?b#c", "file", "", "", "", 0, "/a?b%23c"),
        // file: URLs: the document starts at the third slash; "%" is kept.
        ok("file:///tmp/a b%c", "file", "", "", "", 0, "/tmp/a%20b%c"),
        ok("file:///", "file", "", "", "", 0, "/"),
        ok("file:////x", "file", "", "", "", 0, "//x"),
        fails("file://host/tmp/x", FETCH_URL_MALFORMED),
        fails("file:/tmp/x", FETCH_URL_MALFORMED),
        fails("file:", FETCH_URL_MALFORMED),
        // http and https: authority, port and document.
        ok("http://example.org/index.html", "http", "", "", "example.org", 0, "/index.html"),
        ok("https://example.org", "https", "", "", "example.org", 0, "/"),
        ok("http://example.org:8080", "http", "", "", "example.org", 8080, "/"),
        ok("http://example.org:8080/", "http", "", "", "example.org", 8080, "/"),
        ok("http://example.org:/x", "http", "", "", "example.org", 0, "/x"),
        ok("http://example.org:0080/x", "http", "", "", "example.org", 80, "/x"),
        ok("http://user:pw@host:81/d", "http", "user", "pw", "host", 81, "/d"),
        ok("http://user@host/d", "http", "user", "", "host", 0, "/d"),
        ok("http://:pw@host/d", "http", "", "pw", "host", 0, "/d"),
        ok("http://u:p:q@host/d", "http", "u", "p:q", "host", 0, "/d"),
        ok("http://u:@host/", "http", "u", "", "host", 0, "/"),
        ok("http://@host/", "http", "", "", "host", 0, "/"),
        ok("http://u@h@i/", "http", "u@h", "", "i", 0, "/"),
        ok("http://host/a@b/c", "http", "", "", "host", 0, "/a@b/c"),
        ok("http://host/~me/x#frag", "http", "", "", "host", 0, "/%7eme/x"),
        ok("http://host/q?a=1&b=@c", "http", "", "", "host", 0, "/q?a=1&b=@c"),
        ok("http://host/caf\xc3\xa9", "http", "", "", "host", 0, "/caf%c3%a9"),
        ok("http://host/a b\t\"<>[\\]^`{|}\x7f", "http", "", "", "host", 0,
           "/a%20b%09%22%3c%3e%5b%5c%5d%5e%60%7b%7c%7d%7f"),
        ok("http://host/!$%&'()*+,-.:;=?@_", "http", "", "", "host", 0,
           "/!$%&'()*+,-.:;=?@_"),
        ok("http://host/%41%zz", "http", "", "", "host", 0, "/%41%zz"),
        ok("http://", "http", "", "", "", 0, "/"),
        ok("http:///doc", "http", "", "", "", 0, "/doc"),
        ok("http://:8080/", "http", "", "", "", 8080, "/"),
        // Fields longer than the record's are cut; the rest is skipped.
        ok("http://" + kUser300 + ":" + kPassword300 + "@host/", "http", kUser300.substr(0, 256),
           kPassword300.substr(0, 256), "host", 0, "/"),
        // A host is never cut: cut, it would name another host.
        ok("http://" + kHost300.substr(0, 255) + ":81/x", "http", "", "", kHost300.substr(0, 255), 81, "/x"),
        fails("http://" + kHost300.substr(0, 256) + ":81/x", FETCH_URL_MALFORMED),
        // Bytes no host holds.
        fails("http://evil.example\\.good.example/", FETCH_URL_MALFORMED),
        fails("http://evil.example%2f.good.example/", FETCH_URL_MALFORMED),
        fails("http://ex ample/", FETCH_URL_MALFORMED),
        fails("http://ex\x01ample/", FETCH_URL_MALFORMED),
        fails("http://caf\xc3\xa9.example/", FETCH_URL_MALFORMED),
        fails("http://a,b;c=d/", FETCH_URL_MALFORMED),
        ok("http://under_score-dash.tilde~/", "http", "", "", "under_score-dash.tilde~", 0, "/"),
        // Ports: 0 (the default) to 65535, as fetchUrlMake takes them.
        ok("http://host:65535/", "http", "", "", "host", 65535, "/"),
        ok("http://host:0/", "http", "", "", "host", 0, "/"),
        fails("http://host:65536/", FETCH_URL_BAD_PORT),
        fails("http://127.0.0.1:105738/", FETCH_URL_BAD_PORT),
        fails("http://host:2147483648/", FETCH_URL_BAD_PORT),
        fails("http://host:99999999999999999999999999/", FETCH_URL_BAD_PORT),
        fails("http://host:80a/", FETCH_URL_BAD_PORT),
        fails("http://host:-1/", FETCH_URL_BAD_PORT),
        fails("http://host: 80/", FETCH_URL_BAD_PORT),
        fails("http://host:80:81/", FETCH_URL_BAD_PORT),
        // The authority ends at the first "/", "?" or "#"; the user
        // information at its last "@".  What a browser reads as the host is
        // the host here too, and a fragment is never part of the document.
        ok("http://host:80?x", "http", "", "", "host", 80, "/?x"),
        ok("http://127.0.0.1:40202?@127.0.0.2:40203/", "http", "", "", "127.0.0.1", 40202,
           "/?@127.0.0.2:40203/"),
        ok("http://a#@b/", "http", "", "", "a", 0, "/"),
        ok("http://a?b#c@d/", "http", "", "", "a", 0, "/?b"),
        ok("http://u:p@ss@host/", "http", "u", "p@ss", "host", 0, "/"),
        fails("http://u:p/x@host/", FETCH_URL_BAD_PORT),
        // Hosts whose labels are all numbers: the address the resolver
        // would read them as, written as a dotted quad.
        ok("http://192.0x00A80001/", "http", "", "", "192.168.0.1", 0, "/"),
        ok("https://0x.0x.0/", "https", "", "", "0.0.0.0", 0, "/"),
        ok("https://00.00.00.00/", "https", "", "", "0.0.0.0", 0, "/"),
        ok("https://0000000000000000000000000000000000000000177.0.0.1/", "https", "", "", "127.0.0.1",
           0, "/"),
        ok("http://127.1:8080/", "http", "", "", "127.0.0.1", 8080, "/"),
        ok("http://2130706433/", "http", "", "", "127.0.0.1", 0, "/"),
        ok("http://127.0.0.1./", "http", "", "", "127.0.0.1", 0, "/"),
        ok("http://08.1.1.1/", "http", "", "", "08.1.1.1", 0, "/"),
        ok("http://example.123/", "http", "", "", "example.123", 0, "/"),
        fails("http://256.1.1.1/", FETCH_URL_MALFORMED),
        fails("http://1.2.3.4.5/", FETCH_URL_MALFORMED),
        fails("http://0x100000000/", FETCH_URL_MALFORMED),
        // IPv6 literals: the record holds the address without brackets.
        ok("http://[::1]:8080/x", "http", "", "", "::1", 8080, "/x"),
        ok("https://[2001:db8::1]/", "https", "", "", "2001:db8::1", 0, "/"),
        ok("http://u:p@[::ffff:127.0.0.1]", "http", "u", "p", "::ffff:127.0.0.1", 0, "/"),
        fails("http://[fe80::1%25eth0]/", FETCH_URL_MALFORMED),
        fails("http://[::1/", FETCH_URL_MALFORMED),
        fails("http://[::1]x/", FETCH_URL_MALFORMED),
        fails("http://[example.org]/", FETCH_URL_MALFORMED),
        fails("http://::1/", FETCH_URL_BAD_PORT),
        // Missing slashes after the scheme.
        fails("http:/host/", FETCH_URL_MALFORMED),
        fails("http:host", FETCH_URL_MALFORMED),
        fails("https:", FETCH_URL_MALFORMED),
        // Anything else, upper case included.
        fails("HTTP://host/", FETCH_URL_BAD_SCHEME),
        fails("Https://host/", FETCH_URL_BAD_SCHEME),
        fails("FILE:///x", FETCH_URL_BAD_SCHEME),
        fails("ftp://host/", FETCH_URL_BAD_SCHEME),
        fails("httpx://host/", FETCH_URL_BAD_SCHEME),
        fails("host/path", FETCH_URL_BAD_SCHEME),
        fails(" /x", FETCH_URL_BAD_SCHEME),
        fails("", FETCH_URL_BAD_SCHEME),
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE("input: " + c.input);
        scribble_on_last_error();
        UrlPtr u(fetchUrlParse(c.input.c_str()));
        if (c.error != 0) {
            EXPECT_EQ(u, nullptr);
            EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);
            EXPECT_STREQ(fetchLastErrString, url_error_text(c.error));
            continue;
        }
        ASSERT_NE(u, nullptr) << fetchLastErrString;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->user, c.user);
        EXPECT_EQ(u->password, c.password);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->document, c.document);
        EXPECT_EQ(u->offset, 0);
        EXPECT_EQ(u->length, 0);
        EXPECT_EQ(u->last_modified, 0);
        EXPECT_EQ(fetchLastErrCode, -42) << "a successful parse set an error";
    }
}

TEST(UrlParse, SafeCharactersAreExactlyTheListedOnes)
{
    const std::string punctuation = "!$%&'()*+,-./:;=?@_";
    for (int c = 0; c < 256; c++) {
        bool expected = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') ||
                        (c != 0 && punctuation.find(static_cast<char>(c)) != std::string::npos);
        EXPECT_EQ(fetch_url_safe_char(c) != 0, expected) << "byte " << c;
    }
}

TEST(UrlParse, HexValueTakesEitherCase)
{
    const std::string digits = "0123456789abcdef";
    for (int v = 0; v < 16; v++) {
        EXPECT_EQ(fetch_hex_value(digits[v]), v);
        EXPECT_EQ(fetch_hex_value(toupper(digits[v])), v);
    }
}

struct MakeCase {
    const char *label;
    const char *scheme, *host;
    int port;
    const char *document, *user, *password;
    int error;
    struct {
        std::string scheme, host, document, user, password;
    } want;
};

TEST(UrlMake, Table)
{
    const std::string long_scheme(20, 's');
    const std::string longest_host = kHost300.substr(0, 255);
    const MakeCase cases[] = {
        {"all parts", "http", "host", 8080, "/a b", "u", "p", 0, {"http", "host", "/a b", "u", "p"}},
        {"document NULL becomes /", "https", "host", 0, nullptr, nullptr, nullptr, 0,
         {"https", "host", "/", "", ""}},
        {"host NULL stays empty", "file", nullptr, 0, "/tmp/x", nullptr, nullptr, 0,
         {"file", "", "/tmp/x", "", ""}},
        {"scheme kept as given", "FtP", "h", 21, "/", nullptr, nullptr, 0,
         {"FtP", "h", "/", "", ""}},
        {"port 65535", "http", "h", 65535, "/", nullptr, nullptr, 0, {"http", "h", "/", "", ""}},
        {"IPv6 literal in brackets", "http", "[::1]", 0, "/", nullptr, nullptr, 0,
         {"http", "::1", "/", "", ""}},
        {"fields cut to their widths", long_scheme.c_str(), "h", 1, "/", kUser300.c_str(),
         kPassword300.c_str(), 0,
         {long_scheme.substr(0, 16), "h", "/", kUser300.substr(0, 256), kPassword300.substr(0, 256)}},
        {"longest host", "http", longest_host.c_str(), 0, "/", nullptr, nullptr, 0,
         {"http", longest_host, "/", "", ""}},
        // A host is refused rather than cut or sent with bytes that end it.
        {"host too long", "http", kHost300.c_str(), 0, "/", nullptr, nullptr, FETCH_URL_MALFORMED, {}},
        {"host with a slash", "http", "evil.example/.good.example", 0, "/", nullptr, nullptr,
         FETCH_URL_MALFORMED, {}},
        {"host with an at sign", "http", "good.example@evil.example", 0, "/", nullptr, nullptr,
         FETCH_URL_MALFORMED, {}},
        {"host with a colon", "http", "h:80", 0, "/", nullptr, nullptr, FETCH_URL_MALFORMED, {}},
        {"bad IPv6 literal", "http", "[::1::2]", 0, "/", nullptr, nullptr, FETCH_URL_MALFORMED, {}},
        {"IPv6 literal with a zone", "http", "fe80::1%eth0", 0, "/", nullptr, nullptr, FETCH_URL_MALFORMED, {}},
        {"IPv6 literal without brackets", "http", "::1", 0, "/", nullptr, nullptr, 0, {"http", "::1", "/", "", ""}},
        {"scheme NULL", nullptr, "h", 0, "/", nullptr, nullptr, FETCH_URL_MALFORMED, {}},
        {"host and document NULL", "http", nullptr, 0, nullptr, nullptr, nullptr,
         FETCH_URL_MALFORMED, {}},
        {"malformed wins over a bad port", nullptr, "h", -1, "/", nullptr, nullptr,
         FETCH_URL_MALFORMED, {}},
        {"port -1", "http", "h", -1, "/", nullptr, nullptr, FETCH_URL_BAD_PORT, {}},
        {"port 65536", "http", "h", 65536, "/", nullptr, nullptr, FETCH_URL_BAD_PORT, {}},
        {"port 70000", "http", "h", 70000, "/", nullptr, nullptr, FETCH_URL_BAD_PORT, {}},
        {"port INT_MIN", "http", "h", INT_MIN, "/", nullptr, nullptr, FETCH_URL_BAD_PORT, {}},
    };
    for (const MakeCase &c : cases) {
        SCOPED_TRACE(c.label);
        scribble_on_last_error();
        UrlPtr u(fetchUrlMake(c.scheme, c.host, c.port, c.document, c.user, c.password));
        if (c.error != 0) {
            EXPECT_EQ(u, nullptr);
            EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);
            EXPECT_STREQ(fetchLastErrString, url_error_text(c.error));
            continue;
        }
        ASSERT_NE(u, nullptr) << fetchLastErrString;
        EXPECT_EQ(u->scheme, c.want.scheme);
        EXPECT_EQ(u->host, c.want.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->document, c.want.document);
        EXPECT_EQ(u->user, c.want.user);
        EXPECT_EQ(u->password, c.want.password);
        EXPECT_EQ(u->offset, 0);
        EXPECT_EQ(u->length, 0);
        EXPECT_EQ(u->last_modified, 0);
        if (c.document != nullptr) {
            EXPECT_NE(u->document, c.document) << "the document must be the record's own copy";
        }
    }
}

TEST(UrlCopy, IsDeepAndKeepsEveryField)
{
    UrlPtr src(fetchUrlParse("https://user:pw@example.org:8443/a%20b?q"));
    ASSERT_NE(src, nullptr);
    src->offset = 100;
    src->length = -1;
    src->last_modified = 1700000000;

    UrlPtr copy(fetchUrlCopy(src.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->document, src->document);
    // Overwrite and release the source: the copy must not share anything.
    src->document[1] = 'X';
    strcpy(src->host, "other");
    src.reset();

    EXPECT_STREQ(copy->scheme, "https");
    EXPECT_STREQ(copy->user, "user");
    EXPECT_STREQ(copy->password, "pw");
    EXPECT_STREQ(copy->host, "example.org");
    EXPECT_EQ(copy->port, 8443);
    EXPECT_STREQ(copy->document, "/a%20b?q");
    EXPECT_EQ(copy->offset, 100);
    EXPECT_EQ(copy->length, -1);
    EXPECT_EQ(copy->last_modified, 1700000000);
}

TEST(UrlFree, AcceptsNull)
{
    fetchUrlFree(nullptr);
}

// Decoding works on the document as stored; fetchUrlMake stores it as given,
// so each case controls the exact bytes.
TEST(UrlDecode, PathAndFilenameTable)
{
    struct Case {
        const char *document;
        std::string path;
        std::string filename;
    };
    const Case cases[] = {
        {"/dir/a%20b.txt", "/dir/a b.txt", "a b.txt"},
        {"/a%2Fb", "/a/b", "b"},
        {"/a%2fb", "/a/b", "b"},
        {"/%4a%4A", "/JJ", "JJ"},
        {"/caf%c3%A9", "/caf\xc3\xa9", "caf\xc3\xa9"},
        {"/q?x=1/y", "/q", "q"},
        {"/frag#x/y", "/frag", "frag"},
        {"/a%23b", "/a#b", "a#b"},
        {"/a%3fb?c", "/a?b", "a?b"},
        {"/%zz%4", "/%zz%4", "%zz%4"},
        {"/100%", "/100%", "100%"},
        {"/%%41", "/%A", "%A"},
        {"/%g1", "/%g1", "%g1"},
        {"/dir/", "/dir/", ""},
        {"/", "/", ""},
        {"name%20only", "name only", "name only"},
        {"?x", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        UrlPtr u(fetchUrlMake("file", nullptr, 0, c.document, nullptr, nullptr));
        ASSERT_NE(u, nullptr);
        scribble_on_last_error();
        EXPECT_EQ(take(fetchUrlDecodePath(u.get())), c.path);
        EXPECT_EQ(take(fetchUrlDecodeFilename(u.get())), c.filename);
        EXPECT_STREQ(u->document, c.document) << "decoding must not change the record";
        EXPECT_EQ(fetchLastErrCode, -42);
    }
}

// What the parser keeps and quotes decides what reaches a local path: a
// query written in the URL is cut off, a "#" written there comes back.
TEST(UrlDecode, AfterParse)
{
    struct Case {
        const char *url;
        const char *path;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b?query", "/tmp/a b"},
        {"file:///tmp/a#b", "/tmp/a#b"},
        {"/tmp/100%.txt", "/tmp/100%.txt"},
        {"/tmp/a b", "/tmp/a b"},
        {"http://h/%7Euser/", "/~user/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        UrlPtr u(fetchUrlParse(c.url));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(take(fetchUrlDecodePath(u.get())), c.path);
    }
}

TEST(UrlFormat, Table)
{
    struct Case {
        const char *label;
        const char *scheme, *host;
        int port;
        const char *document, *user, *password;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "http", "example.org", 0, "/a", nullptr, nullptr, "http://example.org/a"},
        {"port", "http", "example.org", 8080, "/a", nullptr, nullptr,
         "http://example.org:8080/a"},
        {"user and password", "https", "h", 443, "/", "u", "p", "https://u:p@h:443/"},
        {"IPv6 literal", "http", "::1", 8080, "/x", nullptr, nullptr, "http://[::1]:8080/x"},
        {"user only", "http", "h", 0, "/", "u", nullptr, "http://u@h/"},
        {"password only", "http", "h", 0, "/", nullptr, "p", "http://:p@h/"},
        {"file", "file", nullptr, 0, "/tmp/x", nullptr, nullptr, "file:///tmp/x"},
        {"empty scheme", "", "h", 0, "/d", nullptr, nullptr, "h/d"},
        {"document as stored", "http", "h", 0, "/a b", nullptr, nullptr, "http://h/a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        UrlPtr u(fetchUrlMake(c.scheme, c.host, c.port, c.document, c.user, c.password));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(take(fetchUrlFormat(u.get())), c.expected);
    }
}

// Formatting writes every digit of the port, also with every field at its
// longest.
TEST(UrlFormat, PortsAreNotCutShort)
{
    const int ports[] = {1, 8080, 65535};
    for (int port : ports) {
        SCOPED_TRACE(port);
        std::string url = "http://host:" + std::to_string(port) + "/doc";
        UrlPtr u(fetchUrlParse(url.c_str()));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(take(fetchUrlFormat(u.get())), url);

        std::string longest = "https://" + kUser300.substr(0, 256) + ":" +
                              kPassword300.substr(0, 256) + "@" + kHost300.substr(0, 255) + ":" +
                              std::to_string(port) + "/d";
        UrlPtr big(fetchUrlParse(longest.c_str()));
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(take(fetchUrlFormat(big.get())), longest);
    }
}

// Formatting a parsed URL gives back the canonical string; a second round
// changes nothing.
TEST(UrlFormat, RoundTripsThroughParse)
{
    struct Case {
        const char *input;
        const char *formatted;
    };
    const Case cases[] = {
        {"http://u:p@example.org:8080/a%20b?x=1&y=2", "http://u:p@example.org:8080/a%20b?x=1&y=2"},
        {"https://example.org", "https://example.org/"},
        {"http://example.org:0/x", "http://example.org/x"},
        {"http://:pw@h/", "http://:pw@h/"},
        {"http://h/~a#b", "http://h/%7ea"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"https://u:p@[2001:db8::1]/", "https://u:p@[2001:db8::1]/"},
        {"http://h?q", "http://h/?q"},
        {"file:///tmp/a b", "file:///tmp/a%20b"},
        {"/tmp/a b%", "file:///tmp/a%20b%25"},
        {"//x/y", "file:////x/y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        UrlPtr u(fetchUrlParse(c.input));
        ASSERT_NE(u, nullptr);
        std::string once = take(fetchUrlFormat(u.get()));
        EXPECT_EQ(once, c.formatted);
        UrlPtr again(fetchUrlParse(once.c_str()));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(take(fetchUrlFormat(again.get())), once);
        EXPECT_STREQ(again->document, u->document);
    }
}

} // namespace
