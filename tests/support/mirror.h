// SPDX-License-Identifier: MIT
// Real servers from Debian's packages on loopback: nginx (plain and TLS),
// squid as forward proxy and lighttpd, and on request Apache, Caddy and
// tinyproxy, started by scripts/mirror.sh with configuration and a test CA
// generated in a temporary directory.  The script's header lists every
// location the servers offer; in short, nginx serves <www>/... as static
// files (ranges, Last-Modified), /auth/... (Basic, alice:wonderland or
// peeruser:pe:er@pass), /chunked/... (chunked coding, same bytes),
// /noranges/... (the same files, Range ignored),
// /autoindex/..., /redirect/..., /status/NNN and /Orvane/releases/...; squid
// maps the vendor host name (and localhost) to 127.0.0.1 and allows CONNECT
// to nginx's TLS port; lighttpd lists directories of the same <www>.  Apache
// and Caddy serve <www> with their directory indexes, plain and TLS, and
// /auth/... as nginx does; tinyproxy is a second forward proxy (asking for
// credentials when MirrorOptions::tinyproxy_auth says so).  squid has a
// second port that asks for Basic credentials (proxy_auth_port()).  nginx
// and squid listen on [::1] too when the machine has it (ipv6()).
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
// The shared mirror runs the default services unless the executable names
// others before its first use, at namespace scope:
//
//     const bool services = orvtest::Mirror::set_shared_services("nginx apache2 caddy");
//
// MirrorTest skips the test (with the reason) when a server program is not
// installed, and fails it when they are installed but do not start.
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

#include "support/http_env.h"
#include "support/scoped.h"

namespace orvtest {

struct MirrorOptions {
    // Any of "nginx squid lighttpd apache2 caddy tinyproxy"; squid needs nginx.
    std::string services = "nginx squid lighttpd";
    std::string host = "downloads.orvane.com";     // vendor name: certificate and squid's hosts file
    std::vector<std::string> extra_names;          // more names for both
    int tls_port = 0;                              // fixed TLS port (e.g. 443, root only); 0: a free one
    std::string releases_rate;                     // nginx limit_rate of /Orvane/releases/, e.g. "1m"
    std::string tinyproxy_auth;                    // "user password": tinyproxy asks for them; "": it does not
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
    std::string range;   // the Range header sent, e.g. "bytes=1024-"; "-" if none
    std::string session_reused; // TLS: "r" for a resumed session, "." for a full handshake; "-" plain
};

// The web servers whose access logs read as AccessLogEntry.
enum class WebServer { Nginx, Lighttpd, Apache, Caddy };

// One request in a web server's access log, in the terms all servers share.
struct AccessLogEntry {
    // Names the TCP connection the request came on, equal for requests on
    // the same one: nginx's connection serial, or the client's port (Apache,
    // Caddy); empty for lighttpd, whose log does not tell.
    std::string connection;
    // Requests served before this one on its connection (Apache's %k,
    // nginx's request number - 1); -1 when the log does not say (Caddy,
    // lighttpd).
    long earlier_requests = -1;
    int status = 0;
    std::string user;    // Basic user name sent, "" if none
    std::string request; // the request line, e.g. "GET /hello.txt HTTP/1.1"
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

    // Chooses the services of the shared mirror (default: those of
    // MirrorOptions) before its first use; returns true so that it can
    // initialise a namespace-scope constant.  Later calls change nothing
    // once the shared mirror has started.
    static bool set_shared_services(std::string services);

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
    // squid's port that asks for Basic credentials (the users of /auth/,
    // peer_user() among them) and answers 407 without good ones.
    int proxy_auth_port() const { return proxy_auth_port_; }
    int lighttpd_port() const { return lighttpd_port_; }
    int apache_port(bool tls = false) const { return tls ? apache_tls_port_ : apache_port_; }
    int caddy_port(bool tls = false) const { return tls ? caddy_tls_port_ : caddy_port_; }
    int tinyproxy_port() const { return tinyproxy_port_; }
    // True when nginx and squid also listen on [::1] (the machine has it);
    // their ports there:
    bool ipv6() const { return ipv6_; }
    int http6_port() const { return http6_port_; }
    int https6_port() const { return https6_port_; }
    int proxy6_port() const { return proxy6_port_; }

    // Credentials /auth/ accepts on nginx, Apache and Caddy, as plain text:
    // the password holds ":" and "@", so a URL must carry it percent-quoted
    // (peer_userinfo()).
    const std::string &peer_user() const { return peer_user_; }
    const std::string &peer_password() const { return peer_password_; }
    // "peeruser:pe%3Aer%40pass", for "scheme://<this>@host/...".
    std::string peer_userinfo() const;

    // nginx's URLs: "http://127.0.0.1:<port><path>"; https_url uses
    // "localhost", which the certificate names (as it does 127.0.0.1, ::1
    // and host()).  A host in brackets ("[::1]") gets the v6 port.
    std::string http_url(std::string_view path, std::string_view host = "127.0.0.1") const;
    std::string https_url(std::string_view path, std::string_view host = "localhost") const;
    std::string lighttpd_url(std::string_view path) const;
    // The URL of path on a web server (TLS: https on "localhost"; lighttpd
    // has no TLS).
    std::string server_url(WebServer server, std::string_view path, bool tls = false) const;
    // "http://127.0.0.1:<proxy port>", the value for HTTP_PROXY; with
    // "[::1]" squid's v6 address.
    std::string proxy_url(std::string_view host = "127.0.0.1") const;
    // "http://<userinfo>127.0.0.1:<squid's port that asks for credentials>";
    // userinfo is "" or ends in "@".
    std::string proxy_auth_url(std::string_view userinfo = "") const;
    // "http://<userinfo>127.0.0.1:<tinyproxy's port>"; userinfo as above.
    std::string tinyproxy_url(std::string_view userinfo = "") const;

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

    // A web server's access log in common terms (Apache, Caddy, lighttpd,
    // nginx), the number of its lines, and the first line at index from or
    // later whose request line contains text, waited for up to timeout.
    // Lines are written once a reply is out, like nginx's.
    std::vector<AccessLogEntry> access_log(WebServer server) const;
    size_t access_log_size(WebServer server) const;
    std::optional<AccessLogEntry> wait_access_request(WebServer server, std::string_view text, size_t from = 0,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // tinyproxy's log lines: "Connect (file descriptor N)" once for each
    // client connection, "Request (file descriptor N): <request line>" for
    // each request.
    std::vector<std::string> tinyproxy_log() const;
    std::optional<std::string> wait_tinyproxy_line(std::string_view text, size_t from = 0,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    Mirror() = default;
    void stop();

    std::string dir_, ca_file_, www_root_, host_;
    std::string nginx_log_path_, squid_log_path_, lighttpd_log_path_, apache_log_path_, caddy_log_path_,
        tinyproxy_log_path_;
    std::string peer_user_, peer_password_;
    int http_port_ = 0, https_port_ = 0, proxy_port_ = 0, proxy_auth_port_ = 0, lighttpd_port_ = 0;
    int apache_port_ = 0, apache_tls_port_ = 0, caddy_port_ = 0, caddy_tls_port_ = 0, tinyproxy_port_ = 0;
    bool ipv6_ = false;
    int http6_port_ = 0, https6_port_ = 0, proxy6_port_ = 0;
    int owner_pid_ = 0;
};

// Base of tests that use the shared mirror.
class MirrorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    static Mirror &mirror();
};

// A mirror test that requests nothing through the caller's environment,
// restores the library's settings afterwards, and trusts the mirror's CA.
class TrustingMirrorTest : public MirrorTest {
protected:
    void SetUp() override;

    CleanHttpEnv env_;
    ScopedSettings settings_;
    std::optional<ScopedEnv> trust_;
};

} // namespace orvtest
