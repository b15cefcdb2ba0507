// The HTTP request engine and the http/https scheme operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include "fetch/error.h"
#include "fetch/url_internal.h"
#include "http/auth.h"
#include "http/body.h"
#include "http/proxy.h"
#include "http/request.h"
#include "http/response.h"
#include "net/cache.h"
#include "net/io.h"

namespace {

constexpr int kMaxAttempts = 5;
// Host string: a host of up to 255 characters, ":" and a port.
constexpr size_t kHostStringSize = 262;
// Error bodies are read and dropped in pieces of this size.
constexpr size_t kDrainBufferSize = 512;
constexpr size_t kDateBufferSize = 80;
constexpr char kDefaultUserAgent[] = "orvfetch/2.0";

constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that would end or split a request line or header line.
bool is_line_breaking(unsigned char c)
{
    return c <= 0x20 || c == 0x7f;
}

bool host_is_safe(const char *host)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; p++)
        if (is_line_breaking(*p))
            return false;
    return true;
}

// Returns doc with control bytes and spaces percent-quoted, as a heap
// string the caller frees; NULL when out of memory.  Documents from
// fetchUrlMake and relative Location values are not quoted by the parser.
char *wire_document(const char *doc)
{
    size_t size = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(doc); *p; p++)
        size += is_line_breaking(*p) ? 3 : 1;
    char *out = static_cast<char *>(malloc(size));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(doc); *p; p++) {
        if (is_line_breaking(*p)) {
            *o++ = '%';
            *o++ = kHexDigits[*p >> 4];
            *o++ = kHexDigits[*p & 15];
        } else {
            *o++ = static_cast<char>(*p);
        }
    }
    *o = '\0';
    return out;
}

int effective_port(const FetchUrl *u)
{
    return u->port != 0 ? u->port : fetch_scheme_port(u->scheme);
}

// Same scheme, host (both any case) and port: credentials for one may go to the other.
bool same_server(const FetchUrl *a, const FetchUrl *b)
{
    return strcasecmp(a->scheme, b->scheme) == 0 && strcasecmp(a->host, b->host) == 0 &&
           effective_port(a) == effective_port(b);
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307;
}

const char *env_value(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

void set_socket_option(FetchConn *conn, int option, int value)
{
    setsockopt(conn->socket_fd, IPPROTO_TCP, option, &value, sizeof value);
}

// What one response said about its body.
struct ResponseHead {
    bool chunked = false;
    int64_t range_offset = 0;
    int64_t content_length = -1;
    int64_t range_length = -1; // Content-Range byte count, later the data's end position
    int64_t total_size = -1;
    int64_t mtime = 0;
    bool content_length_seen = false;
};

// One call of the engine: the URLs it holds and the connection of the attempt.
class Request {
public:
    Request(FetchUrl *url, const char *method, FetchUrlInfo *info, FetchUrl *proxy,
            const char *flags)
        : caller_url_(url), url_(url), method_(method), info_(info), proxy_(proxy), flags_(flags)
    {
    }

    FetchStream *run();

private:
    enum class Step { Proceed, NextAttempt, Finish, NoConnection, Fail };

    bool write_request(const char *host, const char *doc);
    bool write_authorization();
    Step read_status(int cached);
    Step read_headers(ResponseHead &head);
    Step decide(ResponseHead &head);
    FetchStream *finish(ResponseHead &head);
    FetchStream *fail();
    void release_urls();

    FetchUrl *caller_url_;
    FetchUrl *url_;               // the caller's, or a redirect target the engine owns
    const char *method_;
    FetchUrlInfo *info_;
    FetchUrl *proxy_;             // owned
    const char *flags_;
    FetchUrl *redirect_ = nullptr; // Location of this attempt's response, owned
    FetchConn *conn_ = nullptr;
    int attempts_ = 0;
    int last_status_ = HTTP_PROTOCOL_ERROR;
    bool need_auth_ = false;
    bool keep_alive_ = false;
    bool reusable_ = true; // false when this response's framing is suspect
};

FetchStream *Request::run()
{
    bool verbose = fetch_has_flag(flags_, 'v');
    if (fetch_has_flag(flags_, 'd') && proxy_ != nullptr) {
        fetchUrlFree(proxy_);
        proxy_ = nullptr;
    }
    int limit = fetch_has_flag(flags_, 'A') ? 1 : kMaxAttempts;

    for (;;) {
        ResponseHead head;
        redirect_ = nullptr;
        reusable_ = true;

        if (url_->port == 0)
            url_->port = fetch_scheme_port(url_->scheme);
        if (!host_is_safe(url_->host)) {
            fetch_set_error(url_errors, FETCH_URL_MALFORMED);
            return fail();
        }

        int cached = 0;
        conn_ = http_open_conn(url_, proxy_, flags_, &cached);
        if (conn_ == nullptr)
            return fail();

        char host[kHostStringSize];
        if (url_->port != fetch_scheme_port(url_->scheme))
            snprintf(host, sizeof host, "%s:%d", url_->host, url_->port);
        else
            snprintf(host, sizeof host, "%s", url_->host);

        char *doc = wire_document(url_->document);
        if (doc == nullptr) {
            fetch_set_syserror();
            return fail();
        }
        if (verbose)
            fetch_warn("requesting %s://%s%s", url_->scheme, host, doc);
        bool written = write_request(host, doc);
        free(doc);
        if (!written)
            return fail();

        Step step = read_status(cached);
        if (step == Step::NextAttempt)
            continue;
        if (step == Step::Fail)
            return fail();
        if (read_headers(head) == Step::Fail)
            return fail();

        step = decide(head);
        if (step == Step::Fail)
            return fail();
        if (step == Step::Finish)
            return finish(head);
        if (step == Step::NextAttempt && ++attempts_ < limit)
            continue;
        fetch_set_error(http_errors, last_status_);
        return fail();
    }
}

// Writes the request head.  Returns false only when no credentials are
// available after a 401 (error set); write failures show in the status read.
bool Request::write_request(const char *host, const char *doc)
{
    FetchConn *c = conn_;
    bool to_proxy = proxy_ != nullptr && strcasecmp(url_->scheme, "https") != 0;

    // Cork the socket so the head leaves in one segment however many
    // writes build it; uncorking below sends it.
    set_socket_option(c, TCP_CORK, 1);
    if (to_proxy)
        fetch_conn_printf(c, "%s %s://%s%s HTTP/1.1\r\n", method_, url_->scheme, host, doc);
    else
        fetch_conn_printf(c, "%s %s HTTP/1.1\r\n", method_, doc);
    if (fetch_has_flag(flags_, 'i') && url_->last_modified > 0)
        http_send_if_modified_since(c, static_cast<time_t>(url_->last_modified));
    fetch_conn_printf(c, "Host: %s\r\n", host);
    if (to_proxy) {
        const char *param = env_value("HTTP_PROXY_AUTH");
        if (proxy_->user[0] != '\0' || proxy_->password[0] != '\0')
            http_send_basic_auth(c, "Proxy-Authorization", proxy_->user, proxy_->password);
        else if (param != nullptr)
            http_send_auth_param(c, "Proxy-Authorization", param);
    }
    if ((need_auth_ || url_->user[0] != '\0' || url_->password[0] != '\0') &&
        !write_authorization())
        return false;
    if (const char *referer = env_value("HTTP_REFERER")) {
        if (strcasecmp(referer, "auto") == 0)
            fetch_conn_printf(c, "Referer: %s://%s%s\r\n", url_->scheme, host, doc);
        else
            fetch_conn_printf(c, "Referer: %s\r\n", referer);
    }
    const char *agent = env_value("HTTP_USER_AGENT");
    fetch_conn_printf(c, "User-Agent: %s\r\n", agent != nullptr ? agent : kDefaultUserAgent);
    if (url_->offset > 0)
        fetch_conn_printf(c, "Range: bytes=%lld-\r\n", static_cast<long long>(url_->offset));
    fetch_conn_printf(c, "\r\n");
    set_socket_option(c, TCP_CORK, 0);
    set_socket_option(c, TCP_NODELAY, 1);
    return true;
}

bool Request::write_authorization()
{
    if (url_->user[0] != '\0' || url_->password[0] != '\0') {
        http_send_basic_auth(conn_, "Authorization", url_->user, url_->password);
        return true;
    }
    // The environment's credentials belong to the server the caller named;
    // a redirect to another server must not collect them.
    const char *param = env_value("HTTP_AUTH");
    if (param != nullptr && same_server(url_, caller_url_)) {
        http_send_auth_param(conn_, "Authorization", param);
        return true;
    }
    if (fetchAuthMethod != nullptr && fetchAuthMethod(url_) == 0) {
        http_send_basic_auth(conn_, "Authorization", url_->user, url_->password);
        return true;
    }
    fetch_set_error(http_errors, 401);
    return false;
}

Request::Step Request::read_status(int cached)
{
    int status = http_read_status(conn_);
    switch (status) {
    case 200:
    case 206:
    case 301:
    case 302:
    case 303:
    case 304:
    case 307:
    case 416:
        return Step::Proceed;
    case 401:
        if (need_auth_) {
            fetch_set_error(http_errors, 401);
            return Step::Fail;
        }
        if (fetch_has_flag(flags_, 'v'))
            fetch_warn("server requires authorization");
        return Step::Proceed;
    case 407:
        fetch_set_error(http_errors, 407);
        return Step::Fail;
    case -1:
    case HTTP_PROTOCOL_ERROR:
        if (cached) {
            // The server closed the idle connection; try again on a new one.
            fetch_close(conn_);
            conn_ = nullptr;
            return Step::NextAttempt;
        }
        if (status == -1)
            http_set_read_error();
        else
            fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
        return Step::Fail;
    default:
        fetch_set_error(http_errors, status);
        return fetch_has_flag(flags_, 'v') ? Step::Proceed : Step::Fail;
    }
}

Request::Step Request::read_headers(ResponseHead &head)
{
    for (;;) {
        const char *value = nullptr;
        switch (http_read_header(conn_, &value)) {
        case HTTP_HEADER_END:
            // Chunked coding together with a Content-Length is how request
            // smuggling starts: trust the chunks alone and drop the connection.
            if (head.chunked && head.content_length_seen) {
                head.content_length = -1;
                reusable_ = false;
            }
            return Step::Proceed;
        case HTTP_HEADER_READ_FAILED:
            http_set_read_error();
            return Step::Fail;
        case HTTP_HEADER_CONNECTION:
            keep_alive_ = strcasecmp(value, "keep-alive") == 0;
            break;
        case HTTP_HEADER_CONTENT_LENGTH:
            head.content_length_seen = true;
            http_parse_decimal(value, &head.content_length);
            break;
        case HTTP_HEADER_CONTENT_RANGE:
            http_parse_content_range(value, &head.range_offset, &head.range_length,
                                     &head.total_size);
            break;
        case HTTP_HEADER_LAST_MODIFIED:
            http_parse_date(value, &head.mtime);
            break;
        case HTTP_HEADER_LOCATION: {
            int status = conn_->reply_code;
            if (!is_redirect(status))
                break;
            fetchUrlFree(redirect_);
            redirect_ = nullptr;
            if (fetch_has_flag(flags_, 'v'))
                fetch_warn("%d redirect to %s", status, value);
            if (value[0] == '/')
                redirect_ = fetchUrlMake(url_->scheme, url_->host, url_->port, value, url_->user,
                                         url_->password);
            else
                redirect_ = fetchUrlParse(value);
            if (redirect_ == nullptr)
                return Step::Fail;
            // A server may send us elsewhere on the web, never into local files.
            if (strcasecmp(redirect_->scheme, "http") != 0 &&
                strcasecmp(redirect_->scheme, "https") != 0) {
                fetch_set_error(url_errors, FETCH_URL_BAD_SCHEME);
                return Step::Fail;
            }
            if (redirect_->user[0] == '\0' && redirect_->password[0] == '\0' &&
                same_server(redirect_, url_)) {
                memcpy(redirect_->user, url_->user, sizeof redirect_->user);
                memcpy(redirect_->password, url_->password, sizeof redirect_->password);
            }
            redirect_->offset = url_->offset;
            redirect_->length = url_->length;
            break;
        }
        case HTTP_HEADER_TRANSFER_ENCODING:
            head.chunked = strcasecmp(value, "chunked") == 0;
            break;
        default:
            break;
        }
    }
}

Request::Step Request::decide(ResponseHead &head)
{
    int status = conn_->reply_code;
    if (status == 401) {
        last_status_ = 401;
        need_auth_ = true;
        fetch_close(conn_);
        conn_ = nullptr;
        return Step::NextAttempt;
    }
    if (status == 416) {
        // Restarting at the very end: the caller already has everything.
        if (url_->offset == head.total_size && url_->length == 0) {
            head.range_offset = url_->offset;
            conn_->reply_code = 200;
            return Step::Finish;
        }
        fetch_set_error(http_errors, 416);
        return Step::Fail;
    }
    if (status == 200 || status == 206 || status == 304 || (status > 401 && status <= 598))
        return Step::Finish;

    last_status_ = status;
    need_auth_ = false;
    fetch_close(conn_);
    conn_ = nullptr;
    if (redirect_ == nullptr)
        return Step::NoConnection;
    if (url_ != caller_url_)
        fetchUrlFree(url_);
    url_ = redirect_;
    redirect_ = nullptr;
    return Step::NextAttempt;
}

FetchStream *Request::finish(ResponseHead &head)
{
    bool head_request = strcmp(method_, "HEAD") == 0;
    int64_t &clength = head.content_length;
    int64_t &end = head.range_length;

    if (clength != -1 && end != -1 && clength != end) {
        fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
        return fail();
    }
    if (clength == -1)
        clength = end;
    if (clength != -1)
        end = head.range_offset + clength;
    if (end != -1 && head.total_size != -1 && end != head.total_size) {
        fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
        return fail();
    }
    if (head.total_size == -1)
        head.total_size = end;
    if (info_ != nullptr) {
        info_->size = head.total_size;
        info_->mtime = head.mtime;
        info_->atime = head.mtime;
    }
    if (caller_url_->offset > 0 && caller_url_->offset < head.range_offset) {
        fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
        return fail();
    }
    caller_url_->offset = head.range_offset;
    caller_url_->length = clength;

    // A body without length or chunks ends when the server closes; a HEAD
    // reply has no body at all, so its connection stays usable.
    if (clength == -1 && !head.chunked && !head_request)
        keep_alive_ = false;
    bool reuse = keep_alive_ && reusable_;

    if (conn_->reply_code == 304) {
        fetch_set_error(http_errors, 304);
        if (reuse) {
            fetch_cache_store(conn_, fetch_close);
            conn_ = nullptr;
        }
        return fail();
    }

    FetchStream *stream = head_request ? http_body_open(conn_, 0, reuse, 0)
                                       : http_body_open(conn_, head.chunked, reuse, clength);
    if (stream == nullptr) {
        fetch_set_syserror();
        return fail();
    }
    int status = conn_->reply_code;
    conn_ = nullptr;
    release_urls();

    if (status >= 401 && status <= 598) {
        if (reuse && !head_request) {
            char drain[kDrainBufferSize];
            while (fetchStreamRead(stream, drain, sizeof drain) > 0) {
            }
        }
        fetchStreamClose(stream);
        return nullptr;
    }
    return stream;
}

void Request::release_urls()
{
    if (url_ != caller_url_)
        fetchUrlFree(url_);
    url_ = caller_url_;
    fetchUrlFree(redirect_);
    redirect_ = nullptr;
    fetchUrlFree(proxy_);
    proxy_ = nullptr;
}

FetchStream *Request::fail()
{
    release_urls();
    if (conn_ != nullptr)
        fetch_close(conn_);
    conn_ = nullptr;
    return nullptr;
}

} // namespace

extern "C" {

FetchAuthMethod fetchAuthMethod = nullptr;

int http_send_if_modified_since(FetchConn *conn, time_t t)
{
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return -1;
    char date[kDateBufferSize];
    snprintf(date, sizeof date, "%.3s, %02d %.3s %4ld %02d:%02d:%02d GMT",
             kWeekdays + tm.tm_wday * 3, tm.tm_mday, kMonths + tm.tm_mon * 3,
             static_cast<long>(tm.tm_year) + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return fetch_conn_printf(conn, "If-Modified-Since: %s\r\n", date);
}

FetchStream *http_run_request(FetchUrl *url, const char *method, FetchUrlInfo *info,
                              FetchUrl *proxy, const char *flags)
{
    Request request(url, method, info, proxy, flags);
    return request.run();
}

FetchStream *fetchGetHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags)
{
    return http_run_request(url, "GET", info, http_proxy_from_env(url, flags), flags);
}

FetchStream *fetchGetHTTPSimple(FetchUrl *url, const char *flags)
{
    return fetchGetHTTP(url, nullptr, flags);
}

FetchStream *fetchPutHTTP(FetchUrl *, const char *)
{
    fputs("fetchPutHTTP(): not implemented\n", stderr);
    return nullptr;
}

int fetchStatHTTP(FetchUrl *url, FetchUrlInfo *info, const char *flags)
{
    FetchStream *stream = http_run_request(url, "HEAD", info, http_proxy_from_env(url, flags), flags);
    if (stream == nullptr)
        return -1;
    fetchStreamClose(stream);
    return 0;
}
}
