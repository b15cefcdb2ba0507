// Proxy selection from the environment and connection set-up for one
// request: cache, direct or proxied connect, CONNECT tunnel, TLS.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "fetch/error.h"
#include "fetch/url_internal.h"
#include "http/proxy.h"
#include "http/response.h"
#include "net/cache.h"
#include "net/io.h"
#include "net/tls.h"

namespace {

bool is_separator(unsigned char c)
{
    return c == ',' || isspace(c);
}

// Returns the value of name, or of fallback when name is not set at all.
const char *env_either(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr ? v : getenv(fallback);
}

// Ends a failed set-up: closes conn and returns NULL (the error is set).
FetchConn *fail(FetchConn *conn)
{
    fetch_close(conn);
    return nullptr;
}

// Asks the proxy for a tunnel to url's host and port and reads its reply.
// Returns 0, or -1 with the last error set.
int open_tunnel(FetchConn *conn, const FetchUrl *url)
{
    // One write for the whole request: one segment, one system call.
    fetch_conn_printf(conn, "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", url->host, url->port,
                      url->host, url->port);
    if (http_read_status(conn) != 200) {
        fetch_set_error(http_errors, conn->reply_code);
        return -1;
    }
    for (;;) {
        const char *value = nullptr;
        HttpHeaderKind kind = http_read_header(conn, &value);
        if (kind == HTTP_HEADER_END)
            return 0;
        if (kind == HTTP_HEADER_READ_FAILED) {
            http_set_read_error();
            return -1;
        }
    }
}

} // namespace

extern "C" {

int fetch_noproxy_match(const char *host)
{
    const char *list = env_either("NO_PROXY", "no_proxy");
    if (list == nullptr)
        return 0;
    if (strcmp(list, "*") == 0)
        return 1;
    size_t host_len = strlen(host);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(list);
    for (;;) {
        while (*p != '\0' && is_separator(*p))
            p++;
        const unsigned char *entry = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        size_t len = static_cast<size_t>(p - entry);
        if (len > 0 && host_len > len &&
            strncasecmp(host + host_len - len, reinterpret_cast<const char *>(entry), len) == 0)
            return 1;
        if (*p == '\0')
            return 0;
        p++;
    }
}

FetchUrl *http_proxy_from_env(const FetchUrl *url, const char *flags)
{
    if (fetch_has_flag(flags, 'd') || fetch_noproxy_match(url->host))
        return nullptr;
    // In a CGI program a client's "Proxy:" request header arrives as
    // HTTP_PROXY; honouring it would let that client pick our proxy.
    const char *value = getenv("REQUEST_METHOD") != nullptr ? getenv("http_proxy")
                                                            : env_either("HTTP_PROXY", "http_proxy");
    if (value == nullptr || *value == '\0')
        return nullptr;
    FetchUrl *proxy = fetchUrlParse(value);
    if (proxy == nullptr)
        return nullptr;
    if (proxy->port == 0)
        proxy->port = fetch_proxy_port(proxy->scheme);
    if (strcasecmp(proxy->scheme, "http") != 0) {
        fetchUrlFree(proxy);
        return nullptr;
    }
    return proxy;
}

FetchConn *http_open_conn(FetchUrl *url, const FetchUrl *proxy, const char *flags, int *cached)
{
    *cached = 0;
    int verbose = fetch_has_flag(flags, 'v');
    const int family = AF_INET;

    FetchConn *conn = fetch_cache_take(url, family);
    if (conn != nullptr) {
        *cached = 1;
        return conn;
    }
    conn = fetch_conn_open(proxy != nullptr ? proxy : url, family, verbose);
    if (conn == nullptr)
        return nullptr;

    if (strcasecmp(url->scheme, "https") != 0)
        return conn;
    if (proxy != nullptr) {
        if (open_tunnel(conn, url) < 0)
            return fail(conn);
        // The tunnel ends at url's server, not at the proxy: record it under
        // url so that the cache never hands it out as a plain connection to
        // the proxy itself.
        FetchUrl *target = fetchUrlCopy(url);
        fetchUrlFree(conn->origin);
        conn->origin = target;
    }
    if (fetch_tls_start(conn, url, verbose) < 0)
        return fail(conn);
    return conn;
}
}
