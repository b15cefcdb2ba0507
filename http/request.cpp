// The HTTP request engine and the http/https scheme operations.
#include <cerrno>
#include <cstdarg>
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
#include "orvfetch_version.h"

namespace {

constexpr int kMaxAttempts = 5;
// Host string: a host of up to 255 characters, ":" and a port.
constexpr size_t kHostStringSize = 262;
// Error bodies are read and dropped in pieces of this size.
constexpr size_t kDrainBufferSize = 512;
constexpr size_t kDateBufferSize = 80;
constexpr char kDefaultUserAgent[] = ORVFETCH_DEFAULT_USER_AGENT;
// Room for a usual request head without a heap allocation.
constexpr size_t kHeadInlineSize = 1024;

constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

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
            o = fetch_quote_byte(o, *p);
        } else {
            *o++ = static_cast<char>(*p);
        }
    }
    *o = '\0';
    return out;
}

// Formats the If-Modified-Since date of time t into date.  Returns false
// when the time cannot be broken down.
bool format_http_date(time_t t, char (&date)[kDateBufferSize])
{
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return false;
    snprintf(date, sizeof date, "%.3s, %02d %.3s %4ld %02d:%02d:%02d GMT",
             kWeekdays + tm.tm_wday * 3, tm.tm_mday, kMonths + tm.tm_mon * 3,
             static_cast<long>(tm.tm_year) + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return true;
}

// A request head gathered line by line, so that it leaves in one write: one
// system call (one TLS record) per request instead of one per line.
class HeadBuffer {
public:
    HeadBuffer() = default;
    HeadBuffer(const HeadBuffer &) = delete;
    HeadBuffer &operator=(const HeadBuffer &) = delete;
    ~HeadBuffer()
    {
        if (text_ != inline_)
            free(text_);
    }

    // Appends formatted text.  Returns false when out of memory.
    bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(text_ + len_, cap_ - len_, fmt, ap);
        va_end(ap);
        bool ok = n >= 0;
        if (ok && size_t(n) >= cap_ - len_) {
            ok = reserve(size_t(n) + 1);
            if (ok)
                vsnprintf(text_ + len_, cap_ - len_, fmt, again);
        }
        va_end(again);
        if (ok)
            len_ += size_t(n);
        return ok;
    }

    // Appends a heap line and frees it.  NULL (a line that could not be
    // built) adds nothing.  Returns false when out of memory.
    bool add_line(char *line)
    {
        if (line == nullptr)
            return true;
        bool ok = add("%s", line);
        free(line);
        return ok;
    }

    // Sends what was gathered.  A failed write is not reported here: it
    // shows when the reply is read.
    void send(FetchConn *conn) const { fetch_conn_write(conn, text_, len_); }

private:
    // Makes room for more bytes after the text.
    bool reserve(size_t more)
    {
        size_t cap = cap_ * 2 > len_ + more ? cap_ * 2 : len_ + more;
        char *grown = text_ == inline_ ? static_cast<char *>(malloc(cap))
                                       : static_cast<char *>(realloc(text_, cap));
        if (grown == nullptr)
            return false;
        if (text_ == inline_)
            memcpy(grown, inline_, len_);
        text_ = grown;
        cap_ = cap;
        return true;
    }

    char inline_[kHeadInlineSize];
    char *text_ = inline_;
    size_t len_ = 0;
    size_t cap_ = kHeadInlineSize;
};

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
    bool build_head(HeadBuffer &head, const char *host, const char *doc, bool *no_credentials);
    bool add_authorization(HeadBuffer &head, bool *no_credentials);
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

// Writes the request head in one piece.  Returns false, with the error set,
// when no credentials are available after a 401 or memory ran out; write
// failures show in the status read.
bool Request::write_request(const char *host, const char *doc)
{
    HeadBuffer head;
    bool no_credentials = false;
    if (!build_head(head, host, doc, &no_credentials)) {
        if (no_credentials) {
            // The lines before the missing credentials still go out, as
            // they would have line by line.
            head.send(conn_);
            fetch_set_error(http_errors, 401);
        } else {
            errno = ENOMEM;
            fetch_set_syserror();
        }
        return false;
    }
    head.send(conn_);
    set_socket_option(conn_, TCP_NODELAY, 1);
    return true;
}

// Gathers the request head.  Returns false when out of memory, or with
// *no_credentials set when a 401 must be answered and nothing supplies
// credentials (the head then holds the lines before Authorization).
bool Request::build_head(HeadBuffer &head, const char *host, const char *doc,
                         bool *no_credentials)
{
    bool to_proxy = proxy_ != nullptr && strcasecmp(url_->scheme, "https") != 0;
    bool ok = to_proxy ? head.add("%s %s://%s%s HTTP/1.1\r\n", method_, url_->scheme, host, doc)
                       : head.add("%s %s HTTP/1.1\r\n", method_, doc);
    char date[kDateBufferSize];
    if (fetch_has_flag(flags_, 'i') && url_->last_modified > 0 &&
        format_http_date(static_cast<time_t>(url_->last_modified), date))
        ok = ok && head.add("If-Modified-Since: %s\r\n", date);
    ok = ok && head.add("Host: %s\r\n", host);
    if (ok && to_proxy) {
        const char *param = env_value("HTTP_PROXY_AUTH");
        if (proxy_->user[0] != '\0' || proxy_->password[0] != '\0')
            ok = head.add_line(
                http_basic_auth_line("Proxy-Authorization", proxy_->user, proxy_->password));
        else if (param != nullptr)
            ok = head.add_line(http_auth_param_line("Proxy-Authorization", param));
    }
    if (ok && (need_auth_ || url_->user[0] != '\0' || url_->password[0] != '\0'))
        ok = add_authorization(head, no_credentials);
    if (ok) {
        if (const char *referer = env_value("HTTP_REFERER")) {
            if (strcasecmp(referer, "auto") == 0)
                ok = head.add("Referer: %s://%s%s\r\n", url_->scheme, host, doc);
            else
                ok = head.add("Referer: %s\r\n", referer);
        }
    }
    const char *agent = env_value("HTTP_USER_AGENT");
    ok = ok && head.add("User-Agent: %s\r\n", agent != nullptr ? agent : kDefaultUserAgent);
    if (url_->offset > 0)
        ok = ok && head.add("Range: bytes=%lld-\r\n", static_cast<long long>(url_->offset));
    return ok && head.add("\r\n");
}

// Adds the Authorization line.  Returns false when out of memory, or with
// *no_credentials set when no source has credentials.
bool Request::add_authorization(HeadBuffer &head, bool *no_credentials)
{
    if (url_->user[0] != '\0' || url_->password[0] != '\0')
        return head.add_line(http_basic_auth_line("Authorization", url_->user, url_->password));
    // The environment's credentials belong to the server the caller named;
    // a redirect to another server must not collect them.
    const char *param = env_value("HTTP_AUTH");
    if (param != nullptr && same_server(url_, caller_url_))
        return head.add_line(http_auth_param_line("Authorization", param));
    if (fetchAuthMethod != nullptr && fetchAuthMethod(url_) == 0)
        return head.add_line(http_basic_auth_line("Authorization", url_->user, url_->password));
    *no_credentials = true;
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
        case HTTP_HEADER_CONTENT_LENGTH: {
            head.content_length_seen = true;
            int64_t length = -1;
            if (http_parse_decimal(value, &length) < 0)
                break;
            // Two different lengths leave the end of the body in doubt: the
            // server and a proxy in between could each believe another one.
            if (head.content_length != -1 && length != head.content_length) {
                fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
                return Step::Fail;
            }
            head.content_length = length;
            break;
        }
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
    // reply and a 304 have no body at all, so their connection stays usable.
    if (clength == -1 && !head.chunked && !head_request && conn_->reply_code != 304)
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
    char date[kDateBufferSize];
    if (!format_http_date(t, date))
        return -1;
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
