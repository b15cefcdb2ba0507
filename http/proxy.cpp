// Proxy selection from the environment and connection set-up for one
// request: cache, direct or proxied connect, CONNECT tunnel, TLS.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "fetch/error.h"
#include "fetch/handles.h"
#include "fetch/ascii.h"
#include "fetch/host.h"
#include "fetch/url_internal.h"
#include "http/proxy.h"
#include "http/response.h"
#include "net/cache.h"
#include "net/io.h"
#include "net/tls.h"

namespace orvfetch {

namespace {

// Room for "[" host "]:" port and the NUL.
constexpr size_t kHostPortSize = FETCH_URL_HOST_LEN + 8;

constexpr char kDataAfterConnectText[] = "Proxy sent data after its CONNECT reply";

// An IP address of either family, for NO_PROXY's comparisons.
struct IpAddress {
    int family = 0;
    unsigned char bytes[16] = {};
};

// Reads text as an IPv4 or IPv6 address literal.
bool parse_ip(std::string_view text, IpAddress *out)
{
    char buf[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buf)
        return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    if (inet_pton(AF_INET, buf, out->bytes) == 1) {
        out->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, buf, out->bytes) == 1) {
        out->family = AF_INET6;
        return true;
    }
    return false;
}

// True when the first bits of a and b agree.
bool same_prefix(const IpAddress &a, const IpAddress &b, int bits)
{
    int whole = bits / 8;
    if (memcmp(a.bytes, b.bytes, size_t(whole)) != 0)
        return false;
    int left = bits % 8;
    if (left == 0)
        return true;
    unsigned mask = (0xffu << (8 - left)) & 0xffu;
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool is_separator(unsigned char c)
{
    return c == ',' || ascii::is_space(c);
}

// Returns the value of name, or of fallback when name is not set at all.
const char *env_either(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr ? v : getenv(fallback);
}

// Host text of a URL for a request head: an IPv6 literal in brackets.
void host_port(const FetchUrl *url, char (&out)[kHostPortSize])
{
    bool brackets = fetch_host_needs_brackets(url->host);
    snprintf(out, sizeof out, "%s%s%s:%d", brackets ? "[" : "", url->host, brackets ? "]" : "", url->port);
}

// Asks the proxy for a tunnel to url's host and port and reads its reply.
// Returns success, or the failure: the proxy's refusal (its status), 999
// "Protocol error" for a reply that is not HTTP, or the read's failure.
Status open_tunnel(FetchConn *conn, const FetchUrl *url)
{
    char target[kHostPortSize];
    host_port(url, target);
    // One write for the whole request: one segment, one system call.  The
    // exchange as a whole is bounded, like a response head.
    fetch_conn_set_deadline(conn);
    // A failed write shows as a failed read of the reply.
    (void)fetch_conn_printf(conn, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target);
    http_head_begin(conn);
    Result<int> status = http_read_status(conn);
    if (!status.ok())
        return status.status();
    if (status.value() < 200 || status.value() > 299)
        return Status::from_table(http_errors, status.value());
    HttpHeaderReader fields(conn);
    for (;;) {
        const char *value = nullptr;
        Result<HttpHeaderKind> kind = http_read_header(&fields, &value);
        if (!kind.ok())
            return kind.status();
        if (kind.value() == HTTP_HEADER_END) {
            fetch_conn_clear_deadline(conn);
            break;
        }
    }
    // The server's TLS handshake is the next thing on the wire.  Bytes the
    // proxy wrote after its reply come from the proxy, not from the server:
    // served before the handshake they would pass for the server's answer.
    if (conn->pending_len != 0)
        return Status::failure(FETCH_E_PROTO, kDataAfterConnectText);
    return {};
}

// One entry of a NO_PROXY list, without its leading dots.
bool entry_matches(std::string_view entry, const char *host)
{
    if (entry == "*")
        return true;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
        entry = entry.substr(1, entry.size() - 2);
    if (entry.empty())
        return false;

    IpAddress host_addr;
    bool host_is_ip = parse_ip(host, &host_addr);
    // An address, or an address block "a.b.c.d/n" (IPv6 too), matches
    // addresses only, and only by their numbers.
    size_t slash = entry.find('/');
    IpAddress entry_addr;
    std::string_view addr_text = entry.substr(0, slash);
    if (parse_ip(addr_text, &entry_addr)) {
        if (!host_is_ip || host_addr.family != entry_addr.family)
            return false;
        int bits = entry_addr.family == AF_INET ? 32 : 128;
        if (slash != std::string_view::npos) {
            std::string_view prefix = entry.substr(slash + 1);
            int n = 0;
            if (prefix.empty() || prefix.size() > 3)
                return false;
            for (char c : prefix) {
                if (c < '0' || c > '9')
                    return false;
                n = n * 10 + (c - '0');
            }
            if (n > bits)
                return false;
            bits = n;
        }
        return same_prefix(host_addr, entry_addr, bits);
    }
    // A name matches itself and the names below it, label by label.
    size_t host_len = strlen(host);
    if (host_len == entry.size())
        return strncasecmp(host, entry.data(), entry.size()) == 0;
    return host_len > entry.size() && host[host_len - entry.size() - 1] == '.' &&
           strncasecmp(host + host_len - entry.size(), entry.data(), entry.size()) == 0;
}

} // namespace

int fetch_noproxy_match(const char *host)
{
    const char *list = env_either("NO_PROXY", "no_proxy");
    if (list == nullptr)
        return 0;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t start = 0;
        while (start < rest.size() && is_separator(static_cast<unsigned char>(rest[start])))
            start++;
        size_t end = start;
        while (end < rest.size() && !is_separator(static_cast<unsigned char>(rest[end])))
            end++;
        std::string_view entry = rest.substr(start, end - start);
        rest.remove_prefix(end);
        while (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (entry_matches(entry, host))
            return 1;
    }
    return 0;
}

FetchUrlPtr http_proxy_from_env(const FetchUrl *url, const char *flags)
{
    if (fetch_has_flag(flags, 'd') || fetch_noproxy_match(url->host))
        return nullptr;
    // In a CGI program a client's "Proxy:" request header arrives as
    // HTTP_PROXY; honouring it would let that client pick our proxy.
    const char *value = getenv("REQUEST_METHOD") != nullptr ? getenv("http_proxy")
                                                            : env_either("HTTP_PROXY", "http_proxy");
    if (value == nullptr || *value == '\0')
        return nullptr;
    // A setting that is no URL names no proxy.
    FetchUrlPtr proxy = url_parse(value).take();
    if (proxy == nullptr || strcasecmp(proxy->scheme, "http") != 0)
        return nullptr;
    if (proxy->port == 0)
        proxy->port = fetch_proxy_port(proxy->scheme);
    return proxy;
}

Result<FetchConnPtr> http_open_conn(FetchUrl *url, const FetchUrl *proxy, const HttpFlags &flags, bool *cached)
{
    *cached = false;
    const int verbose = flags.verbose;
    const int family = flags.family;

    bool tls = strcasecmp(url->scheme, "https") == 0;
    FetchRoute route{proxy == nullptr ? FETCH_ROUTE_DIRECT : tls ? FETCH_ROUTE_TUNNEL : FETCH_ROUTE_PROXY,
                     url, proxy};
    if (FetchConn *idle = fetch_cache_take(&route, family)) {
        *cached = true;
        return FetchConnPtr(idle);
    }
    Result<FetchConnPtr> opened = fetch_conn_open(proxy != nullptr ? proxy : url, family, verbose);
    if (!opened.ok())
        return opened;
    FetchConnPtr conn = opened.take();
    conn->route_kind = route.kind;

    if (!tls)
        return conn;
    if (proxy != nullptr) {
        if (Status tunnel = open_tunnel(conn.get(), url); !tunnel.ok())
            return tunnel;
        // The tunnel ends at url's server: the record names that server,
        // and the proxy it runs through, so that the cache hands it only to
        // requests for the same server through the same proxy.
        Result<FetchUrlPtr> target = url_copy(url);
        if (!target.ok())
            return target.status();
        conn->via = conn->origin;
        conn->origin = target.value().release();
    }
    // TLS starts on a connection with nothing read ahead, or those bytes
    // would pass for the server's.
    if (conn->pending_len != 0)
        return Status::failure(FETCH_E_PROTO, kDataAfterConnectText);
    if (Status started = fetch_tls_start(conn.get(), url, verbose); !started.ok())
        return started;
    return conn;
}

} // namespace orvfetch
