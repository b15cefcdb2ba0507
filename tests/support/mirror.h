// Real servers from Debian's packages on loopback: nginx (plain and TLS),
// squid as forward proxy and lighttpd, started by scripts/mirror.sh with
// configuration and a test CA generated in a temporary directory.  The
// script's header lists every location the servers offer; in short, nginx
// serves <www>/... as static files (ranges, Last-Modified), /auth/...
// (Basic, alice:wonderland), /chunked/... (chunked coding, same bytes),
// /autoindex/..., /redirect/..., /status/NNN and /Orvane/releases/...; squid
// maps the vendor host name (and localhost) to 127.0.0.1 and allows CONNECT
// to nginx's TLS port; lighttpd lists directories of the same <www>.
//
// Most tests share one mirror per test executable:
//
//     class HttpGet : public orvtest::MirrorTest {};
//     TEST_F(HttpGet, Range) {
//         mirror().put_file("range/data.bin", bytes);
//         size_t before = mirror().nginx_log_size();
//         ... fetch mirror().http_url("/range/data.bin") ...
//         auto log = mirror().wait_nginx_log(before + 1);
//         EXPECT_EQ(log.back().status, 206);
//     }
//
// MirrorTest skips the test (with the reason) when nginx, squid or lighttpd
// is not installed, and fails it when they are installed but do not start.
// A test that needs its own servers (other names, a fixed TLS port such as
// 443 for the unchanged vendor URL, which needs root and is exclusive on the
// machine) calls Mirror::start itself.
//
// Files placed in www_root() are visible at once; tests should use paths of
// their own (a directory per test) since the shared mirror outlives them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace orvtest {

struct MirrorOptions {
    std::string services = "nginx squid lighttpd"; // squid needs nginx
    std::string host = "downloads.orvane.com";     // vendor name: certificate and squid's hosts file
    std::vector<std::string> extra_names;          // more names for both
    int tls_port = 0;                              // fixed TLS port (e.g. 443, root only); 0: a free one
    std::string releases_rate;                     // nginx limit_rate of /Orvane/releases/, e.g. "1m"
};

// One line of nginx's access log.  Requests with the same connection serial
// came over the same TCP connection; request_number counts from 1 on it.
struct NginxLogEntry {
    long connection = 0;
    long request_number = 0;
    int port = 0;
    std::string scheme;  // "http" or "https"
    std::string user;    // Basic user name sent, "-" if none
    int status = 0;
    long long body_bytes = 0;
    std::string request; // the request line, e.g. "GET /hello.txt HTTP/1.1"
    std::string session_reused; // TLS: "r" for a resumed session, "." for a full handshake; "" plain
};

class Mirror {
public:
    // Starts the servers in a fresh temporary directory.  Returns nullptr
    // with *skip_reason set when a server program is not installed; throws
    // std::runtime_error carrying the script's output when a start fails.
    static std::unique_ptr<Mirror> start(const MirrorOptions &options, std::string *skip_reason);

    // The mirror of this test executable, started on first use with the
    // default options and stopped at exit.  nullptr with *problem set when
    // it cannot run; *skipped tells a missing program (skip) from a failed
    // start (failure).
    static Mirror *shared(std::string *problem, bool *skipped);

    // Stops every server and removes the directory (kept when the
    // environment variable ORVFETCH_KEEP_MIRROR is set, for debugging).
    ~Mirror();
    Mirror(const Mirror &) = delete;
    Mirror &operator=(const Mirror &) = delete;

    const std::string &dir() const { return dir_; }
    const std::string &ca_file() const { return ca_file_; }   // PEM of the test CA (for SSL_CERT_FILE)
    const std::string &www_root() const { return www_root_; } // nginx's and lighttpd's document root
    const std::string &host() const { return host_; }         // the vendor name squid resolves
    int http_port() const { return http_port_; }              // 0 when a service was not started
    int https_port() const { return https_port_; }
    int proxy_port() const { return proxy_port_; }
    int lighttpd_port() const { return lighttpd_port_; }

    // "http://127.0.0.1:<port><path>"; https_url uses "localhost", which the
    // certificate names (as it does 127.0.0.1 and host()).
    std::string http_url(std::string_view path, std::string_view host = "127.0.0.1") const;
    std::string https_url(std::string_view path, std::string_view host = "localhost") const;
    std::string lighttpd_url(std::string_view path) const;
    // "http://127.0.0.1:<proxy port>", the value for HTTP_PROXY.
    std::string proxy_url() const;

    // Writes content to www_root()/relative, creating directories; returns
    // the file's path.  Throws std::runtime_error when it cannot.
    std::string put_file(std::string_view relative, std::string_view content) const;

    // nginx's access log: all lines so far, their number, and a wait until
    // there are at least n.  nginx writes a line once the reply is sent, so
    // it may lag behind what the client has read; when nginx closes a
    // connection after pipelined requests, the last line waits until the
    // client has closed as well (or 5 s).  wait_nginx_log returns what is
    // there when the time runs out.
    std::vector<NginxLogEntry> nginx_log() const;
    size_t nginx_log_size() const;
    std::vector<NginxLogEntry> wait_nginx_log(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // squid's access log lines, "<time> <method> <url> <status> <bytes>",
    // each written once its transaction is over: a CONNECT line only when
    // the tunnel has closed, so a tunnel of an earlier test may be logged
    // after lines of a later one.
    std::vector<std::string> squid_log() const;
    std::vector<std::string> wait_squid_log(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Lines arrive late and, across connections, in any order; these find
    // the first line at index from or later whose request line (nginx) or
    // whole text (squid) contains text, waiting for it up to timeout.
    // Give each test paths of its own and this finds its requests.
    std::optional<NginxLogEntry> wait_nginx_request(std::string_view text, size_t from = 0,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::optional<std::string> wait_squid_line(std::string_view text, size_t from = 0,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    Mirror() = default;
    void stop();

    std::string dir_, ca_file_, www_root_, host_;
    std::string nginx_log_path_, squid_log_path_;
    int http_port_ = 0, https_port_ = 0, proxy_port_ = 0, lighttpd_port_ = 0;
    int owner_pid_ = 0;
};

// Base of tests that use the shared mirror.
class MirrorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    static Mirror &mirror();
};

} // namespace orvtest
