// SPDX-License-Identifier: MIT
// The local mirror fixture works: each server answers on its port with what
// the other tests rely on.  Requests are written by hand on plain sockets, so
// these checks do not depend on the library under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/mirror.h"

namespace {

using orvtest::MirrorTest;

constexpr int SOCKET_TIMEOUT_S = 20;

// A connected TCP socket to 127.0.0.1:port (or [::1]:port) with bounded
// reads and writes.
class Socket {
public:
    explicit Socket(int port, bool v6 = false)
    {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{SOCKET_TIMEOUT_S, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_storage storage{};
        socklen_t len;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (connect(fd_, reinterpret_cast<sockaddr *>(&storage), len) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd() const { return fd_; }
    bool send_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Reads until the peer closes (or the time-out).
    std::string read_all()
    {
        std::string out;
        char buf[16384];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Reads up to and including the blank line that ends a reply head.
    std::string read_head()
    {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1)
            out += c;
        return out;
    }

private:
    int fd_ = -1;
};

struct Reply {
    int status = 0;
    std::string head;
    std::string body;

    // The value of the first header line with that name (any case), or "".
    std::string header(std::string_view name) const
    {
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            size_t start = pos + 2, end = head.find("\r\n", start);
            std::string line = head.substr(start, end - start);
            size_t colon = line.find(':');
            if (colon == name.size() &&
                std::equal(name.begin(), name.end(), line.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return line.substr(line.find_first_not_of(' ', colon + 1));
            pos = end;
        }
        return "";
    }
};

Reply parse(const std::string &raw)
{
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    if (r.head.size() > 12 && r.head.compare(0, 5, "HTTP/") == 0)
        r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

// One request on a fresh connection that the server closes after replying.
Reply get(int port, const std::string &target, const std::string &extra_headers = "", bool v6 = false)
{
    Socket s(port, v6);
    EXPECT_GE(s.fd(), 0) << "connect to port " << port;
    s.send_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers + "\r\n");
    return parse(s.read_all());
}

// Undoes chunked transfer coding; fails the test on a malformed body.
std::string dechunk(const std::string &body)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) {
            ADD_FAILURE() << "chunk size line missing";
            return out;
        }
        size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        if (size == 0)
            return out;
        out += body.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
    }
}

// Binary bytes, with an SSI-like comment in the middle that must go out
// unchanged.
std::string sample_bytes(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>((i * 7919 + i / 253) & 0xff);
    s.insert(n / 2, "<!--#echo var=\"DATE_LOCAL\" -->");
    return s;
}

class MirrorFixture : public MirrorTest {};

struct Case {
    const char *target;
    const char *headers;
    int status;
    const char *header_name;  // checked when not null
    const char *header_value; // expected as a substring of that header
};

TEST_F(MirrorFixture, NginxAnswersEachLocation)
{
    const Case cases[] = {
        {"/hello.txt", "", 200, "Last-Modified", "GMT"},
        {"/hello.txt", "Range: bytes=2-5\r\n", 206, "Content-Range", "bytes 2-5/13"},
        {"/hello.txt", "If-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT\r\n", 304, nullptr, nullptr},
        {"/auth/hello.txt", "", 401, "WWW-Authenticate", "Basic realm=\"orvfetch mirror\""},
        {"/auth/hello.txt", "Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n", 200, "Content-Length", "13"},
        {"/auth/hello.txt", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", 401, nullptr, nullptr},
        {"/redirect/302", "", 302, "Location", "/hello.txt"},
        {"/redirect/301", "", 301, "Location", "http://127.0.0.1:"},
        {"/redirect/loop", "", 302, "Location", "/redirect/loop"},
        {"/redirect/to/x/y?z=1", "", 302, "Location", "/x/y?z=1"},
        {"/status/503", "", 503, nullptr, nullptr},
        {"/missing", "", 404, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.headers);
        Reply r = get(mirror().http_port(), c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.header_name != nullptr) {
            EXPECT_NE(r.header(c.header_name).find(c.header_value), std::string::npos) << r.head;
        }
    }
    EXPECT_EQ(get(mirror().http_port(), "/hello.txt").body, "hello, world\n");
}

TEST_F(MirrorFixture, ChunkedLocationKeepsTheBytes)
{
    const std::string bytes = sample_bytes(300000);
    mirror().put_file("mirror-test/chunked.bin", bytes);
    Reply r = get(mirror().http_port(), "/chunked/mirror-test/chunked.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Content-Length"), "");
    EXPECT_TRUE(dechunk(r.body) == bytes);

    Reply plain = get(mirror().http_port(), "/mirror-test/chunked.bin");
    EXPECT_EQ(plain.header("Content-Length"), std::to_string(bytes.size()));
}

TEST_F(MirrorFixture, DirectoryListings)
{
    mirror().put_file("mirror-test/list/alpha.txt", "a");
    mirror().put_file("mirror-test/list/beta gamma.bin", "b");
    Reply nginx = get(mirror().http_port(), "/autoindex/mirror-test/list/");
    EXPECT_EQ(nginx.status, 200);
    EXPECT_NE(nginx.body.find("href=\"alpha.txt\""), std::string::npos) << nginx.body;
    EXPECT_NE(nginx.body.find("href=\"beta%20gamma.bin\""), std::string::npos) << nginx.body;

    Reply lighttpd = get(mirror().lighttpd_port(), "/mirror-test/list/");
    EXPECT_EQ(lighttpd.status, 200);
    EXPECT_NE(lighttpd.body.find("href=\"alpha.txt\""), std::string::npos) << lighttpd.body;
    EXPECT_NE(lighttpd.body.find("beta%20gamma.bin"), std::string::npos) << lighttpd.body;
}

TEST_F(MirrorFixture, AccessLogCountsRequestsPerConnection)
{
    size_t before = mirror().nginx_log_size();
    {
        // Closed before the log is read: after pipelined requests nginx
        // logs the last one only once the client has closed too.
        Socket s(mirror().http_port());
        const std::string req = "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_TRUE(s.send_all(req + req +
                               "GET /auth/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n\r\n"));
        s.read_all();
    }

    auto log = mirror().wait_nginx_log(before + 3);
    ASSERT_EQ(log.size(), before + 3);
    const auto &first = log[before], &third = log[before + 2];
    EXPECT_EQ(first.request, "GET /hello.txt HTTP/1.1");
    EXPECT_EQ(first.request_number, 1);
    EXPECT_EQ(third.connection, first.connection);
    EXPECT_EQ(third.request_number, 3);
    EXPECT_EQ(third.user, "alice");
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body_bytes, 13);
    EXPECT_EQ(first.scheme, "http");
    EXPECT_EQ(first.port, mirror().http_port());
}

// The road of the driver's download: CONNECT to the vendor's name through
// squid, then TLS verified against the test CA for that name.
TEST_F(MirrorFixture, ProxyTunnelsToNginxTls)
{
    Socket s(mirror().proxy_port());
    const std::string authority = mirror().host() + ":" + std::to_string(mirror().https_port());
    ASSERT_TRUE(s.send_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    Reply tunnel = parse(s.read_head());
    ASSERT_EQ(tunnel.status, 200) << tunnel.head;

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, mirror().ca_file().c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s.fd());
    SSL_set_tlsext_host_name(ssl, mirror().host().c_str());
    SSL_set1_host(ssl, mirror().host().c_str());
    int connected = SSL_connect(ssl);
    EXPECT_EQ(connected, 1) << ERR_error_string(ERR_get_error(), nullptr);
    std::string raw;
    if (connected == 1) {
        std::string req = "GET /hello.txt HTTP/1.1\r\nHost: " + mirror().host() + "\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
            raw.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    Reply r = parse(raw);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "hello, world\n");
}

TEST_F(MirrorFixture, ProxyForwardsPlainRequestsByName)
{
    size_t before = mirror().squid_log().size();
    const std::string url = "http://" + mirror().host() + ":" + std::to_string(mirror().http_port()) + "/hello.txt";
    Reply r = get(mirror().proxy_port(), url);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "hello, world\n");
    // squid does not cache, and tunnels only to nginx's TLS port.
    EXPECT_EQ(get(mirror().proxy_port(), url).header("X-Cache").find("HIT"), std::string::npos);
    Socket s(mirror().proxy_port());
    std::string other = mirror().host() + ":" + std::to_string(mirror().lighttpd_port());
    s.send_all("CONNECT " + other + " HTTP/1.1\r\nHost: " + other + "\r\n\r\n");
    EXPECT_EQ(parse(s.read_head()).status, 403);
    EXPECT_TRUE(mirror().wait_squid_line("GET " + url + " 200", before));
    EXPECT_TRUE(mirror().wait_squid_line("CONNECT " + other + " 403", before));
}

TEST_F(MirrorFixture, NginxAndSquidListenOnIpv6Loopback)
{
    if (!mirror().ipv6())
        GTEST_SKIP() << "this machine has no ::1";
    Reply r = get(mirror().http6_port(), "/hello.txt", "", true);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "hello, world\n");
    const std::string url = "http://" + mirror().host() + ":" + std::to_string(mirror().http_port()) + "/hello.txt";
    r = get(mirror().proxy6_port(), url, "", true);
    EXPECT_EQ(r.status, 200) << r.head;
    Socket tls(mirror().https6_port(), true);
    EXPECT_GE(tls.fd(), 0);
    EXPECT_EQ(mirror().http_url("/x", "[::1]"), "http://[::1]:" + std::to_string(mirror().http6_port()) + "/x");
}

} // namespace
