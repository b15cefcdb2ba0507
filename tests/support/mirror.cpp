// SPDX-License-Identifier: MIT
#include "support/mirror.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

// Declared here because run_script copies the current process environment entry by entry to build
// the child's envp.
extern char **environ;

namespace orvtest {

namespace {

// Built at compile time by concatenating string literals with the ORVFETCH_SOURCE_DIR macro, so
// the script is found in the source tree whatever the tests' working directory is.
constexpr const char *MIRROR_SCRIPT = ORVFETCH_SOURCE_DIR "/scripts/mirror.sh";
// The script bounds each server's start itself (about 20 s each, with a few
// retries on a port taken meanwhile); this only catches a script that hangs.
constexpr std::chrono::seconds SCRIPT_TIMEOUT{300};
// Exit status of mirror.sh when a server program is not installed.
constexpr int SCRIPT_MISSING_PROGRAM = 3;

// Outcome of one script run; output holds stdout and stderr mixed in arrival order, since the
// child writes both into the same pipe.
struct ScriptResult {
    int status = -1; // exit status, -1 when killed or not run
    std::string output;
};

// Runs `bash mirror.sh <command> <dir>` with the given variables set (or,
// with std::nullopt, removed) on top of this process's environment.  The
// child keeps no descriptor of ours beyond its output pipe, so the servers it
// leaves running hold none of the test's sockets.
ScriptResult run_script(const std::string &command, const std::string &dir,
                        const std::vector<std::pair<std::string, std::optional<std::string>>> &vars)
{
    // Copies every environment entry except those named in vars; the check needs '=' right after
    // the name, so removing MIRROR_HOST keeps an entry such as MIRROR_HOSTS=x (entry[11] is 'S',
    // not '=').
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto &[name, value] : vars)
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
                replaced = true;
        if (!replaced)
            env_strings.emplace_back(entry);
    }
    // Then appends the new values; a variable given std::nullopt was dropped above and is not
    // added back, which is how a variable gets removed.
    for (const auto &[name, value] : vars)
        if (value)
            env_strings.push_back(name + "=" + *value);
    // envp points into env_strings, so those strings must stay alive and unchanged until execve;
    // they live in this frame across the fork.
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // Mutable copies, because execve takes an array of char * and only a non-const std::string's
    // data() yields one.
    std::string bash = "/bin/bash", script = MIRROR_SCRIPT, cmd = command, d = dir;
    std::vector<char *> argv = {bash.data(), script.data(), cmd.data(), d.data(), nullptr};

    // With O_CLOEXEC on both ends, the pipe leaks into no other exec'd program; dup2 clears the
    // flag on the copies made onto 1 and 2, so the script still inherits them.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        throw std::system_error(err, std::generic_category(), "fork");
    }
    // Child: stdin comes from /dev/null so the script never reads the test's input, stdout and
    // stderr go into the pipe, and every descriptor from 3 up is closed before exec. Status 127
    // reports a setup or exec failure.
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0)
            _exit(127);
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write end, or read() would never see end of file; end of file comes
    // only once every holder of the write end has closed it.
    close(pipefd[1]);

    ScriptResult result;
    // One overall deadline; each poll waits only for the time that is left, so the loop as a whole
    // is bounded by SCRIPT_TIMEOUT.
    auto deadline = std::chrono::steady_clock::now() + SCRIPT_TIMEOUT;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On time-out the child gets SIGKILL and a note is appended; waitpid below still reaps it,
        // and status stays -1 because WIFEXITED is false for a death by signal.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.output += "\n(mirror.sh did not finish in time and was killed)\n";
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // An interrupted poll is retried; a poll that returns 0 loops back to the deadline check,
        // which then kills the child.
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // n == 0 is end of file, the normal way out once all writers have closed the pipe; a read
        // error other than EINTR also ends the loop.
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    // Reaps the child, retrying on EINTR; on any other waitpid error the result is returned with
    // status still -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return result;
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

// Parses KEY=VALUE lines split at the first '=', so a value may itself contain '='; lines without
// '=' are ignored, a repeated key keeps its last value, and a missing file gives an empty map.
std::map<std::string, std::string> read_env_file(const std::string &path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// 0 when the key is absent or its value empty, e.g. a service that wrote no port; otherwise "8080"
// gives 8080, and std::stoi throws on text that does not start with a number.
int port_of(const std::map<std::string, std::string> &values, const char *key)
{
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? 0 : std::stoi(it->second);
}

// Returns only complete lines, so a log that a server is appending to never yields a half-written
// entry; a missing file yields no lines.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    // A line still being written has no newline yet; it is left for later.
    while (std::getline(in, line) && !in.eof())
        lines.push_back(line);
    return lines;
}

// Splits at every tab and keeps empty fields: "a\t\tb" gives {"a", "", "b"}, a trailing tab gives
// a final empty field, and a line without tabs gives one field.
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// text with every byte but letters and digits percent-quoted.
std::string quote_non_alnum(std::string_view text)
{
    // Every other byte becomes '%' followed by the uppercase hex of its high and low nibble: '@'
    // (0x40) gives "%40", ':' (0x3A) gives "%3A".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value of "key" in one line of JSON, found by its first occurrence:
// a string with its escapes undone (\uXXXX of ASCII only), or the bare text
// of a number.  "" when absent.
std::string json_field(const std::string &line, const std::string &key)
{
    // The pattern includes the key's opening quote, so "uri" does not match a key such as
    // "request_uri"; p then skips the two quotes, the key and the colon: for "uri" that is 3 + 3 =
    // 6 characters.
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "";
    size_t p = at + key.size() + 3;
    std::string out;
    // A value not starting with a quote is taken raw up to the next ',' or '}': "status":200}
    // gives "200".
    if (p < line.size() && line[p] != '"') {
        while (p < line.size() && line[p] != ',' && line[p] != '}')
            out += line[p++];
        return out;
    }
    for (p++; p < line.size() && line[p] != '"'; p++) {
        if (line[p] != '\\' || p + 1 >= line.size()) {
            out += line[p];
            continue;
        }
        char e = line[++p];
        if (e == 'u' && p + 4 < line.size()) {
            out += static_cast<char>(std::strtol(line.substr(p + 1, 4).c_str(), nullptr, 16));
            p += 4;
        } else {
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    return out;
}

// Space-separated words, "" for an empty list, so several names fit in one environment variable.
std::string join(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

} // namespace

// Creates a fresh directory under TMPDIR, or /tmp when TMPDIR is unset or empty; mkdtemp replaces
// the XXXXXX in templ in place.
std::unique_ptr<Mirror> Mirror::start(const MirrorOptions &options, std::string *skip_reason)
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvfetch-mirror-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");

    std::unique_ptr<Mirror> mirror(new Mirror);
    mirror->dir_ = templ;
    // Recorded so that stop() acts only in this process and does nothing in a forked child.
    mirror->owner_pid_ = getpid();
    // Each option becomes one variable; tls_port 0 or an empty rate or auth removes that variable
    // instead, so a value inherited from the test's own environment does not reach the script.
    ScriptResult r = run_script(
        "start", templ,
        {{"MIRROR_SERVICES", options.services},
         {"MIRROR_HOST", options.host},
         {"MIRROR_NAMES", join(options.extra_names)},
         {"MIRROR_TLS_PORT", options.tls_port != 0 ? std::optional(std::to_string(options.tls_port)) : std::nullopt},
         {"MIRROR_RELEASES_RATE", options.releases_rate.empty() ? std::nullopt : std::optional(options.releases_rate)},
         {"MIRROR_TINYPROXY_AUTH", options.tinyproxy_auth.empty() ? std::nullopt : std::optional(options.tinyproxy_auth)},
         {"MIRROR_OWNER_PID", std::to_string(getpid())}});
    // Status 3 means a server program is missing: the caller gets nullptr with the script's output
    // as the reason, which shared() turns into a skip rather than a failure.
    if (r.status == SCRIPT_MISSING_PROGRAM) {
        // The destructor removes the directory; nothing was started.
        if (skip_reason != nullptr)
            *skip_reason = r.output;
        return nullptr;
    }
    if (r.status != 0)
        throw std::runtime_error("scripts/mirror.sh start failed (status " + std::to_string(r.status) + "):\n" +
                                 r.output);

    // The script reports its results in ports.env inside the directory; a key it did not write
    // reads as an empty string here, and as port 0 through port_of.
    auto values = read_env_file(templ + "/ports.env");
    mirror->ca_file_ = values["CA_FILE"];
    mirror->www_root_ = values["WWW_ROOT"];
    mirror->host_ = values["MIRROR_HOST"];
    mirror->nginx_log_path_ = values["NGINX_ACCESS_LOG"];
    mirror->squid_log_path_ = values["SQUID_ACCESS_LOG"];
    mirror->http_port_ = port_of(values, "HTTP_PORT");
    mirror->https_port_ = port_of(values, "HTTPS_PORT");
    mirror->proxy_port_ = port_of(values, "PROXY_PORT");
    mirror->proxy_auth_port_ = port_of(values, "PROXY_AUTH_PORT");
    mirror->lighttpd_port_ = port_of(values, "LIGHTTPD_PORT");
    mirror->apache_port_ = port_of(values, "APACHE_PORT");
    mirror->apache_tls_port_ = port_of(values, "APACHE_TLS_PORT");
    mirror->caddy_port_ = port_of(values, "CADDY_PORT");
    mirror->caddy_tls_port_ = port_of(values, "CADDY_TLS_PORT");
    mirror->tinyproxy_port_ = port_of(values, "TINYPROXY_PORT");
    mirror->ipv6_ = values["IPV6"] == "1";
    mirror->http6_port_ = port_of(values, "HTTP6_PORT");
    mirror->https6_port_ = port_of(values, "HTTPS6_PORT");
    mirror->proxy6_port_ = port_of(values, "PROXY6_PORT");
    mirror->lighttpd_log_path_ = values["LIGHTTPD_ACCESS_LOG"];
    mirror->apache_log_path_ = values["APACHE_ACCESS_LOG"];
    mirror->caddy_log_path_ = values["CADDY_ACCESS_LOG"];
    mirror->tinyproxy_log_path_ = values["TINYPROXY_LOG"];
    mirror->peer_user_ = values["PEER_USER"];
    mirror->peer_password_ = values["PEER_PASSWORD"];
    // Only the CA file and web root are required; any port may be 0.
    if (mirror->ca_file_.empty() || mirror->www_root_.empty())
        throw std::runtime_error("scripts/mirror.sh start wrote no usable ports.env:\n" + r.output);
    return mirror;
}

// Clearing dir_ at the end makes a second call return early, so the destructor may call this after
// an explicit stop().
void Mirror::stop()
{
    // A forked child that exits through the destructors leaves the servers
    // to the process that started them.
    if (dir_.empty() || getpid() != owner_pid_)
        return;
    // The script's result is ignored; the directory is removed unless ORVFETCH_KEEP_MIRROR is set
    // to any value, and removal errors are swallowed through ec.
    run_script("stop", dir_, {});
    if (getenv("ORVFETCH_KEEP_MIRROR") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    dir_.clear();
}

// A destructor must not throw, and run_script can throw std::system_error when pipe2 or fork
// fails.
Mirror::~Mirror()
{
    try {
        stop();
    } catch (const std::exception &) {
        // The watcher started with MIRROR_OWNER_PID stops the servers once
        // this process is gone.
    }
}

namespace {

// An IPv6 literal host is given bracketed, such as "[::1]", and selects the IPv6 ports.
bool bracketed(std::string_view host)
{
    return !host.empty() && host.front() == '[';
}

} // namespace

std::string Mirror::http_url(std::string_view path, std::string_view host) const
{
    int port = bracketed(host) ? http6_port_ : http_port_;
    return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
}

std::string Mirror::https_url(std::string_view path, std::string_view host) const
{
    int port = bracketed(host) ? https6_port_ : https_port_;
    return "https://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
}

std::string Mirror::lighttpd_url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(lighttpd_port_) + std::string(path);
}

std::string Mirror::server_url(WebServer server, std::string_view path, bool tls) const
{
    switch (server) {
    case WebServer::Nginx:
        return tls ? https_url(path) : http_url(path);
    case WebServer::Lighttpd:
        return lighttpd_url(path);
    case WebServer::Apache:
    case WebServer::Caddy:
        break;
    }
    int port = server == WebServer::Apache ? apache_port(tls) : caddy_port(tls);
    return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + std::string(path);
}

std::string Mirror::proxy_url(std::string_view host) const
{
    int port = bracketed(host) ? proxy6_port_ : proxy_port_;
    return "http://" + std::string(host) + ":" + std::to_string(port);
}

// Percent-quoting keeps a ':' or '@' in the stored credentials from breaking the user:password
// part of a URL.
std::string Mirror::peer_userinfo() const
{
    return quote_non_alnum(peer_user_) + ":" + quote_non_alnum(peer_password_);
}

std::string Mirror::proxy_auth_url(std::string_view userinfo) const
{
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(proxy_auth_port_);
}

std::string Mirror::tinyproxy_url(std::string_view userinfo) const
{
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(tinyproxy_port_);
}

// relative_path() drops any root, so "/x/y" and "x/y" both land under www_root_; missing parent
// directories are created, and the full path is returned.
std::string Mirror::put_file(std::string_view relative, std::string_view content) const
{
    std::filesystem::path path = std::filesystem::path(www_root_) / std::filesystem::path(relative).relative_path();
    std::filesystem::create_directories(path.parent_path());
    // Written under a temporary name and renamed, so a server never serves
    // half a file.
    std::string tmp = path.string() + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    // The rename stays in one directory, so on POSIX it replaces any old file in a single step.
    std::filesystem::rename(tmp, path);
    return path.string();
}

// Lines with fewer than 8 tab fields are skipped; range and session_reused are read only when both
// fields 8 and 9 are present, and a numeric field holding text like "-" parses as 0.
std::vector<NginxLogEntry> Mirror::nginx_log() const
{
    std::vector<NginxLogEntry> entries;
    for (const std::string &line : read_lines(nginx_log_path_)) {
        std::vector<std::string> f = split_tabs(line);
        if (f.size() < 8)
            continue;
        NginxLogEntry e;
        e.connection = std::atol(f[0].c_str());
        e.request_number = std::atol(f[1].c_str());
        e.port = std::atoi(f[2].c_str());
        e.scheme = f[3];
        e.user = f[4];
        e.status = std::atoi(f[5].c_str());
        e.body_bytes = std::atoll(f[6].c_str());
        e.request = f[7];
        if (f.size() > 9) {
            e.range = f[8];
            e.session_reused = f[9];
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Counts complete lines without parsing them, including any that nginx_log() would skip.
size_t Mirror::nginx_log_size() const
{
    return read_lines(nginx_log_path_).size();
}

namespace {

// Calls read() until it yields at least n items or the time is up.
template <typename Read>
auto wait_for(size_t n, std::chrono::milliseconds timeout, Read read)
{
    // Polls every 20 ms and reads at least once even with a zero timeout; after the deadline it
    // returns the last read even when shorter than n, so callers check the size.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto items = read();
        if (items.size() >= n || std::chrono::steady_clock::now() >= deadline)
            return items;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

// Each poll rereads and reparses the whole log.
std::vector<NginxLogEntry> Mirror::wait_nginx_log(size_t n, std::chrono::milliseconds timeout) const
{
    return wait_for(n, timeout, [this] { return nginx_log(); });
}

std::vector<std::string> Mirror::squid_log() const
{
    return read_lines(squid_log_path_);
}

std::vector<std::string> Mirror::wait_squid_log(size_t n, std::chrono::milliseconds timeout) const
{
    return wait_for(n, timeout, [this] { return squid_log(); });
}

namespace {

// Calls read() until an item at index from or later satisfies match, or the
// time is up.
template <typename Read, typename Match>
auto find_waiting(size_t from, std::chrono::milliseconds timeout, Read read, Match match)
    -> std::optional<typename decltype(read())::value_type>
{
    // from lets a caller ignore entries that predate its own action, such as a log size noted
    // earlier; the first match at or after from is returned, or std::nullopt once the deadline
    // passes.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto items = read();
        for (size_t i = from; i < items.size(); ++i)
            if (match(items[i]))
                return items[i];
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

std::optional<NginxLogEntry> Mirror::wait_nginx_request(std::string_view text, size_t from,
                                                        std::chrono::milliseconds timeout) const
{
    return find_waiting(from, timeout, [this] { return nginx_log(); },
                        [text](const NginxLogEntry &e) { return e.request.find(text) != std::string::npos; });
}

std::optional<std::string> Mirror::wait_squid_line(std::string_view text, size_t from,
                                                   std::chrono::milliseconds timeout) const
{
    return find_waiting(from, timeout, [this] { return squid_log(); },
                        [text](const std::string &line) { return line.find(text) != std::string::npos; });
}

namespace {

// Apache: "%k\t%{remote}p\t%{local}p\t%u\t%>s\t%B\t%r".
std::optional<AccessLogEntry> parse_apache_line(const std::string &line)
{
    // Exactly 7 tab fields are required; f[2], the local port, is unused, and a user of "-" means
    // none.
    std::vector<std::string> f = split_tabs(line);
    if (f.size() != 7)
        return std::nullopt;
    AccessLogEntry e;
    e.earlier_requests = std::atol(f[0].c_str());
    e.connection = f[1];
    e.user = f[3] == "-" ? "" : f[3];
    e.status = std::atoi(f[4].c_str());
    e.request = f[6];
    return e;
}

// Caddy: one JSON object a line.
std::optional<AccessLogEntry> parse_caddy_line(const std::string &line)
{
    // Lines without a uri are skipped; the request line is rebuilt from method, uri and proto,
    // e.g. "GET /x HTTP/1.1".
    std::string uri = json_field(line, "uri");
    if (uri.empty())
        return std::nullopt;
    AccessLogEntry e;
    e.connection = json_field(line, "remote_port");
    e.status = std::atoi(json_field(line, "status").c_str());
    e.user = json_field(line, "user_id");
    e.request = json_field(line, "method") + " " + uri + " " + json_field(line, "proto");
    return e;
}

// lighttpd: the common format, host "vhost" user [time] "request" status bytes ...
std::optional<AccessLogEntry> parse_lighttpd_line(const std::string &line)
{
    // Lines without two double quotes are skipped; the text between the first pair is kept, and
    // atoi reads the status from just after the closing quote, skipping leading spaces.
    size_t open = line.find('"');
    size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos)
        return std::nullopt;
    AccessLogEntry e;
    e.request = line.substr(open + 1, close - open - 1);
    e.status = std::atoi(line.c_str() + close + 1);
    return e;
}

} // namespace

// Nginx numbers requests on a connection from 1, so earlier_requests is one less: the third
// request gives 2. Any server value other than Nginx, Apache or Caddy reads the lighttpd log.
std::vector<AccessLogEntry> Mirror::access_log(WebServer server) const
{
    std::vector<AccessLogEntry> entries;
    if (server == WebServer::Nginx) {
        for (const NginxLogEntry &n : nginx_log()) {
            AccessLogEntry e;
            e.connection = std::to_string(n.connection);
            e.earlier_requests = n.request_number - 1;
            e.status = n.status;
            e.user = n.user == "-" ? "" : n.user;
            e.request = n.request;
            entries.push_back(std::move(e));
        }
        return entries;
    }
    const std::string &path = server == WebServer::Apache ? apache_log_path_
                              : server == WebServer::Caddy ? caddy_log_path_
                                                           : lighttpd_log_path_;
    // The three parsers share one signature, so the conditional yields a single function pointer
    // type.
    auto parse = server == WebServer::Apache ? parse_apache_line
                 : server == WebServer::Caddy ? parse_caddy_line
                                              : parse_lighttpd_line;
    for (const std::string &line : read_lines(path))
        if (auto e = parse(line))
            entries.push_back(std::move(*e));
    return entries;
}

// Parses the whole log just to count its entries.
size_t Mirror::access_log_size(WebServer server) const
{
    return access_log(server).size();
}

std::optional<AccessLogEntry> Mirror::wait_access_request(WebServer server, std::string_view text, size_t from,
                                                          std::chrono::milliseconds timeout) const
{
    return find_waiting(from, timeout, [this, server] { return access_log(server); },
                        [text](const AccessLogEntry &e) { return e.request.find(text) != std::string::npos; });
}

std::vector<std::string> Mirror::tinyproxy_log() const
{
    return read_lines(tinyproxy_log_path_);
}

std::optional<std::string> Mirror::wait_tinyproxy_line(std::string_view text, size_t from,
                                                       std::chrono::milliseconds timeout) const
{
    return find_waiting(from, timeout, [this] { return tinyproxy_log(); },
                        [text](const std::string &line) { return line.find(text) != std::string::npos; });
}

namespace {

// A function-local static is built on first use, so it exists before any other code in the program
// can call set_shared_services.
std::string &shared_services()
{
    static std::string services = MirrorOptions{}.services;
    return services;
}

} // namespace

// Has an effect only before the first call to shared(), which reads the services once and keeps
// its result.
bool Mirror::set_shared_services(std::string services)
{
    shared_services() = std::move(services);
    return true;
}

// The mirror starts at most once per process, on the first call; the result, problem and skipped
// flag are kept, and later calls never retry, even after a failure. skipped tells a missing
// program (nullptr from start) from a start that threw.
Mirror *Mirror::shared(std::string *problem, bool *skipped)
{
    struct Shared {
        std::unique_ptr<Mirror> mirror;
        std::string problem;
        bool skipped = false;
    };
    static Shared state = [] {
        Shared s;
        try {
            MirrorOptions options;
            options.services = shared_services();
            s.mirror = start(options, &s.problem);
            s.skipped = s.mirror == nullptr;
        } catch (const std::exception &e) {
            s.problem = e.what();
        }
        return s;
    }();
    if (problem != nullptr)
        *problem = state.problem;
    if (skipped != nullptr)
        *skipped = state.skipped;
    return state.mirror.get();
}

// Starts the shared mirror when the suite is set up; each test checks the outcome in SetUp.
void MirrorTest::SetUpTestSuite()
{
    Mirror::shared(nullptr, nullptr);
}

void MirrorTest::SetUp()
{
    std::string problem;
    bool skipped = false;
    // A missing server program skips the test; any other start failure fails it with the reason.
    if (Mirror::shared(&problem, &skipped) == nullptr) {
        if (skipped)
            GTEST_SKIP() << "real servers not available: " << problem;
        FAIL() << "the local mirror did not start: " << problem;
    }
}

// Returns early after a skip or fatal failure so mirror(), which throws without a running mirror,
// is not reached; trust_ receives SSL_CERT_FILE with the mirror's CA file, the variable OpenSSL
// reads for its default trust file.
void TrustingMirrorTest::SetUp()
{
    MirrorTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    trust_.emplace("SSL_CERT_FILE", mirror().ca_file());
}

// Throws std::logic_error when the shared mirror did not start; MirrorTest::SetUp stops a test
// before that point.
Mirror &MirrorTest::mirror()
{
    Mirror *m = Mirror::shared(nullptr, nullptr);
    if (m == nullptr)
        throw std::logic_error("MirrorTest::mirror() used without a running mirror");
    return *m;
}

} // namespace orvtest
